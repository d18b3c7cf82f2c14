#include "service/log_utils.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <atomic>

namespace
{

std::atomic<bool> terminated{false};

QTextCharFormat spanFormat(const QColor &color, const QString &family, int pointSize)
{
    QTextCharFormat f;
    f.setForeground(color);
    f.setFontWeight(QFont::Normal);
    f.setFontItalic(false);
    f.setFontUnderline(false);
    f.setFontStrikeOut(false);
    f.setFontFamilies({family});
    f.setFontPointSize(pointSize);
    return f;
}

// As in the rich edit, every line ends with a line break: the view's last block is the empty
// one after the last line's break. So an empty first line stays a line of its own.
int lineCount(const QTextDocument *doc)
{
    return doc->blockCount() - (doc->lastBlock().length() <= 1 ? 1 : 0);
}

// The caret at the end of the new line's text must be visible; the user's cursor stays put.
void scrollTo(QTextEdit *view, const QTextCursor &at)
{
    const QRect rect = view->cursorRect(at);
    const QRect visible = view->viewport()->rect();
    QScrollBar *bar = view->verticalScrollBar();
    if (rect.bottom() > visible.bottom())
        bar->setValue(bar->value() + rect.bottom() - visible.bottom());
    else if (rect.top() < visible.top())
        bar->setValue(bar->value() + rect.top() - visible.top());
}

void addLineInGuiThread(QTextEdit *view, const QString &text, TColor color, bool scrollCaret,
                        vq::TDateTime time, bool replaceLast)
{
    // One update for the whole line: it is drawn once, formatted.
    const bool updates = view->updatesEnabled();
    view->setUpdatesEnabled(false);
    struct EndUpdate {
        QTextEdit *view;
        bool enabled;
        ~EndUpdate() { view->setUpdatesEnabled(enabled); }
    } endUpdate{view, updates};

    QTextDocument *doc = view->document();
    const QTextCursor userCursor = view->textCursor();
    const int selStart = qMin(userCursor.anchor(), userCursor.position());
    const int selLength = qAbs(userCursor.position() - userCursor.anchor());
    const bool selForward = userCursor.position() >= userCursor.anchor();

    const QString prefix =
        time == 0 ? QString()
                  : vq::FormatDateTime(QStringLiteral("[yyyy-MM-dd hh:mm:ss]"), time) + u' ';

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    if (replaceLast && lineCount(doc) > 0) {
        // The last line with its break.
        const QTextBlock last = doc->findBlockByNumber(lineCount(doc) - 1);
        cursor.setPosition(last.position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.movePosition(QTextCursor::End);
    if (doc->lastBlock().length() > 1)
        cursor.insertBlock(); // the user typed after the last break
    // A fresh block takes no format of the line before it.
    cursor.setBlockCharFormat(QTextCharFormat());
    cursor.insertText(prefix, spanFormat(Qt::black, QStringLiteral("Lucida Console"), 6));
    cursor.insertText(text, spanFormat(colorFromTColor(color), QStringLiteral("Calibri"), 10));
    const int endOfText = cursor.position();
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.endEditBlock();

    const int scrollX = view->horizontalScrollBar()->value();
    if (scrollCaret) {
        QTextCursor caret(doc);
        caret.setPosition(endOfText);
        scrollTo(view, caret);
    }
    const int vertical = view->verticalScrollBar()->value();

    QTextCursor restored(doc);
    const int end = doc->characterCount() - 1;
    const int a = qMin(selStart, end);
    const int b = qMin(selStart + selLength, end);
    restored.setPosition(selForward ? a : b);
    restored.setPosition(selForward ? b : a, QTextCursor::KeepAnchor);
    view->setTextCursor(restored);
    // Restoring the selection must not scroll the view back to it.
    view->verticalScrollBar()->setValue(vertical);
    view->horizontalScrollBar()->setValue(scrollX);
}

} // namespace

QColor colorFromTColor(TColor color)
{
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

bool ApplicationTerminated()
{
    return terminated.load();
}

void SetApplicationTerminated(bool value)
{
    terminated.store(value);
}

int richLogLineCount(const QTextEdit *RichEdit)
{
    const QTextDocument *doc = RichEdit->document();
    return lineCount(doc);
}

void AddRichLogLine(QTextEdit *RichEdit, const QString &Text, TColor Color, bool ScrollCaret,
                    vq::TDateTime Time, bool ReplaceLast)
{
    if (ApplicationTerminated() || !RichEdit)
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() != app->thread()) {
        // The courier: the line reaches the view when the GUI thread gets to it.
        QPointer<QTextEdit> view(RichEdit);
        QMetaObject::invokeMethod(
            app,
            [view, Text, Color, ScrollCaret, Time, ReplaceLast] {
                try {
                    AddRichLogLine(view.data(), Text, Color, ScrollCaret, Time, ReplaceLast);
                } catch (...) {
                    // A courier's line that fails is lost; the caller has long returned.
                }
            },
            Qt::QueuedConnection);
        return;
    }
    addLineInGuiThread(RichEdit, Text, Color, ScrollCaret, Time, ReplaceLast);
}

/*
 * Builds the debug-mode window around one rich-text view and creates the engine platform as its
 * child. It routes the logger's lines into the view and trims the oldest lines once the view
 * passes MaxViewLines. The constructor registers the window in fDebugDialog and calls FormCreate
 * last. The destructor clears the log callback before the view is destroyed.
 */
#include "service/debug_dialog.h"

#include "engine/vq_platform.h"
#include "service/error_box.h"
#include "service/log_utils.h"
#include "support/logger.h"

#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

TfDebugDialog *fDebugDialog = nullptr;

TfDebugDialog::TfDebugDialog(QWidget *parent, ErrorBox errorBox)
    : QWidget(parent),
      m_errorBox(errorBox ? std::move(errorBox)
                          : ErrorBox([](const QString &m) { vq::ErrorBoxes::instance().show(m); }))
{
    setObjectName(QStringLiteral("fDebugDialog"));
    setWindowTitle(QStringLiteral("VQService - debug mode"));
    QFont windowFont(QStringLiteral("MS Sans Serif"));
    windowFont.setPointSize(8);
    setFont(windowFont);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button); // clBtnFace

    redt1 = new QTextEdit(this);
    redt1->setObjectName(QStringLiteral("redt1"));
    redt1->setAcceptRichText(true);
    redt1->setLineWrapMode(QTextEdit::WidgetWidth);
    redt1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    redt1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An undo history would keep every line the view has dropped.
    redt1->setUndoRedoEnabled(false);
    // The selection is hidden while the view has no focus.
    QPalette pal = redt1->palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Base));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Text));
    redt1->setPalette(pal);

    // Anchored on all sides: margins 8 left and top, 6 right and bottom.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 6, 6);
    layout->addWidget(redt1);
    resize(667, 415);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    else
        move(523, 286);

    fDebugDialog = this;
    // Quitting the application calls SetApplicationTerminated(true). Without an application
    // instance, no connection is made.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [] { SetApplicationTerminated(true); });
    // FormCreate runs after redt1 exists because the log callback it installs writes into that
    // view.
    FormCreate(this);
}

TfDebugDialog::~TfDebugDialog()
{
    // No later batch of the logger may reach a window being destroyed.
    vq::SetLogCallback({});
    // Clears the global only if it still points here, so a window that replaced it stays
    // registered.
    if (fDebugDialog == this)
        fDebugDialog = nullptr;
}

void TfDebugDialog::FormCreate(QObject *)
{
    try {
        // If creating the platform throws, its message goes to the error box and no log callback
        // is installed, so the view gets no logger lines.
        FPlatform = new TVQPlatform(this);
    } catch (const std::exception &e) {
        m_errorBox(QString::fromUtf8(e.what()));
        return;
    }
    // The callback captures this. The destructor clears it, so the logger cannot call into a
    // destroyed window.
    vq::SetLogCallback([this](const QString &text, int reserved, vq::TDateTime time) {
        AddLog(text, reserved, time);
    });
}

void TfDebugDialog::FormResize(QObject *)
{
    redt1->repaint();
}

void TfDebugDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    FormResize(this);
}

void TfDebugDialog::AddLog(const QString &Text, int, vq::TDateTime Time)
{
    AddRichLogLine(redt1, Text, clBlack, true, Time, false);
    dropOldestLines();
}

void TfDebugDialog::dropOldestLines()
{
    // With 10001 lines, the cursor moves 10001 - (10000 - 1000) = 1001 blocks from the start and
    // removes them, leaving 9000 lines. The next trim comes only after 1000 more lines.
    const int lines = richLogLineCount(redt1);
    if (lines <= MaxViewLines)
        return;
    // One edit; the user's cursor and selection move with the text they are on.
    QTextCursor oldest(redt1->document());
    oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                        lines - (MaxViewLines - ViewLinesDroppedAtOnce));
    oldest.removeSelectedText();
}

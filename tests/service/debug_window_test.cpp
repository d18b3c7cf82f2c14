// The debug window and its line writer, on the offscreen platform.
#include "engine/engine_events.h"
#include "engine/vq_platform.h"
#include "platform/regional_settings.h"
#include "service/debug_dialog.h"
#include "service/error_box.h"
#include "service/log_utils.h"
#include "service/program_entry.h"
#include "support/logger.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/qt_print.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace
{

// Never destroyed: tearing Qt down among static destructors crashes at exit.
QApplication &app()
{
    // argc and argv are static because QApplication keeps referring to them for its whole life,
    // and locals would be gone once app() returns.
    static int argc = 1;
    static char name[] = "debug_window_test";
    static char *argv[] = {name, nullptr};
    // The function-local static is built on the first call only, and every later call returns the
    // same application, so fixtures may call app() as often as they like.
    static QApplication *instance = new QApplication(argc, argv);
    return *instance;
}

// One run of equally formatted text within a line, holding the font family, point size and
// foreground colour that the tests compare.
struct Span {
    QString text;
    QString family;
    double pointSize;
    QColor color;
};

// Walks the fragments of block number line, where each fragment is a run that shares one character
// format, so a line written as a time stamp plus text gives two spans; family is the first entry
// of fontFamilies, or empty when none is set.
std::vector<Span> spansOfLine(const QTextEdit &view, int line)
{
    std::vector<Span> spans;
    const QTextBlock block = view.document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        const QTextCharFormat fmt = f.charFormat();
        spans.push_back({f.text(), fmt.fontFamilies().toStringList().value(0), fmt.fontPointSize(),
                         fmt.foreground().color()});
    }
    return spans;
}

// A line number past the end finds an invalid block, whose text is empty, so checks on missing
// lines fail by comparison rather than crash.
QString lineText(const QTextEdit &view, int line)
{
    return view.document()->findBlockByNumber(line).text();
}

// Constructed before the fixture's widgets.
struct WithApplication {
    WithApplication() { app(); }
};

// WithApplication comes before ::testing::Test among the bases, so the application exists before
// the view member is built; a widget cannot be constructed without one.
class LineWriterTest : public WithApplication, public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        // A previous test may have left the terminated flag set, and no line is added while it is
        // set, as NothingIsAddedOnceTerminatingOrWithoutAView shows.
        SetApplicationTerminated(false);
        // A small fixed size: sixty lines in a view 120 pixels high overflow it, which gives the
        // scroll tests a scroll bar with a range.
        view.resize(300, 120);
    }
    void TearDown() override
    {
        // Pending events run while the view still exists, so work that this test queued is handled
        // before the view is destroyed and the next test starts.
        QCoreApplication::processEvents();
        SetApplicationTerminated(false);
    }

    QTextEdit view;
};

// A fixed nonzero time stamp; the tests pass 0 wherever a line should carry no prefix.
const TDateTime kMarch5 = toDateTime(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));

} // namespace

TEST_F(LineWriterTest, LineWithoutTimeStampIsTheTextAloneInCalibri)
{
    // The arguments after the colour are the scroll flag, the time stamp (0, so no prefix) and the
    // replace-last flag.
    AddRichLogLine(&view, QStringLiteral("engine started"), clRed, false, 0, false);
    ASSERT_EQ(richLogLineCount(&view), 1);
    EXPECT_EQ(lineText(view, 0), QStringLiteral("engine started"));
    for (const Span &s : spansOfLine(view, 0)) {
        EXPECT_EQ(s.family, QStringLiteral("Calibri"));
        EXPECT_EQ(s.pointSize, 10);
        EXPECT_EQ(s.color, QColor(255, 0, 0));
    }
}

TEST_F(LineWriterTest, TimeStampPrefixInLucidaConsoleFollowsTheTimeSeparator)
{
    AddRichLogLine(&view, QStringLiteral("COM1: +21.5"), clBlue, false, kMarch5, false);
    ASSERT_EQ(richLogLineCount(&view), 1);
    // The prefix is the time in square brackets, with the date and then the hours, minutes and
    // seconds joined by the regional time separator, followed by one space.
    EXPECT_EQ(lineText(view, 0), QStringLiteral("[2024-03-05 14:07:09] COM1: +21.5"));
    const std::vector<Span> spans = spansOfLine(view, 0);
    // Exactly two fragments: the prefix in the small fixed-width font in black, then the text in
    // the line's own font and colour.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].text, QStringLiteral("[2024-03-05 14:07:09] "));
    EXPECT_EQ(spans[0].family, QStringLiteral("Lucida Console"));
    EXPECT_EQ(spans[0].pointSize, 6);
    EXPECT_EQ(spans[0].color, QColor(Qt::black));
    EXPECT_EQ(spans[1].text, QStringLiteral("COM1: +21.5"));
    EXPECT_EQ(spans[1].family, QStringLiteral("Calibri"));
    EXPECT_EQ(spans[1].pointSize, 10);
    EXPECT_EQ(spans[1].color, QColor(0, 0, 255));

    // The separator is taken from RegionalSettings at the moment of the call, so the test swaps it
    // in around one call and restores the saved settings so later tests are not affected.
    const RegionalSettings saved = RegionalSettings::current();
    RegionalSettings dotted = saved;
    dotted.timeSeparator = u'.';
    RegionalSettings::setCurrent(dotted);
    AddRichLogLine(&view, QStringLiteral("x"), clBlack, false, kMarch5, false);
    // Restored before the check, because the line was already formatted with the dotted separator
    // while it was in force.
    RegionalSettings::setCurrent(saved);
    EXPECT_EQ(lineText(view, 1), QStringLiteral("[2024-03-05 14.07.09] x"));
}

TEST_F(LineWriterTest, ReplaceLastOnEmptyAndFilledViews)
{
    // With nothing to replace, replace-last acts as a plain append and gives one line.
    AddRichLogLine(&view, QStringLiteral("only"), clBlack, false, 0, true);
    EXPECT_EQ(richLogLineCount(&view), 1);
    EXPECT_EQ(lineText(view, 0), QStringLiteral("only"));

    AddRichLogLine(&view, QStringLiteral("second"), clBlack, false, 0, false);
    // This replaces "second", the last line, with a prefixed green line, and "only" above it stays
    // untouched.
    AddRichLogLine(&view, QStringLiteral("progress 50%"), clGreen, false, kMarch5, true);
    ASSERT_EQ(richLogLineCount(&view), 2);
    EXPECT_EQ(lineText(view, 0), QStringLiteral("only"));
    EXPECT_EQ(lineText(view, 1), QStringLiteral("[2024-03-05 14:07:09] progress 50%"));
    const std::vector<Span> spans = spansOfLine(view, 1);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].family, QStringLiteral("Lucida Console"));
    EXPECT_EQ(spans[1].color, QColor(0, 128, 0));
    // The plain text ends with a newline because every line ends in a line break, which is also
    // why the document has one block more than richLogLineCount reports.
    EXPECT_EQ(view.toPlainText(), QStringLiteral("only\n[2024-03-05 14:07:09] progress 50%\n"));
}

TEST_F(LineWriterTest, EmptyFirstLineStaysALineOfItsOwn)
{
    // An empty text still makes a line of its own, so the next append becomes a second line
    // instead of filling the empty one.
    AddRichLogLine(&view, QString(), clBlack, false, 0, false);
    EXPECT_EQ(richLogLineCount(&view), 1);
    AddRichLogLine(&view, QStringLiteral("next"), clBlack, false, 0, false);
    ASSERT_EQ(richLogLineCount(&view), 2);
    EXPECT_EQ(lineText(view, 0), QString());
    EXPECT_EQ(lineText(view, 1), QStringLiteral("next"));

    // A fresh view, in which the empty line is the last and only line when it gets replaced.
    QTextEdit single;
    AddRichLogLine(&single, QString(), clBlack, false, 0, false);
    AddRichLogLine(&single, QStringLiteral("replaced"), clBlack, false, 0, true);
    EXPECT_EQ(richLogLineCount(&single), 1);
    EXPECT_EQ(single.toPlainText(), QStringLiteral("replaced\n"));
}

TEST_F(LineWriterTest, UserSelectionIsKeptWithAndWithoutScrolling)
{
    for (int i = 0; i < 5; ++i)
        AddRichLogLine(&view, QStringLiteral("line %1").arg(i), clBlack, false, 0, false);
    for (const bool scroll : {false, true}) {
        for (const bool backwards : {false, true}) {
            QTextCursor c(view.document());
            // When backwards is set the anchor lies after the position, as in a selection dragged
            // upward; all four combinations of direction and scrolling must survive an append.
            c.setPosition(backwards ? 9 : 2);
            c.setPosition(backwards ? 2 : 9, QTextCursor::KeepAnchor);
            view.setTextCursor(c);
            AddRichLogLine(&view, QStringLiteral("added"), clBlack, scroll, kMarch5, false);
            // Anchor and position are compared separately, so a selection that came back reversed
            // would fail the test.
            EXPECT_EQ(view.textCursor().anchor(), backwards ? 9 : 2);
            EXPECT_EQ(view.textCursor().position(), backwards ? 2 : 9);
        }
    }
}

TEST_F(LineWriterTest, ScrollCaretShowsTheNewLine)
{
    // Shown so that the viewport and the scroll bar get real geometry on the offscreen platform.
    view.show();
    for (int i = 0; i < 60; ++i)
        AddRichLogLine(&view, QStringLiteral("quiet %1").arg(i), clBlack, false, 0, false);
    // Layout and the scroll bar range are updated during event processing, so the checks come
    // after it; with scroll off the view stays at the top.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    ASSERT_GT(view.verticalScrollBar()->maximum(), 0);
    AddRichLogLine(&view, QStringLiteral("newest"), clBlack, true, kMarch5, false);
    QCoreApplication::processEvents();
    // The end of the new line's text is in view.
    const QTextBlock newest = view.document()->findBlockByNumber(richLogLineCount(&view) - 1);
    // A cursor at the end of the newest block, whose on-screen rectangle is compared with the
    // viewport below.
    QTextCursor end(newest);
    end.movePosition(QTextCursor::EndOfBlock);
    EXPECT_EQ(newest.text(), QStringLiteral("[2024-03-05 14:07:09] newest"));
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    // The end of the new line lying inside the viewport rectangle means the append scrolled it
    // into view, although the user's caret was not moved.
    EXPECT_TRUE(view.viewport()->rect().contains(view.cursorRect(end)));
    // The caret that was at the top stays there.
    EXPECT_EQ(view.textCursor().position(), 0);
}

TEST_F(LineWriterTest, WorkerThreadLinesArriveLaterInTheGuiThread)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // Four threads append through the same view at once, and each text carries t and i so that
        // every thread's first and last line can be found.
        workers.emplace_back([this, t] {
            // Each thread's first line has time stamp 0 and so no prefix, and its later lines
            // carry one, which the checks below tell apart.
            for (int i = 0; i < kLines; ++i)
                AddRichLogLine(&view, QStringLiteral("worker %1 line %2").arg(t).arg(i), clNavy,
                               true, i == 0 ? 0 : kMarch5, false);
        });
    }
    for (std::thread &w : workers)
        w.join();
    // Every call has returned; none of the lines is shown before the GUI thread runs.
    EXPECT_EQ(richLogLineCount(&view), 0);
    // All 4 × 25 = 100 lines must arrive, delivered later through the GUI thread.
    ASSERT_TRUE(waitUntil([&] { return richLogLineCount(&view) == kThreads * kLines; }));
    const QString all = view.toPlainText();
    for (int t = 0; t < kThreads; ++t) {
        // A thread's unprefixed first line either follows a line break or, if it came first of
        // all, starts the document, which the contains form alone would miss.
        EXPECT_TRUE(all.contains(QStringLiteral("\nworker %1 line 0\n").arg(t)) ||
                    all.startsWith(QStringLiteral("worker %1 line 0\n").arg(t)));
        // Each thread's last line, number 24, comes after a prefix ending in "] ".
        EXPECT_TRUE(all.contains(QStringLiteral("] worker %1 line %2").arg(t).arg(kLines - 1)));
    }
}

TEST_F(LineWriterTest, NothingIsAddedOnceTerminatingOrWithoutAView)
{
    // This line is queued from a worker while the application is still running.
    std::thread early(
        [this] { AddRichLogLine(&view, QStringLiteral("late"), clBlack, true, 0, false); });
    early.join();
    // Queued before the application was told to end, delivered after: dropped.
    SetApplicationTerminated(true);
    // With the flag set, lines from the GUI thread and from a worker are dropped alike, as is the
    // earlier queued one.
    AddRichLogLine(&view, QStringLiteral("main"), clBlack, true, 0, false);
    std::thread worker(
        [this] { AddRichLogLine(&view, QStringLiteral("worker"), clBlack, true, 0, false); });
    worker.join();
    // Two rounds of event processing, so that anything queued during the first round would also
    // have run before the count is checked.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(richLogLineCount(&view), 0);

    SetApplicationTerminated(false);
    // A null view is accepted from either thread and adds nothing anywhere.
    AddRichLogLine(nullptr, QStringLiteral("nowhere"), clBlack, true, 0, false);
    std::thread nullWorker(
        [] { AddRichLogLine(nullptr, QStringLiteral("nowhere"), clBlack, true, 0, false); });
    nullWorker.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(richLogLineCount(&view), 0);
}

namespace
{

class DebugWindowTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // The application comes first, then the sandbox, and the working directory is changed into
        // the sandbox before the logger starts.
        app();
        SetApplicationTerminated(false);
        SandboxTest::SetUp();
        // The logger writes its files into the working directory.
        m_oldDir = QDir::currentPath();
        QDir::setCurrent(sandbox->path());
        StartLogger();
    }
    void TearDown() override
    {
        // The logger is stopped before the directory is changed back, so that everything it writes
        // lands inside the sandbox.
        StopLogger();
        QDir::setCurrent(m_oldDir);
        SandboxTest::TearDown();
    }

    QString m_oldDir;
};

} // namespace

TEST_F(DebugWindowTest, WindowHostsTheEngineAndShowsTheLoggersLines)
{
    // A configuration with only the root element, so the engine loads no sensors and starts
    // without errors.
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    QStringList errors;
    {
        // Error messages go to the callback given as the second argument, so collecting them lets
        // the test check that nothing failed.
        TfDebugDialog window(nullptr, [&](const QString &m) { errors << m; });
        EXPECT_TRUE(errors.isEmpty());
        // The window registers itself in fDebugDialog while it lives, and the checks after the
        // block show the entry cleared again.
        EXPECT_EQ(fDebugDialog, &window);
        EXPECT_EQ(window.windowTitle(), QStringLiteral("VQService - debug mode"));
        EXPECT_EQ(window.size(), QSize(667, 415));
        ASSERT_NE(window.platform(), nullptr);
        // The platform is a child of the window, so Qt deletes it together with the window.
        EXPECT_EQ(window.platform()->parent(), &window);
        // The window connects itself to the logger, and the failing-engine test shows that this
        // connection is absent when the engine cannot start.
        EXPECT_TRUE(HasLogCallback());
        EXPECT_FALSE(window.redt1->isReadOnly());

        window.show();
        QCoreApplication::processEvents();
        // The view keeps margins of 8 on the left and top and 6 on the right and bottom: 667 − 8 −
        // 6 = 653 and 415 − 8 − 6 = 401.
        EXPECT_EQ(window.redt1->geometry(), QRect(8, 8, 653, 401));
        window.resize(900, 600);
        QCoreApplication::processEvents();
        EXPECT_EQ(window.redt1->geometry(), QRect(8, 8, 900 - 8 - 6, 600 - 8 - 6));

        WriteLog(QStringLiteral("written through the logger"));
        // Logger lines reach the view asynchronously and with the logger's time-stamp prefix,
        // hence the wait of up to 8 seconds and the match after "] ".
        ASSERT_TRUE(waitUntil(
            [&] {
                return window.redt1->toPlainText().contains(
                    QStringLiteral("] written through the logger"));
            },
            8000));
    }
    // Checked after the window's scope has ended, since its destruction is what disconnects the
    // logger and clears fDebugDialog.
    EXPECT_FALSE(HasLogCallback());
    EXPECT_EQ(fDebugDialog, nullptr);
}

// Days of logging: the view keeps the newest lines up to its bound, each with its look, and the
// oldest go. A shown view still scrolls to the newest line, and the user's selection stays on
// its text.
TEST_F(DebugWindowTest, ViewKeepsTheNewestLinesWithinItsBound)
{
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    TfDebugDialog window(nullptr, [](const QString &) {});
    QTextEdit &view = *window.redt1;
    int written = 0;
    // Writes the given number of consecutively numbered lines through the logger, then waits until
    // the view's last line is the newest one; written carries over between calls, so numbers never
    // repeat.
    const auto writeAndWait = [&](int lines) {
        for (const int end = written + lines; written < end; ++written)
            WriteLog(QStringLiteral("reading %1").arg(written));
        // written − 1 is the number of the last line just written, since the loop leaves written
        // one past it.
        const QString newest = QStringLiteral("] reading %1").arg(written - 1);
        return waitUntil(
            [&] {
                const int count = richLogLineCount(&view);
                return count > 0 && lineText(view, count - 1).endsWith(newest);
            },
            120000);
    };

    // 100000 lines are far more than the view may keep, so trimming must already have happened.
    ASSERT_TRUE(writeAndWait(100000));
    const int kept = richLogLineCount(&view);
    EXPECT_LE(kept, TfDebugDialog::MaxViewLines);
    // The count may lie anywhere from one batch of ViewLinesDroppedAtOnce under MaxViewLines up to
    // MaxViewLines itself.
    EXPECT_GE(kept, TfDebugDialog::MaxViewLines - TfDebugDialog::ViewLinesDroppedAtOnce);
    // The extra block is the empty one after the last line break.
    EXPECT_EQ(view.document()->blockCount(), kept + 1);
    // The newest, in order, and nothing older.
    EXPECT_TRUE(lineText(view, 0).endsWith(QStringLiteral("] reading %1").arg(written - kept)));
    EXPECT_TRUE(lineText(view, kept / 2)
                    .endsWith(QStringLiteral("] reading %1").arg(written - kept + kept / 2)));
    // Both the oldest surviving line and the newest keep their prefix and text formats after
    // trimming.
    for (const int line : {0, kept - 1}) {
        const std::vector<Span> spans = spansOfLine(view, line);
        ASSERT_EQ(spans.size(), 2u) << line;
        EXPECT_EQ(spans[0].family, QStringLiteral("Lucida Console"));
        EXPECT_EQ(spans[0].pointSize, 6);
        EXPECT_EQ(spans[1].family, QStringLiteral("Calibri"));
        EXPECT_EQ(spans[1].pointSize, 10);
        EXPECT_EQ(spans[1].color, QColor(Qt::black));
    }

    window.show();
    // Selects the whole newest line as it stands before the next writes.
    QTextCursor selection(view.document()->findBlockByNumber(kept - 1));
    selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    const QString selected = selection.selectedText();
    view.setTextCursor(selection);
    // kept is at least MaxViewLines − ViewLinesDroppedAtOnce, so adding ViewLinesDroppedAtOnce + 1
    // lines goes past the bound and forces another trim while the selection is in place.
    ASSERT_TRUE(writeAndWait(TfDebugDialog::ViewLinesDroppedAtOnce + 1));
    QCoreApplication::processEvents();
    EXPECT_LE(richLogLineCount(&view), TfDebugDialog::MaxViewLines);
    // The selection still covers the same text although lines before it were removed.
    EXPECT_EQ(view.textCursor().selectedText(), selected);
    QTextCursor end(view.document()->findBlockByNumber(richLogLineCount(&view) - 1));
    end.movePosition(QTextCursor::EndOfBlock);
    // Even with a user selection, a shown view still scrolls to its newest line.
    EXPECT_TRUE(view.viewport()->rect().contains(view.cursorRect(end)));
}

TEST_F(DebugWindowTest, EngineThatFailsShowsTheErrorBoxAndAnEmptyWindow)
{
    // The VQ element is never closed, so the XML is not well formed and the engine fails to load.
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE><VQ comport=\"1\"></VQSERVICE>");
    QStringList errors;
    TfDebugDialog window(nullptr, [&](const QString &m) { errors << m; });
    // Exactly one message reaches the error callback while the window is being constructed.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_FALSE(errors.first().isEmpty());
    // Without a platform the window is not connected to the logger, so it stays empty.
    EXPECT_EQ(window.platform(), nullptr);
    EXPECT_FALSE(HasLogCallback());
    window.show();
    WriteLog(QStringLiteral("nobody sees this"));
    // Gives the logger over a second, in which a connected view would have received the line.
    spin(1200);
    EXPECT_TRUE(window.redt1->toPlainText().isEmpty());
}

TEST_F(DebugWindowTest, ScreenshotWithColouredLines)
{
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    TfDebugDialog window(nullptr, [](const QString &) {});
    window.show();
    // Six colours, each line scrolled to and time-stamped, so that both red and blue text appear
    // in the shot.
    const TColor colours[] = {clBlack, clRed, clGreen, clBlue, clMaroon, clNavy};
    int i = 0;
    for (const TColor c : colours) {
        AddRichLogLine(window.redt1,
                       QStringLiteral("COM%1: state changed, value +%2.5 °C").arg(i).arg(20 + i), c,
                       true, kMarch5, false);
        ++i;
    }
    QCoreApplication::processEvents();

    const QImage shot = window.grab().toImage();
    // VQ_BINARY_DIR is a string literal macro that gets joined to the rest of the path.
    const QString dir = QStringLiteral(VQ_BINARY_DIR "/test-output");
    QDir().mkpath(dir);
    const QString file = dir + QStringLiteral("/debug_window.png");
    // Written aside and renamed: another run of the suite may be reading the last one.
    QSaveFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_TRUE(shot.save(&out, "PNG"));
    // commit moves the finished file into place under its final name, and without it the written
    // data would be thrown away.
    ASSERT_TRUE(out.commit());
    // Read back from disk, so the check covers the written PNG and not only the image in memory.
    const QImage back(file);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.size(), shot.size());
    // Looks for one clearly red pixel and one clearly blue pixel; the limits of above 150 and
    // below 90 leave out greys and the edges of black text.
    bool reddish = false, bluish = false;
    for (int y = 0; y < back.height(); ++y) {
        for (int x = 0; x < back.width(); ++x) {
            const QColor p = back.pixelColor(x, y);
            reddish |= p.red() > 150 && p.green() < 90 && p.blue() < 90;
            bluish |= p.blue() > 150 && p.red() < 90 && p.green() < 90;
        }
    }
    EXPECT_TRUE(reddish);
    EXPECT_TRUE(bluish);
}

namespace
{

// Only visible message boxes count, so boxes that were accepted but not yet deleted are not
// counted again.
QList<QMessageBox *> openMessageBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

void reportSocketErrors(int count, const QString &message)
{
    for (int i = 0; i < count; ++i)
        reportEngineEventError(EngineEventKind::Socket, message);
}

class ErrorBoxTest : public WithApplication, public ::testing::Test
{
protected:
    // Window mode, in which engine event errors go to the error box.
    void SetUp() override { InstallEngineEventReporting(true); }
    void TearDown() override
    {
        // Clears the handler so later tests do not report into this one, and rejects any boxes
        // still open so that none carry over.
        setEngineEventErrorHandler({});
        for (QMessageBox *box : openMessageBoxes())
            box->reject();
    }
};

} // namespace

// A publisher whose clients cannot be written to fails at every read event: thousands of errors
// while the first box is open. They are counted into it or wait behind it; one box at a time.
TEST_F(ErrorBoxTest, BurstOfEngineEventErrorsKeepsOneBoxOpen)
{
    // The largest number of boxes seen open at once over the whole test.
    int mostOpen = 0;
    QStringList shown;
    QTimer look;
    look.setInterval(50);
    // Acts as the user: every 50 ms it records the first box's text and informative text and then
    // accepts every open box.
    QObject::connect(&look, &QTimer::timeout, [&] {
        const QList<QMessageBox *> boxes = openMessageBoxes();
        mostOpen = std::max(mostOpen, int(boxes.size()));
        if (boxes.isEmpty())
            return;
        // While the first box is open, another 1000 identical errors arrive, and these must be
        // counted into it.
        if (shown.isEmpty())
            reportSocketErrors(1000, QStringLiteral("Write error"));
        shown << boxes.first()->text() + u'|' + boxes.first()->informativeText();
        for (QMessageBox *box : boxes)
            box->accept();
    });
    look.start();

    // The sequence is one write error, one read error, 1997 write errors and one read error.
    reportSocketErrors(1, QStringLiteral("Write error"));
    reportSocketErrors(1, QStringLiteral("Read error"));
    reportSocketErrors(1997, QStringLiteral("Write error"));
    reportSocketErrors(1, QStringLiteral("Read error"));
    // Reporting never opens a box from inside the call.
    EXPECT_TRUE(openMessageBoxes().isEmpty()) << "no box inside the engine event";

    EXPECT_TRUE(
        waitUntil([&] { return shown.size() >= 2 && openMessageBoxes().isEmpty(); }, 20000));
    spin(200);
    EXPECT_EQ(mostOpen, 1);
    // The write error came 1 + 1997 + 1000 = 2998 times, so its one box counts 2997 more, and the
    // read error came twice, so once more; repeats count even when other errors come between them.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Write error.|Repeated 2997 more times."),
                                  QStringLiteral("Read error.|Repeated once more.")}));
}

// Distinct errors beyond the hundred that wait are dropped; the box of the last one that waits
// says how many came after it.
TEST_F(ErrorBoxTest, ErrorsBeyondTheWaitingOnesAreCountedAsDropped)
{
    QStringList shown;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QMessageBox *box : openMessageBoxes()) {
            shown << box->text() + u'|' + box->informativeText();
            box->accept();
        }
    });
    look.start();

    // 151 distinct messages, for which boxes "Error 0" to "Error 99" are shown, 100 in all, while
    // 151 − 100 = 51 are counted as dropped in the last box.
    for (int i = 0; i < 151; ++i)
        reportEngineEventError(EngineEventKind::Socket, QStringLiteral("Error %1").arg(i));

    EXPECT_TRUE(
        waitUntil([&] { return shown.size() >= 100 && openMessageBoxes().isEmpty(); }, 30000));
    spin(200);
    ASSERT_EQ(shown.size(), 100);
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(shown[i], QStringLiteral("Error %1.|").arg(i));
    EXPECT_EQ(shown.last(), QStringLiteral("Error 99.|51 later errors were dropped."));
}

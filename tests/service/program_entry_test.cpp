// Which command lines select the debug window, and where engine event errors are reported.
#include "engine/engine_events.h"
#include "platform/service_framework.h"
#include "service/error_box.h"
#include "service/program_entry.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

// Matching ignores case, takes a single "-" or "/" as the prefix and needs the exact name, while
// the switch's position among the other arguments does not matter.
TEST(ProgramEntryTest, DebugSwitchTable)
{
    struct Case {
        QStringList args;
        bool window;
    };
    const Case cases[] = {
        {{"-debug"}, true},
        {{"/Debug"}, true},
        {{"/DEBUG"}, true},
        {{"/debug", "/install"}, true},
        {{"/install", "-DeBuG"}, true},
        {{"debug"}, false},
        {{"-debugx"}, false},
        {{"--debug"}, false},
        {{"/"}, false},
        {{"/install", "/silent"}, false},
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HasDebugSwitch(c.args), c.window) << c.args.join(u' ').toStdString();
}

TEST(ProgramEntryTest, FrameworkSwitchesMatchInAnyCaseWithEitherPrefix)
{
    // The name passed in also matches regardless of case, but a bare word or a longer switch does
    // not.
    EXPECT_TRUE(vq::FindCmdLineSwitch({"-INSTALL"}, QStringLiteral("install")));
    EXPECT_TRUE(vq::FindCmdLineSwitch({"/x", "/Silent"}, QStringLiteral("SILENT")));
    EXPECT_FALSE(vq::FindCmdLineSwitch({"install"}, QStringLiteral("INSTALL")));
    EXPECT_FALSE(vq::FindCmdLineSwitch({"/installer"}, QStringLiteral("INSTALL")));
}

class EngineEventReportingTest : public vq::test::SandboxTest
{
protected:
    void TearDown() override
    {
        // Both the engine event handler and the error box are reset, so that neither reaches into
        // later tests.
        vq::setEngineEventErrorHandler({});
        vq::ErrorBoxes::instance().setBox({});
        SandboxTest::TearDown();
    }
};

TEST_F(EngineEventReportingTest, ServiceModeLogsSocketAndTimerErrorsUnderTheProgramName)
{
    // Service mode: errors are written to the event log, and no box is shown.
    InstallEngineEventReporting(false);
    vq::reportEngineEventError(vq::EngineEventKind::SerialData, QStringLiteral("bad line"));
    vq::reportEngineEventError(vq::EngineEventKind::Socket, QStringLiteral("socket failed"));
    vq::reportEngineEventError(vq::EngineEventKind::Timer, QStringLiteral("timer failed"));
    const auto log = sandbox->eventLog();
    // Two entries only, because the SerialData report leaves no entry in service mode.
    ASSERT_EQ(log.size(), 2u);
    // The source is the running program's file name, without its directory.
    const QString program = QFileInfo(vq::TService::programPath()).fileName();
    const QStringList texts{QStringLiteral("socket failed"), QStringLiteral("timer failed")};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].source, program);
        EXPECT_EQ(log[i].type, vq::EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(log[i].category, 0);
        EXPECT_EQ(log[i].id, 0);
        EXPECT_EQ(log[i].text(), texts[int(i)]);
    }
}

TEST_F(EngineEventReportingTest, WindowModeShowsEveryKindInTheErrorBox)
{
    // Boxes are shown from the event loop and not inside the report call, which needs a core
    // application.
    vq::test::ensureCoreApplication();
    QStringList shown;
    vq::ErrorBoxes::instance().setBox([&](const QString &m) { shown << m; });
    InstallEngineEventReporting(true);
    vq::reportEngineEventError(vq::EngineEventKind::SerialData, QStringLiteral("a"));
    vq::reportEngineEventError(vq::EngineEventKind::Socket, QStringLiteral("b"));
    vq::reportEngineEventError(vq::EngineEventKind::Timer, QStringLiteral("c"));
    EXPECT_TRUE(shown.isEmpty()) << "no box inside the engine event";
    // One round of event processing delivers all three messages, in the order they were reported.
    QCoreApplication::processEvents();
    // The application's error box ends its text with a period.
    EXPECT_EQ(shown, (QStringList{"a.", "b.", "c."}));
    // Window mode writes nothing to the event log.
    EXPECT_TRUE(sandbox->eventLog().empty());
}

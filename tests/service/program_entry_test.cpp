// Which command lines select the debug window.
#include "platform/service_framework.h"
#include "service/program_entry.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(vq::FindCmdLineSwitch({"-INSTALL"}, QStringLiteral("install")));
    EXPECT_TRUE(vq::FindCmdLineSwitch({"/x", "/Silent"}, QStringLiteral("SILENT")));
    EXPECT_FALSE(vq::FindCmdLineSwitch({"install"}, QStringLiteral("INSTALL")));
    EXPECT_FALSE(vq::FindCmdLineSwitch({"/installer"}, QStringLiteral("INSTALL")));
}

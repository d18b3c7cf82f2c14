#include "platform/program_start.h"
#include "platform/shutdown.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include "tests/support/qt_print.h"
#include <QFile>
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace vq;

namespace
{

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool waitForFile(const QString &path, const QByteArray &suffix)
{
    return test::waitUntil([&] { return readFile(path).endsWith(suffix); });
}

// A recorder: "<arg>|<arg>|...|<stdin>" then "end" into the file given as its first argument.
QString recorder(const test::Sandbox &sandbox)
{
    const QString path = sandbox.filePath("recorder");
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write(
        "#!/bin/sh\nout=\"$1\"; shift\n{ printf '%s|' \"$@\"; cat; echo end; } > \"$out\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

TEST(ProgramStart, ArgumentsAndInputReachTheProgramAsGiven)
{
    test::Sandbox sandbox;
    const QString out = sandbox.filePath("out");
    ProgramStart start;
    start.program = recorder(sandbox);
    start.arguments = {out, QStringLiteral("a b"), QStringLiteral("$(touch x); `id`"),
                       QStringLiteral("-rf"), QStringLiteral("*")};
    start.standardInput = "line one\nřádek dva";
    QString error;
    ASSERT_TRUE(startProgram(start, &error)) << error.toStdString();
    ASSERT_TRUE(waitForFile(out, "end\n"));
    EXPECT_EQ(readFile(out), "a b|$(touch x); `id`|-rf|*|line one\nřádek dvaend\n");
}

TEST(ProgramStart, NotWaitedForAndReaped)
{
    test::Sandbox sandbox;
    const QString out = sandbox.filePath("out");
    const QString go = sandbox.filePath("go");
    ProgramStart start;
    start.program = QStringLiteral("sh");
    // Finishes once the test lets it, or after 10 s: a caller that waited would find it done.
    start.arguments = {
        QStringLiteral("-c"),
        QStringLiteral("i=0; while [ ! -e \"$1\" ] && [ $i -lt 200 ]; do sleep 0.05; "
                       "i=$((i+1)); done; echo done > \"$0\""),
        out, go};
    // Input larger than any pipe buffer must not hold the caller either.
    start.standardInput = QByteArray(1 << 20, 'x');
    ASSERT_TRUE(startProgram(start));
    EXPECT_FALSE(QFile::exists(out));
    ASSERT_TRUE(QFile(go).open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitForFile(out, "done\n"));
    // No child of ours is left to reap: the program ran as an orphan.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProgramStart, MissingProgramFails)
{
    test::Sandbox sandbox;
    ProgramStart start;
    start.program = sandbox.filePath("nothing-here");
    QString error;
    EXPECT_FALSE(startProgram(start, &error));
    EXPECT_FALSE(error.isEmpty());
    start.program = QStringLiteral("vq-no-such-program-anywhere");
    EXPECT_FALSE(startProgram(start));

    // Present but not executable: the failed exec is reported too.
    QFile plain(sandbox.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start.program = plain.fileName();
    EXPECT_FALSE(startProgram(start, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(Shutdown, FlagsChooseTheCommand)
{
    test::Sandbox sandbox;
    const QString standIn = qEnvironmentVariable("VQ_SHUTDOWN_COMMAND");
    EXPECT_EQ(shutdownCommand(12), QStringList({standIn, QStringLiteral("12")}));

    qunsetenv("VQ_SHUTDOWN_COMMAND"); // only shutdownCommand is called while unset
    struct Case {
        quint32 flags;
        QStringList command;
    };
    const Case cases[] = {
        {12, {QStringLiteral("poweroff"), QStringLiteral("-f")}},
        {8, {QStringLiteral("poweroff")}},
        {9, {QStringLiteral("poweroff")}},
        {2, {QStringLiteral("reboot")}},
        {6, {QStringLiteral("reboot"), QStringLiteral("-f")}},
        {1, {QStringLiteral("halt")}},
        {5, {QStringLiteral("halt"), QStringLiteral("-f")}},
        {0, {}},
        {4, {}},
    };
    for (const Case &tc : cases)
        EXPECT_EQ(shutdownCommand(tc.flags), tc.command) << tc.flags;
    qputenv("VQ_SHUTDOWN_COMMAND", standIn.toUtf8());
}

TEST(Shutdown, StandInRunsWithTheFlags)
{
    test::Sandbox sandbox;
    EXPECT_TRUE(ExitWindowsEx(9, 0));
    EXPECT_TRUE(test::waitUntil([&] { return !sandbox.shutdownCalls().isEmpty(); }));
    EXPECT_EQ(sandbox.shutdownCalls(), QStringList{QStringLiteral("9")});
}

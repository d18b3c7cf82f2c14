#include "platform/program_start.h"
#include "platform/shutdown.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include "tests/support/qt_print.h"
#include <QDir>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// sh -c with "$0" = out and "$1" = go: runs before, waits (at most 10 s) until the file go exists,
// then runs after.
ProgramStart waitingShell(const QString &before, const QString &after, const QString &out,
                          const QString &go)
{
    ProgramStart start;
    start.program = QStringLiteral("sh");
    start.arguments = {QStringLiteral("-c"),
                       before +
                           QStringLiteral(" i=0; while [ ! -e \"$1\" ] && [ $i -lt 200 ]; "
                                          "do sleep 0.05; i=$((i+1)); done; ") +
                           after,
                       out, go};
    return start;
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
    // Finishes once the test lets it, or after 10 s: a caller that waited would find it done.
    ProgramStart start = waitingShell({}, QStringLiteral("echo done > \"$0\""), out, go);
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

namespace
{

// Descriptors a process holds that are not close-on-exec, as the HTTP client's connection and a
// socket pair are: a connection to a loopback server, both ends of a socket pair, a file.
class InheritableDescriptors
{
public:
    InheritableDescriptors()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0)
            m_fds.insert(m_fds.end(), {pair[0], pair[1]});
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        m_fds.push_back(listener);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const auto *sa = reinterpret_cast<sockaddr *>(&addr);
        if (::bind(listener, sa, len) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        m_fds.push_back(client);
        if (::connect(client, sa, len) != 0)
            return;
        m_fds.push_back(::accept(listener, nullptr, nullptr));
        m_fds.push_back(::open("/proc/self/exe", O_RDONLY));
    }
    ~InheritableDescriptors()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    InheritableDescriptors(const InheritableDescriptors &) = delete;
    InheritableDescriptors &operator=(const InheritableDescriptors &) = delete;

    bool complete() const
    {
        return m_fds.size() == 6 && std::ranges::all_of(m_fds, [](int fd) { return fd >= 0; });
    }

private:
    std::vector<int> m_fds;
};

// What each descriptor of the process refers to, by number.
QMap<int, QString> descriptorsOf(const QByteArray &pid)
{
    QMap<int, QString> fds;
    const QString dir = QStringLiteral("/proc/") + QString::fromLatin1(pid) + QStringLiteral("/fd");
    for (const QString &name : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256];
        const ssize_t n =
            ::readlink(QFile::encodeName(dir + u'/' + name).constData(), target, sizeof target);
        fds.insert(name.toInt(), QString::fromLocal8Bit(target, qMax<ssize_t>(n, 0)));
    }
    return fds;
}

std::string describe(const QMap<int, QString> &fds)
{
    std::string text;
    for (auto it = fds.begin(); it != fds.end(); ++it)
        text += std::to_string(it.key()) + " -> " + it.value().toStdString() + "\n";
    return text;
}

} // namespace

// The shut-down command gets its standard streams; a messenger also the end pipe that tells its
// group it has ended. Neither gets anything else of the starter's.
TEST(ProgramStart, StartedProgramHoldsOnlyItsStreamsAndEndPipe)
{
    test::Sandbox sandbox;
    InheritableDescriptors held;
    ASSERT_TRUE(held.complete()) << strerror(errno);
    ProgramGroup messengers(4);
    struct Case {
        const char *user;
        std::function<bool(const ProgramStart &)> start;
        bool endPipe;
    };
    const Case cases[] = {
        {"shut-down command", [](const ProgramStart &s) { return startProgram(s); }, false},
        {"messenger",
         [&](const ProgramStart &s) {
             return messengers.start(s) == ProgramGroup::Result::Started;
         },
         true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.user);
        const QString out = sandbox.filePath(QString::fromUtf8(tc.user));
        const QString go = out + QStringLiteral(".go");
        // The shell tells its process id, then holds what it was given until the test has looked.
        ProgramStart start = waitingShell(
            QStringLiteral("echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\";"), {}, out, go);
        start.standardInput = "message";
        ASSERT_TRUE(tc.start(start));
        ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(out); }));
        const QMap<int, QString> fds = descriptorsOf(readFile(out).trimmed());
        QFile(go).open(QIODevice::WriteOnly);
        EXPECT_TRUE(fds.value(0).startsWith("pipe:")) << describe(fds);
        EXPECT_EQ(fds.value(1), "/dev/null");
        EXPECT_EQ(fds.value(2), "/dev/null");
        QStringList others;
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (it.key() > 2)
                others.append(it.value());
        ASSERT_EQ(others.size(), tc.endPipe ? 1 : 0) << describe(fds);
        if (tc.endPipe) {
            EXPECT_TRUE(others[0].startsWith("pipe:")) << describe(fds);
        }
    }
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

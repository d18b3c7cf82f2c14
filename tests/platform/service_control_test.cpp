// The service control manager layer's own refusals and texts, without a real service program.
#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "platform/service_dispatcher.h"
#include "platform/service_shared.h"
#include "tests/support/fake_service.h"
#include "tests/support/full_disk.h"
#include "tests/support/other_user.h"
#include "tests/support/qt_print.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_files.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace
{

// Every test in this fixture gets a new manager handle with full access, opened after the sandbox
// is set up and closed before it is torn down. Tests install services through that handle with
// create().
class ServiceControlTest : public SandboxTest
{
protected:
    // The base SetUp runs first, so the sandbox's registry, run and log folders are in place
    // before the manager is opened.
    void SetUp() override
    {
        SandboxTest::SetUp();
        manager = OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS);
        // A fatal failure here stops SetUp, and gtest then skips the test body, so no test runs
        // with a zero manager handle.
        ASSERT_NE(manager, 0u);
    }
    // The manager handle is closed while the sandbox still exists, so the base TearDown runs last.
    void TearDown() override
    {
        CloseServiceHandle(manager);
        SandboxTest::TearDown();
    }

    // Each service is installed as its own process, started on demand, with normal error control.
    // On failure it returns 0 and leaves the reason for GetLastError(), which the tests read right
    // after the call.
    SC_HANDLE create(const QString &name, const QString &display, const QString &path)
    {
        return CreateService(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path);
    }

    // 0 means no handle; SetUp replaces it, or the test stops.
    SC_HANDLE manager = 0;
};

} // namespace

TEST_F(ServiceControlTest, CreateRecordsTheServiceAndRefusesDuplicates)
{
    // The quoted program path with a space and an argument checks that ImagePath is stored exactly
    // as given, quotes included.
    const SC_HANDLE s = create(QStringLiteral("Alpha"), QStringLiteral("Alpha service"),
                               QStringLiteral("\"/opt/alpha bin/alpha\" -x"));
    ASSERT_NE(s, 0u);
    const QString key = serviceKeyPath(QStringLiteral("Alpha"));
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("ImagePath"))->text,
              QStringLiteral("\"/opt/alpha bin/alpha\" -x"));
    // The SERVICE_DEMAND_START that create() passes is stored in the registry as the number 3.
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("Start"))->dword, 3u);
    // create() names no account, so the service is recorded under LocalSystem.
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("ObjectName"))->text,
              QStringLiteral("LocalSystem"));
    CloseServiceHandle(s);

    struct Case {
        QString name, display, path;
        quint32 error;
    };
    // Names are compared without case, so "ALPHA" collides with Alpha. A display name collides
    // with another service's display name ("alpha SERVICE") or with its name ("Alpha"). An empty
    // name, or one with a backslash, line feed or carriage return, is invalid. A path of blanks
    // counts as no program.
    const Case cases[] = {
        {"ALPHA", "Other", "/bin/true", ERROR_SERVICE_EXISTS},
        {"Beta", "alpha SERVICE", "/bin/true", ERROR_DUPLICATE_SERVICE_NAME},
        {"Beta", "Alpha", "/bin/true", ERROR_DUPLICATE_SERVICE_NAME},
        {"", "Empty", "/bin/true", ERROR_INVALID_NAME},
        {"Be\\ta", "Slash", "/bin/true", ERROR_INVALID_NAME},
        {"Be\nta", "Line feed", "/bin/true", ERROR_INVALID_NAME},
        {"Beta\r", "Carriage return", "/bin/true", ERROR_INVALID_NAME},
        {"Beta", "No program", "  ", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        // Each refusal returns 0 and must set its own error code, because the loop checks
        // GetLastError() right after the call.
        EXPECT_EQ(create(c.name, c.display, c.path), 0u) << c.name.toStdString();
        EXPECT_EQ(GetLastError(), c.error) << c.name.toStdString();
    }
}

TEST_F(ServiceControlTest, OpenDeleteAndHandleErrors)
{
    EXPECT_EQ(OpenService(manager, QStringLiteral("Missing"), SERVICE_QUERY_STATUS), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // 0x7777 is a value the manager never handed out, so it counts as an invalid handle rather
    // than a missing service.
    EXPECT_EQ(OpenService(0x7777, QStringLiteral("Missing"), SERVICE_QUERY_STATUS), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Any machine name is answered as an unreachable server, because only the local manager is
    // served.
    EXPECT_EQ(OpenSCManager(QStringLiteral("\\\\elsewhere.invalid"), {}, SC_MANAGER_CONNECT), 0u);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    const SC_HANDLE s = create(QStringLiteral("Gamma"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    // The lower-case name still opens Gamma, because lookup ignores case. This handle has only
    // query access.
    const SC_HANDLE readOnly = OpenService(manager, QStringLiteral("gamma"), SERVICE_QUERY_STATUS);
    ASSERT_NE(readOnly, 0u);
    // Deleting and starting both check the access the handle was opened with, not the caller.
    EXPECT_FALSE(DeleteService(readOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartService(readOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // After a deletion the handle stays valid until it is closed. A second deletion reports that
    // the service is already marked, and only the first close succeeds.
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_TRUE(CloseServiceHandle(s));
    EXPECT_FALSE(CloseServiceHandle(s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseServiceHandle(readOnly);
}

// No room for the store's next version: installing and deleting a service fail with the disk's
// error, and the store stays as it was.
TEST_F(ServiceControlTest, AFullDiskFailsCreateAndDeleteAndKeepsTheStore)
{
    // The test needs a small file system mounted over the registry folder. When one cannot be
    // mounted, the test is skipped with the reason it gives.
    FullDisk disk(sandbox->registryRoot());
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    const SC_HANDLE installed = create(QStringLiteral("Alpha"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(installed, 0u);
    // The snapshot is taken after Alpha is installed and before the disk fills, so it is the store
    // that both failed writes must leave untouched.
    const QByteArray before = fileBytes(RegistryStore::filePath());
    // From here on, no new version of the store can be written.
    disk.fill();

    EXPECT_EQ(create(QStringLiteral("Beta"), {}, QStringLiteral("/bin/true")), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(DeleteService(installed));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Byte-for-byte equality shows that neither failed write replaced or truncated the store.
    EXPECT_EQ(fileBytes(RegistryStore::filePath()), before);
    // The code is mapped to the system's text for a full disk.
    EXPECT_EQ(systemErrorText(ERROR_DISK_FULL),
              QStringLiteral("There is not enough space on the disk."));

    // Freeing a MiB is enough for the deletion to rewrite the store, which shows the earlier
    // failure came from space alone.
    disk.release(1024 * 1024);
    EXPECT_TRUE(DeleteService(installed));
    CloseServiceHandle(installed);
}

// A store its reader refuses fails an install and a deletion as a registry failure with the
// parser's words, never as a refusal of access, and stays as it was.
TEST_F(ServiceControlTest, AStoreThatDoesNotParseFailsCreateAndDeleteWithItsReason)
{
    const SC_HANDLE installed = create(QStringLiteral("Alpha"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(installed, 0u);
    {
        // The appended line has a dword value that is not hex, so the whole store no longer
        // parses.
        QFile store(RegistryStore::filePath());
        ASSERT_TRUE(store.open(QIODevice::Append));
        store.write("\"Broken\"=dword:xyz\r\n");
    }
    // The snapshot includes the broken line, so the later comparison checks that the failed calls
    // did not rewrite or repair the file.
    const QByteArray before = fileBytes(RegistryStore::filePath());

    EXPECT_EQ(create(QStringLiteral("Beta"), {}, QStringLiteral("/bin/true")), 0u);
    // A parse failure is reported as a registry I/O failure, and its wording is kept for
    // lastFailureReason().
    EXPECT_EQ(GetLastError(), ERROR_REGISTRY_IO_FAILED);
    EXPECT_TRUE(lastFailureReason().startsWith(QStringLiteral("Malformed registry file ")))
        << lastFailureReason().toStdString();
    EXPECT_FALSE(DeleteService(installed));
    EXPECT_EQ(GetLastError(), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(fileBytes(RegistryStore::filePath()), before);
    CloseServiceHandle(installed);
}

TEST_F(ServiceControlTest, StartFailuresOfTheProgram)
{
    struct Case {
        QString path;
        quint32 error;
    };
    // A program that is missing, and one that ends without ever connecting as the dispatcher.
    const Case cases[] = {
        {QStringLiteral("/nonexistent/program"), ERROR_FILE_NOT_FOUND},
        {QStringLiteral("\"/bin/true\""), ERROR_PROCESS_ABORTED},
    };
    // n gives each case its own service name, Svc0 and Svc1, so the later disabled check can
    // reopen the first one by name.
    int n = 0;
    for (const Case &c : cases) {
        const QString name = QStringLiteral("Svc%1").arg(n++);
        // The name doubles as the display name, because display names must also be unique.
        const SC_HANDLE s = create(name, name, c.path);
        ASSERT_NE(s, 0u);
        EXPECT_FALSE(StartService(s));
        EXPECT_EQ(GetLastError(), c.error) << c.path.toStdString();
        SERVICE_STATUS status;
        // A failed start still leaves a status to query, and it reads stopped.
        ASSERT_TRUE(QueryServiceStatus(s, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        // Stopping a service that never ran is refused as not active, not as a failure of the
        // control.
        EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
        CloseServiceHandle(s);
    }

    // Writing Start straight into the store shows that StartService reads the start type at start
    // time, not when the service was installed.
    RegistryStore::writeValue(serviceKeyPath(QStringLiteral("Svc0")), QStringLiteral("Start"),
                              RegValue::number(SERVICE_DISABLED));
    const SC_HANDLE disabled = OpenService(manager, QStringLiteral("Svc0"), SERVICE_ALL_ACCESS);
    EXPECT_FALSE(StartService(disabled));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    SERVICE_STATUS status;
    // The shutdown code is not accepted through ControlService at all, whatever the service's
    // state.
    EXPECT_FALSE(ControlService(disabled, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseServiceHandle(disabled);
}

TEST_F(ServiceControlTest, ProcessOutsideTheManagerCannotConnect)
{
    // A process that the manager did not start has nothing to connect to, so connect returns
    // nullptr and sets the error.
    EXPECT_EQ(ServiceDispatcher::connect(QStringLiteral("Delta"), [](quint32) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

namespace
{

// Services whose program is the fake of tests/support, run by this executable.
class FakeServiceTest : public ServiceControlTest
{
protected:
    // Every fake that was started is killed by the pid in its run-dir record, so no process
    // outlives the test. Its handle is then closed before the base TearDown closes the manager.
    void TearDown() override
    {
        // No fake may outlive its test.
        for (const auto &[name, handle] : m_started) {
            if (const qint64 pid = servicePid(sandbox->runDir(), name); pid > 0)
                ::kill(pid_t(pid), SIGKILL);
            CloseServiceHandle(handle);
        }
        ServiceControlTest::TearDown();
    }

    // Non-fatal checks are used so the handle is always recorded. The handle is recorded before
    // StartService, so a process started despite a reported failure is still killed in TearDown.
    SC_HANDLE startFake(const QString &name, const QString &mode)
    {
        EXPECT_TRUE(installFakeService(name, mode));
        const SC_HANDLE service = OpenService(manager, name, SERVICE_ALL_ACCESS);
        EXPECT_NE(service, 0u) << GetLastError();
        m_started.push_back({name, service});
        EXPECT_TRUE(StartService(service)) << GetLastError();
        return service;
    }

    // The pid comes from the service's record in the run dir. TearDown treats 0 or less as no
    // process.
    qint64 pidOf(const QString &name) const { return servicePid(sandbox->runDir(), name); }

    static SERVICE_STATUS status(SC_HANDLE service)
    {
        // A failed query is flagged, and the returned status is then whatever the call left in s.
        SERVICE_STATUS s;
        EXPECT_TRUE(QueryServiceStatus(service, &s));
        return s;
    }

    static bool waitForState(SC_HANDLE service, quint32 state)
    {
        // The status is queried again until it reaches the state or the bound of 15000 runs out.
        // The result says which happened.
        return waitUntil([&] { return status(service).dwCurrentState == state; }, 15000);
    }

    // Gone, or a zombie nobody reaps.
    static bool processGone(qint64 pid)
    {
        // A process that no longer exists has no /proc entry, and counts as gone.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        // The command name in parentheses may itself contain ')', so the last one is searched for.
        // In "1234 (fake) Z 1", close is 10, and the state letter is at 12, two characters on,
        // past the space.
        const qsizetype close = text.lastIndexOf(')');
        // A zombie still has its entry, but it has already exited. Since nobody reaps it, it would
        // never disappear.
        return close < 0 || text.mid(close + 2, 1) == "Z";
    }

    // Each name goes with the handle TearDown closes; the name finds the pid to kill.
    std::vector<std::pair<QString, SC_HANDLE>> m_started;
};

} // namespace

// The fake stays start pending for 5 s: the signal comes while it does, and waits for it.
TEST_F(FakeServiceTest, TerminationSignalDuringTheStartIsCarriedOutOnceItHasCompleted)
{
    std::vector<SC_HANDLE> services;
    // Both termination signals are sent while each fake is still start pending, one fake per
    // signal.
    for (const int signal : {SIGTERM, SIGINT}) {
        const QString name = QStringLiteral("Slow%1").arg(signal);
        // The name includes the signal number, so the two fakes get separate records and separate
        // pids.
        services.push_back(startFake(name, QStringLiteral("slowstart")));
        // StartService has already returned while the fake still reports start pending, so the
        // signal lands during the start.
        ASSERT_EQ(status(services.back()).dwCurrentState, SERVICE_START_PENDING);
        ::kill(pid_t(pidOf(name)), signal);
    }
    for (const SC_HANDLE service : services) {
        // Stopped by its own report, not by a killed process.
        EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
        // Exit code 0 means the fake reported its own stop after finishing its start; a process
        // that was killed would not show it.
        EXPECT_EQ(status(service).dwWin32ExitCode, 0u);
    }
}

// The old process, still on its way out, leaves the control socket of the new one alone.
TEST_F(FakeServiceTest, QuickRestartKeepsTheNewProcessReachable)
{
    const QString name = QStringLiteral("Echo");
    // In linger mode the fake keeps its process alive for a while after reporting stopped, so the
    // old process and the new one overlap.
    const SC_HANDLE service = startFake(name, QStringLiteral("linger"));
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const qint64 old = pidOf(name);
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    // The stop control answers with the state the service has already reached.
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(StartService(service)) << GetLastError();
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    // A different pid shows the restart really ran a new process while the old one may still
    // exist.
    ASSERT_NE(pidOf(name), old);

    // Controls are sent only once the old process has exited, so any cleanup it did on the way out
    // has already happened.
    ASSERT_TRUE(waitUntil([&] { return processGone(old); }, 15000));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_TRUE(waitForState(service, SERVICE_STOPPED));
}

// Whatever the starter holds open without close-on-exec stays with it, as the lock file of
// `flock LOCKFILE vqsc start` and the pipes of a shell.
TEST_F(FakeServiceTest, StartedServiceHoldsNoDescriptorOfItsStarter)
{
    const QByteArray held = QFile::encodeName(sandbox->filePath(QStringLiteral("held.lock")));
    // The descriptor is opened without close-on-exec, like the pipe, so a starter that does not
    // close them would pass both to the service.
    const int file = ::open(held.constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    // An exclusive flock belongs to the open file. If the service inherited the descriptor, it
    // would keep holding the lock after this test closes its own copy.
    ASSERT_EQ(::flock(file, LOCK_EX), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const SC_HANDLE service = startFake(QStringLiteral("Fds"), QStringLiteral("fds"));
    ::close(file);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));

    // The fake writes the numbers of the descriptors it has open, one per line, to Fds.fds in the
    // log dir. Sorting makes the comparison independent of the order they were written in.
    QStringList started = QString::fromLatin1(fileBytes(sandbox->logDir() + "/Fds.fds"))
                              .split(u'\n', Qt::SkipEmptyParts);
    started.sort();
    EXPECT_EQ(started, QStringList({"0", "1", "2"}));
    // A non-blocking flock on a new open succeeds only if no other open file still holds the lock,
    // which includes any copy the service might hold.
    const int again = ::open(held.constData(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the service holds the starter's lock";
    ::close(again);
}

// A service whose control thread is stuck (stopped here) leaves its socket's backlog full: a
// connect then waits for room. Every control still ends within its bound, with 1053.
TEST_F(FakeServiceTest, ControlsToAStuckServiceEndWithinTheirBound)
{
    const QString name = QStringLiteral("Stuck");
    const SC_HANDLE service = startFake(name, QStringLiteral("linger"));
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    const pid_t pid = pid_t(pidOf(name));
    // The previous bound is saved and restored after the kill, so later tests keep the normal
    // timeout.
    const auto bound = scm::controlTimeout();
    scm::setControlTimeout(std::chrono::milliseconds(1000));
    // SIGSTOP freezes the whole fake without ending it, so its socket stays bound while nothing
    // accepts on it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    constexpr int kControls = 14; // more than the backlog holds
    std::vector<std::future<quint32>> controls;
    for (int i = 0; i < kControls; ++i) {
        // Even i sends stop and odd i interrogate, so both kinds of control are shown to end
        // within the bound. The result is 0 on success, otherwise the error code.
        controls.push_back(std::async(std::launch::async, [service, i] {
            SERVICE_STATUS s;
            const quint32 control = i % 2 ? SERVICE_CONTROL_INTERROGATE : SERVICE_CONTROL_STOP;
            return ControlService(service, control, &s) ? 0u : GetLastError();
        }));
    }
    // One shared deadline of 20 s for all 14 controls. It is far above the 1 s bound, so a control
    // counted as not ready has really hung.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int ended = 0;
    for (auto &c : controls)
        ended += c.wait_until(deadline) == std::future_status::ready;
    SERVICE_STATUS s;
    // The query reads the status record without going through the socket, so it still answers. It
    // reads running, because no stop reached the frozen service.
    EXPECT_TRUE(QueryServiceStatus(service, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    ::kill(pid, SIGKILL); // a control still waiting ends with it
    scm::setControlTimeout(bound);
    EXPECT_EQ(ended, kControls);
    for (auto &c : controls)
        EXPECT_EQ(c.get(), ERROR_SERVICE_REQUEST_TIMEOUT);
}

// Silent clients are let go for new ones; a client that has begun to send its code is not,
// however many connect after it.
TEST_F(FakeServiceTest, ClientSendingItsCodeIsAnsweredWhileSilentOnesAreShed)
{
    const SC_HANDLE service = startFake(QStringLiteral("Flooded"), QStringLiteral("linger"));
    ASSERT_TRUE(waitForState(service, SERVICE_RUNNING));
    sockaddr_un addr;
    // The control socket's file name is the service name in lower case with .ctl, inside the run
    // dir.
    ASSERT_TRUE(scm::fillSocketAddress(sandbox->runDir() + "/flooded.ctl", addr));
    struct Connections {
        std::vector<int> fds;
        ~Connections()
        {
            for (const int fd : fds)
                ::close(fd);
        }
    } connections;
    // Each socket gets send and receive timeouts of 10 s, so a connect or recv that is never
    // served fails instead of hanging the test. The fd is recorded before connect, so the guard
    // closes it even when connect fails, and -1 is returned for that case.
    const auto connectBounded = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connections.fds.push_back(fd);
        const timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? fd : -1;
    };
    const int prompt = connectBounded();
    ASSERT_GE(prompt, 0);
    const quint32 code = SERVICE_CONTROL_INTERROGATE;
    const auto *bytes = reinterpret_cast<const char *>(&code);
    // Only the first byte of the four-byte code is sent. The client has begun its request, and the
    // service must keep it while others pile up.
    EXPECT_EQ(::send(prompt, bytes, 1, MSG_NOSIGNAL), 1);
    // More than may wait and the backlog hold together: most are taken after the prompt one.
    for (int i = 0; i < 26; ++i)
        connectBounded();
    // The rest of the code arrives after 26 other connections. Getting an answer means the partly
    // sent client was kept, not shed.
    EXPECT_EQ(::send(prompt, bytes + 1, 3, MSG_NOSIGNAL), 3);
    scm::ControlReply reply;
    // MSG_WAITALL waits for the whole reply structure, within the 10 s receive timeout.
    EXPECT_EQ(::recv(prompt, &reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(reply.status.dwCurrentState, SERVICE_RUNNING);

    // The manager's own control, while the silent ones still hold their connections.
    SERVICE_STATUS s;
    // The manager's own connection must still get through while the silent clients hold theirs,
    // which shows silent ones are shed for newcomers.
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
}

// A start that runs a program which never connects still makes the run dir and its files.
TEST_F(ServiceControlTest, RunDirAndItsFilesGetFixedModesWhateverTheUmask)
{
    // With the umask at 0, every mode checked below comes from the code itself, not from masking.
    const ScopedUmask umask(0);
    // Removing the run dir forces the start to create it and its files.
    ASSERT_TRUE(QDir(sandbox->runDir()).removeRecursively());
    const SC_HANDLE s = create(QStringLiteral("Modes"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    // /bin/true exits without ever connecting, so the start fails with a process abort after its
    // files have been made.
    EXPECT_FALSE(StartService(s));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    EXPECT_EQ(fileMode(sandbox->runDir()), 0755);
    // The lock and status files take the service name in lower case.
    EXPECT_EQ(fileMode(sandbox->runDir() + "/modes.lock"), 0600);
    EXPECT_EQ(fileMode(sandbox->runDir() + "/modes.status"), 0644);
    EXPECT_EQ(fileMode(sandbox->logDir()), 0755);
    CloseServiceHandle(s);
}

// Whoever may write to the run dir could plant links at the paths of root's files; whoever may
// write to the log dir, the started service's working directory, at the paths of its data files.
TEST_F(ServiceControlTest, RunAndLogDirsOthersMayWriteToAreRefusedWithTheirReason)
{
    // elsewhere is the target of the planted link. It must stay empty, which shows nothing was
    // made through the link.
    const QString elsewhere = sandbox->filePath(QStringLiteral("elsewhere"));
    // open is the parent, writable by all, for the case where the folder used sits below it.
    const QString open = sandbox->filePath(QStringLiteral("open"));
    QString noOtherUser;
    // When no unprivileged user can be found, noOtherUser gets the reason, and the case that needs
    // one is skipped.
    const auto otherUser = unprivilegedUser(&noOtherUser);
    // Errors from chmod are ignored here; a mode that failed to change would show up as a missing
    // refusal below.
    const auto chmodPath = [](const QString &path, mode_t m) {
        ::chmod(QFile::encodeName(path).constData(), m);
    };
    // Each arranges the folder it is given and returns the folder the service is to use.
    struct Case {
        const char *what;
        std::function<QString(const QString &dir)> arrange;
        QString reason;
    };
    const auto mode = [&](mode_t m) {
        // m is captured by value because mode's parameter ends when mode returns, while the
        // returned lambda runs later. chmodPath is captured by reference because it lives for the
        // whole test.
        return [&, m](const QString &dir) {
            chmodPath(dir, m);
            return dir;
        };
    };
    const Case cases[] = {
        {"writable by all", mode(0777), QStringLiteral("others may write to it (mode 0777)")},
        {"writable by its group", mode(0775), QStringLiteral("others may write to it (mode 0775)")},
        {"a link",
         [&](const QString &dir) {
             // The folder is removed and a link to elsewhere is put at its path, so the service is
             // handed a link instead of a directory.
             QDir().rmdir(dir);
             QDir().mkpath(elsewhere);
             QFile::link(elsewhere, dir);
             return dir;
         },
         QStringLiteral("it is not a directory but a link or a file")},
        {"below a folder writable by all",
         [&](const QString &dir) {
             // The folder used is a 0755 folder inside open, which is 0777, so only the folder
             // above it is at fault.
             const QString inside = open + u'/' + QFileInfo(dir).fileName();
             QDir().mkpath(inside);
             chmodPath(inside, 0755);
             chmodPath(open, 0777);
             return inside;
         },
         QStringLiteral("others may write to the folder %1 above it (mode 0777)").arg(open)},
        {"another user's",
         [&](const QString &dir) {
             // Ownership goes to the other user, with group 0; the (void)! discards chown's
             // result.
             if (otherUser)
                 (void)!::chown(QFile::encodeName(dir).constData(), otherUser->uid, 0);
             return dir;
         },
         otherUser ? QStringLiteral("it belongs to user %1").arg(otherUser->uid) : QString()},
    };
    // One installed service serves every case; only the environment variable changes between them.
    const SC_HANDLE s = create(QStringLiteral("Refused"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    struct Folder {
        const char *what;
        const char *variable;
        QString dir;
    };
    // Each folder is chosen by its environment variable, so a case can point the manager at the
    // folder it arranged.
    const Folder folders[] = {{"run", "VQ_RUN_DIR", sandbox->runDir()},
                              {"log", "VQ_LOG_DIR", sandbox->logDir()}};
    for (const Folder &folder : folders) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(folder.what) + ": " + c.what);
            if (c.reason.isEmpty()) {
                std::printf("skipped the case \"%s\": %s\n", c.what, qPrintable(noOtherUser));
                continue;
            }
            // The path may be left as a link or a file from the previous case, so it is removed as
            // a file first, then as a tree. Everything the cases make is cleared as well.
            QFile::remove(folder.dir);
            QDir(folder.dir).removeRecursively();
            QDir(elsewhere).removeRecursively();
            QDir(open).removeRecursively();
            // A lock file left in the run dir by an earlier case is removed, so each round starts
            // without one.
            QFile::remove(sandbox->runDir() + "/refused.lock");
            ASSERT_TRUE(QDir().mkpath(folder.dir));
            chmodPath(folder.dir, 0755);
            const QString dir = c.arrange(folder.dir);
            // The variable points at what the case arranged, which for "below a folder writable by
            // all" is a different folder.
            qputenv(folder.variable, QFile::encodeName(dir));
            EXPECT_FALSE(StartService(s));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_TRUE(lastFailureReason().contains(c.reason))
                << lastFailureReason().toStdString();
            // Restoring the plain folder before the next case keeps the other folder's checks from
            // using this case's arrangement.
            qputenv(folder.variable, QFile::encodeName(folder.dir));
            // A refused folder must stay untouched: no lock file is made inside it.
            EXPECT_FALSE(QFile::exists(dir + "/refused.lock"));
            EXPECT_TRUE(QDir(elsewhere).isEmpty());
            flushHeldEvents(); // reasons that differ in a mode only are one kind: held a second
            const auto log = sandbox->eventLog();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().source, QStringLiteral("Service Control Manager"));
            EXPECT_EQ(log.back().type, EVENTLOG_ERROR_TYPE);
            // The event log entry names which folder was refused (run or log), its path, and the
            // same reason that lastFailureReason() gave.
            EXPECT_TRUE(
                log.back().text().startsWith(QStringLiteral("The %1 directory %2 is refused: %3")
                                                 .arg(folder.what, dir, c.reason)))
                << log.back().text().toStdString();
        }
    }
    CloseServiceHandle(s);
}

// A query or a control reads the run dir: one that another user can swap for a folder of theirs
// would hand root a forged status, and root's controls a forged socket. Nothing is made there.
TEST_F(ServiceControlTest, QueriesAndControlsRefuseARunDirOthersCouldSwap)
{
    const QString run = sandbox->runDir();
    // top is the sandbox's own folder. Cases make it writable by all so the run dir's parent fails
    // the check.
    const QByteArray top = QFile::encodeName(sandbox->path());
    QString noOtherUser;
    const auto otherUser = unprivilegedUser(&noOtherUser);
    const SC_HANDLE s = create(QStringLiteral("Forged"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    // Running, says the file, in this very process.
    const QByteArray forged = "pid=" + QByteArray::number(::getpid()) + "\nstarttime=" +
                              QByteArray::number(scm::processStartTime(::getpid())) +
                              "\nconnected=1\ntype=16\nstate=4\naccepted=5\n";
    struct Case {
        const char *what;
        std::function<void()> arrange;
        QString reason; // empty: the query answers stopped
        bool needsOtherUser = false;
    };
    // The last case has no reason: a missing run dir under a sound parent is simply a stopped
    // service.
    const Case cases[] = {
        {"below a folder writable by all", [&] { ::chmod(top.constData(), 0777); },
         QStringLiteral("others may write to the folder %1 above it (mode 0777)")
             .arg(sandbox->path())},
        {"another user's",
         [&] {
             if (otherUser)
                 (void)!::chown(QFile::encodeName(run).constData(), otherUser->uid, 0);
         },
         QStringLiteral("it belongs to user %1, neither root nor the caller")
             .arg(otherUser ? otherUser->uid : 0),
         true},
        {"missing, below a folder writable by all",
         [&] {
             // The run dir is removed and its parent opened, so the refusal has to name both the
             // missing dir and the parent.
             QDir(run).removeRecursively();
             ::chmod(top.constData(), 0777);
         },
         QStringLiteral("it is missing, and the folder %1 above it is refused: others may write "
                        "to it (mode 0777)")
             .arg(sandbox->path())},
        {"missing", [&] { QDir(run).removeRecursively(); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsOtherUser && !otherUser) {
            std::printf("skipped the case \"%s\": %s\n", c.what, qPrintable(noOtherUser));
            continue;
        }
        ::chmod(top.constData(), 0700);
        // Each case starts from a fresh 0755 run dir that holds the forged status. top is reset to
        // 0700 just before this, so an earlier case's mode does not carry over.
        QDir(run).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(run));
        ::chmod(QFile::encodeName(run).constData(), 0755);
        QFile status(run + "/forged.status");
        ASSERT_TRUE(status.open(QIODevice::WriteOnly));
        status.write(forged);
        status.close();
        c.arrange();

        SERVICE_STATUS st;
        QList<ENUM_SERVICE_STATUS> all;
        // For a missing run dir the query answers stopped. It must not create the folder, as the
        // existence check shows.
        if (c.reason.isEmpty()) {
            ASSERT_TRUE(QueryServiceStatus(s, &st)) << GetLastError();
            EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
            EXPECT_FALSE(QFileInfo::exists(run));
            continue;
        }
        // A refused run dir fails the query, both controls and the enumeration, each with access
        // denied. None of them reads the forged record.
        EXPECT_FALSE(QueryServiceStatus(s, &st));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(lastFailureReason().contains(c.reason)) << lastFailureReason().toStdString();
        for (const quint32 control : {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}) {
            EXPECT_FALSE(ControlService(s, control, &st));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_FALSE(EnumServicesStatus(manager, &all));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // Reasons that differ only in a mode count as one kind of event, and a second one within a
        // second is held back. Flushing puts it in the log before the check.
        flushHeldEvents(); // the modes' reasons are one kind: the second within a second waits
        const auto log = sandbox->eventLog();
        ASSERT_FALSE(log.empty());
        // The full text ends with the rule for an acceptable run dir, with the case's reason in
        // the middle.
        EXPECT_EQ(log.back().text(),
                  QStringLiteral("The run directory %1 is refused: %2. It must be a directory of "
                                 "root (or of the user running the services) that only its owner "
                                 "may write to, such as mode 0755, in folders nobody else may "
                                 "write to.")
                      .arg(run, c.reason));
    }
    ::chmod(top.constData(), 0700);
    CloseServiceHandle(s);
}

// A missing run dir is made below a link of root's, as /var/run links to /run.
TEST_F(ServiceControlTest, RunDirIsMadeBelowALinkOfRoots)
{
    const QString real = sandbox->filePath(QStringLiteral("real"));
    const QString linked = sandbox->filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QDir().mkpath(real));
    // linked is a link to real, owned by the test's user, so the walk follows it the way it would
    // follow /var/run.
    ASSERT_TRUE(QFile::link(real, linked));
    // The run dir path goes through the link and does not exist yet, so the install has to create
    // it in the link's target.
    qputenv("VQ_RUN_DIR", QFile::encodeName(linked + "/run"));
    const SC_HANDLE s = create(QStringLiteral("Below"), {}, QStringLiteral("/bin/true"));
    // On failure the message shows both the error code and the reason, to make a refusal of the
    // link easy to diagnose.
    EXPECT_NE(s, 0u) << GetLastError() << " " << lastFailureReason().toStdString();
    SERVICE_STATUS status;
    EXPECT_TRUE(QueryServiceStatus(s, &status)) << GetLastError();
    // The folder was created in real, through the link, with mode 0755.
    EXPECT_EQ(fileMode(real + "/run"), 0755);
    // The standard run dir is restored for the tests that follow.
    qputenv("VQ_RUN_DIR", QFile::encodeName(sandbox->runDir()));
    CloseServiceHandle(s);
}

// Two installs of one name at once: one service, and ERROR_SERVICE_EXISTS for the other.
TEST_F(ServiceControlTest, RacedInstallsOfOneNameLeaveOneServiceAndOneRefusal)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // A latch of 2 releases both threads together, so the two installs overlap as closely as
        // possible in each of the 30 rounds.
        std::latch go(2);
        SC_HANDLE handles[2] = {};
        quint32 errors[2] = {};
        const auto install = [&](int i) {
            go.arrive_and_wait();
            handles[i] = create(QStringLiteral("Raced"), {}, QStringLiteral("/bin/true"));
            errors[i] = GetLastError();
        };
        std::thread first(install, 0), second(install, 1);
        first.join();
        second.join();
        // Exactly one thread gets a handle.
        EXPECT_EQ(int(handles[0] != 0) + int(handles[1] != 0), 1);
        // The thread without a handle must report that the service exists, not some other failure
        // of the race.
        EXPECT_EQ(handles[0] ? errors[1] : errors[0], ERROR_SERVICE_EXISTS);
        // Deleting the winner lets the next round install the same name again.
        ASSERT_TRUE(DeleteService(handles[0] ? handles[0] : handles[1])) << GetLastError();
        for (const SC_HANDLE h : handles)
            if (h)
                CloseServiceHandle(h);
    }
}

TEST_F(ServiceControlTest, LinkAtTheServiceLockPathIsNotFollowed)
{
    const QString planted = sandbox->filePath(QStringLiteral("planted"));
    const SC_HANDLE s = create(QStringLiteral("Linked"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    // The install left its own lock file there.
    ASSERT_TRUE(QFile::remove(sandbox->runDir() + "/linked.lock"));
    ASSERT_TRUE(QFile::link(planted, sandbox->runDir() + "/linked.lock"));
    // A second link is planted at the lock path of a service not yet installed, so the install
    // itself must also refuse to follow it.
    ASSERT_TRUE(QFile::link(planted, sandbox->runDir() + "/other.lock"));
    EXPECT_EQ(create(QStringLiteral("Other"), {}, QStringLiteral("/bin/true")), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartService(s));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // planted was never created, which shows no call opened a file through either link.
    EXPECT_FALSE(QFile::exists(planted));
    const auto log = sandbox->eventLog();
    ASSERT_FALSE(log.empty());
    // The refusal is logged with a reason that names the symbolic link.
    EXPECT_TRUE(log.back().text().contains(QStringLiteral("symbolic link")))
        << log.back().text().toStdString();
    CloseServiceHandle(s);
}

// A run dir that outlives the machine's start keeps status files whose process ids now name
// other processes. This test process stands for such a process.
TEST_F(ServiceControlTest, StatusOfAnEarlierBootOrAReusedProcessIdReadsStopped)
{
    const SC_HANDLE s = create(QStringLiteral("Stale"), {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    // The kernel's boot id for this boot is compared with the boot line of the record.
    QFile bootId(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    ASSERT_TRUE(bootId.open(QIODevice::ReadOnly));
    const QByteArray thisBoot = bootId.readAll().trimmed();
    // This process's start time, which the record must match for its pid to be believed.
    const quint64 started = scm::processStartTime(::getpid());
    ASSERT_GT(started, 0u);
    struct Case {
        const char *what;
        QByteArray boot;
        quint64 startTime;
        quint32 state, exitCode;
    };
    // The same pid is checked in four ways. A different boot id means the process belongs to
    // another boot and reads stopped with no error. A start time off by one means the pid was
    // reused, and reads as an aborted process. A record with no boot line is judged by pid and
    // start time alone.
    const Case cases[] = {
        {"this boot, this process", thisBoot, started, SERVICE_RUNNING, 0},
        {"an earlier boot", "8d1c6f0e-0000-4000-8000-000000000000", started, SERVICE_STOPPED, 0},
        {"a reused process id", thisBoot, started + 1, SERVICE_STOPPED, ERROR_PROCESS_ABORTED},
        {"no boot (an older record)", {}, started, SERVICE_RUNNING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(sandbox->runDir() + "/stale.status");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The record is rewritten in full for each case, with the boot line left out when the case
        // has none.
        f.write("pid=" + QByteArray::number(::getpid()) +
                "\nstarttime=" + QByteArray::number(c.startTime) + "\nconnected=1\n" +
                (c.boot.isEmpty() ? QByteArray() : "boot=" + c.boot + '\n') +
                "type=16\nstate=4\naccepted=5\nexit=0\nspecific=0\ncheckpoint=0\nwaithint=0\n");
        f.close();
        SERVICE_STATUS status;
        ASSERT_TRUE(QueryServiceStatus(s, &status));
        EXPECT_EQ(status.dwCurrentState, c.state);
        EXPECT_EQ(status.dwWin32ExitCode, c.exitCode);
    }
    CloseServiceHandle(s);
}

TEST_F(ServiceControlTest, ReinstalledServiceDoesNotShowThePreviousExitCode)
{
    const QString name = QStringLiteral("Again");
    SC_HANDLE s = create(name, {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    EXPECT_FALSE(StartService(s));
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    // /bin/true never connects, so the failed start leaves an exit code of process aborted in the
    // status.
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    ASSERT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
    // Deleting the service also removes its status file, so a new install cannot pick up the old
    // record.
    EXPECT_FALSE(QFile::exists(sandbox->runDir() + "/again.status"));

    s = create(name, {}, QStringLiteral("/bin/true"));
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The reinstalled service starts with exit code 0, not the aborted code of its predecessor.
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    CloseServiceHandle(s);
}

TEST(WinErrorTest, RaisedErrorsCarryCodeAndSystemText)
{
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    try {
        RaiseLastOSError();
        FAIL();
    } catch (const OSError &e) {
        // The code carried is the last error that was set, 1062, the number of
        // ERROR_SERVICE_NOT_ACTIVE.
        EXPECT_EQ(e.code(), 1062);
        EXPECT_EQ(e.message(),
                  QStringLiteral("System Error.  Code: 1062.\r\nThe service has not been started"));
    }
    // With no last error set, the exception carries a generic message with no code and no system
    // text.
    SetLastError(0);
    try {
        RaiseLastOSError();
        FAIL();
    } catch (const OSError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("A call to an OS function failed"));
    }
    EXPECT_EQ(systemErrorText(ERROR_ACCESS_DENIED), QStringLiteral("Access is denied."));
    EXPECT_EQ(SysErrorMessage(ERROR_SERVICE_EXISTS),
              QStringLiteral("The specified service already exists"));
    // A code with no known text gives an empty string rather than a placeholder.
    EXPECT_EQ(systemErrorText(99999), QString());
}

// The test program doubles as the fake service program.
int main(int argc, char **argv)
{
    // runFakeServiceIfAsked returns true when the arguments ask for the fake service. It then puts
    // the fake's exit code in code, and the tests are not run.
    int code = 0;
    if (vq::test::runFakeServiceIfAsked(argc, argv, &code))
        return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The real VQservice program under the service control manager layer: install, start, query,
// stop, shut-down and uninstall against a sandboxed registry, run dir and event log.
#include "platform/event_log.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fake_service.h"
#include "tests/support/full_disk.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_print.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace
{

// The service name, by which its registry key and its event log entries are looked up.
const QString kService = QStringLiteral("ZAvud");
const QString kEventLogKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\ZAvud");

QString servicePath()
{
    return QStringLiteral(VQ_BINARY_DIR "/service/VQservice");
}

// An exit code of −1 with empty output means the program did not finish in time.
struct RunResult {
    int exitCode = -1;
    QString errorOutput;
};

RunResult runProgram(const QStringList &args)
{
    QProcess p;
    p.start(servicePath(), args);
    RunResult r;
    // A run that takes longer than 30 seconds is killed and returned as −1, so a hanging program
    // fails its test instead of blocking the suite.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitCode();
    r.errorOutput = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class ServiceProcessTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // Checked before the sandbox is set up, so a missing build shows up as the real cause.
        ASSERT_TRUE(QFileInfo(servicePath()).isExecutable())
            << "build the VQservice target first: " << servicePath().toStdString();
        SandboxTest::SetUp();
    }

    void TearDown() override
    {
        // sandbox is null when SetUp returned at its first assertion, before SandboxTest::SetUp
        // ran.
        if (!sandbox)
            return;
        // No service process may outlive its test.
        if (const qint64 pid = servicePid(); pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        SandboxTest::TearDown();
    }

    // Found through the sandbox's run directory by service name, and only a positive id is treated
    // as a running process.
    qint64 servicePid() const
    {
        return vq::test::servicePid(sandbox->runDir(), QStringLiteral("ZAvud"));
    }

    void install()
    {
        const RunResult r = runProgram({QStringLiteral("/install"), QStringLiteral("/silent")});
        // With /silent the failure text still goes to standard error, which the assertion message
        // prints.
        ASSERT_EQ(r.exitCode, 0) << r.errorOutput.toStdString();
    }

    // Opens the service with full access through the layer.
    void open()
    {
        // Both handles are kept in members and closed by closeHandles, which the destructor also
        // calls.
        m_manager = OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, 0u);
        m_service = OpenService(m_manager, kService, SERVICE_ALL_ACCESS);
        ASSERT_NE(m_service, 0u) << GetLastError();
    }

    void closeHandles()
    {
        if (m_service)
            CloseServiceHandle(m_service);
        if (m_manager)
            CloseServiceHandle(m_manager);
        // Both handles are zeroed after closing, so a second call, such as the one from the
        // destructor, closes nothing.
        m_service = m_manager = 0;
    }

    ~ServiceProcessTest() override { closeHandles(); }

    quint32 state()
    {
        SERVICE_STATUS s;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(QueryServiceStatus(m_service, &s));
        return s.dwCurrentState;
    }

    bool waitForState(quint32 wanted, int timeoutMs = 15000)
    {
        // Polls the service state until it equals wanted, for up to 15 seconds by default.
        return waitUntil([&] { return state() == wanted; }, timeoutMs);
    }

    // The texts of one source's event log entries, in log order.
    QStringList entriesOf(const QString &source) const
    {
        QStringList texts;
        for (const EventLogEntry &e : sandbox->eventLog())
            if (e.source == source)
                texts << e.text();
        return texts;
    }

    void useConfig(const QByteArray &xml) { installConfig(*sandbox, xml); }

    SC_HANDLE m_manager = 0;
    SC_HANDLE m_service = 0;
};

// Only the root element, so the service loads no sensors.
const QByteArray kEmptyConfig = "<?xml version=\"1.0\"?><VQSERVICE/>";

} // namespace

TEST_F(ServiceProcessTest, InstallWritesServiceAndEventSourceKeysAndFailsTheSecondTime)
{
    install();
    const QString key = serviceKeyPath(kService);
    // ImagePath holds the program path in double quotes, while EventMessageFile below holds it
    // without quotes.
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("ImagePath"))->text,
              u'"' + servicePath() + u'"');
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("DisplayName"))->text,
              QStringLiteral("VQ watch service"));
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("Start"))->dword, 2u);
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("Type"))->dword, 0x110u);
    EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("ObjectName"))->text,
              QStringLiteral("LocalSystem"));
    EXPECT_TRUE(RegistryStore::readValue(key, QStringLiteral("Description"))
                    ->text.startsWith(QStringLiteral(
                        "Služba pro dohled a kontrolu teploty čidel VQ (VQU/VQE) [Korvale ")));
    EXPECT_EQ(RegistryStore::readValue(kEventLogKey, QStringLiteral("EventMessageFile"))->text,
              servicePath());
    EXPECT_EQ(RegistryStore::readValue(kEventLogKey, QStringLiteral("TypesSupported"))->dword, 7u);
    // The install leaves exactly Create and Destroy under the service name, and every entry in the
    // log is informational.
    EXPECT_EQ(entriesOf(kService),
              (QStringList{QStringLiteral("Create"), QStringLiteral("Destroy")}));
    for (const EventLogEntry &e : sandbox->eventLog())
        EXPECT_EQ(e.type, EVENTLOG_INFORMATION_TYPE);

    // A second install of an existing service fails with exit code 1 and the system error text on
    // standard error.
    const RunResult again = runProgram({QStringLiteral("/install"), QStringLiteral("/silent")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.errorOutput.contains(QStringLiteral(
        "Service \"VQ watch service\" failed to install with error: \"System Error.  Code: 1073.")))
        << again.errorOutput.toStdString();
    EXPECT_TRUE(again.errorOutput.contains(QStringLiteral("The specified service already exists")));
}

// No display, and one that does not answer (as over ssh or sudo): the messages go to standard
// error. The display number cannot belong to any X server, so no test reaches a real one.
TEST_F(ServiceProcessTest, InstallWithoutSilentReportsOnStandardErrorWithoutAUsableDisplay)
{
    for (const char *display : {"", ":999999"}) {
        SCOPED_TRACE(display);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // All three variables are removed, so the program cannot pick up a display from the test's
        // own environment.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        if (*display) {
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(display));
            // XAUTHORITY points into the sandbox, so the user's own authority file is not read.
            env.insert(QStringLiteral("XAUTHORITY"), sandbox->filePath(QStringLiteral("xauth")));
        }
        QProcess p;
        p.setProcessEnvironment(env);
        // Without /silent, and with a single dash and upper case, which are accepted as well.
        p.start(servicePath(), {QStringLiteral("-INSTALL")});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError())
                        .endsWith(QStringLiteral("Service installed successfully\n")));
        EXPECT_TRUE(RegistryStore::keyExists(serviceKeyPath(kService)));

        // The same QProcess, and so the same environment, is reused for the uninstall.
        p.start(servicePath(), {QStringLiteral("/Uninstall")});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError())
                        .endsWith(QStringLiteral("Service uninstalled successfully\n")));
        EXPECT_FALSE(RegistryStore::keyExists(serviceKeyPath(kService)));
    }
}

TEST_F(ServiceProcessTest, UninstallRemovesKeysAndFailsWhenAbsent)
{
    install();
    RunResult r = runProgram({QStringLiteral("/uninstall"), QStringLiteral("/silent")});
    EXPECT_EQ(r.exitCode, 0) << r.errorOutput.toStdString();
    EXPECT_FALSE(RegistryStore::keyExists(serviceKeyPath(kService)));
    EXPECT_FALSE(RegistryStore::keyExists(kEventLogKey));

    // Uninstalling a service that is no longer there fails with exit code 1.
    r = runProgram({QStringLiteral("/uninstall"), QStringLiteral("/silent")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errorOutput.contains(QStringLiteral(
        "Service \"VQ watch service\" failed to uninstall with error: \"System Error.  Code: "
        "1060.\r\nThe specified service does not exist as an installed service\"")))
        << r.errorOutput.toStdString();
}

// A store on a full disk: the install and the uninstall fail with the disk's error and leave the
// store as it was, byte for byte.
TEST_F(ServiceProcessTest, InstallAndUninstallOnAFullDiskFailAndKeepTheStore)
{
    // Built on the sandbox's registry root, and where it cannot be mounted the test is skipped.
    FullDisk disk(sandbox->registryRoot());
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    // A value written beforehand, so the store has content that must come through unchanged.
    RegistryStore::writeValue(QStringLiteral("SOFTWARE\\Korvale\\VQservice"),
                              QStringLiteral("config"),
                              RegValue::string(QStringLiteral("/etc/vq.xml")));
    const auto failsOnAFullDisk = [&](const QString &run, const QString &verb) {
        SCOPED_TRACE(run.toStdString());
        // The store's bytes before the disk is filled, compared after the failed run.
        const QByteArray before = fileBytes(RegistryStore::filePath());
        disk.fill();
        const RunResult r = runProgram({run, QStringLiteral("/silent")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.errorOutput.contains(
            QStringLiteral("Service \"VQ watch service\" failed to %1 with error: \"System "
                           "Error.  Code: 112.\r\nThere is not enough space on the disk\"")
                .arg(verb)))
            << r.errorOutput.toStdString();
        EXPECT_EQ(fileBytes(RegistryStore::filePath()), before);
        // Frees a megabyte so that the next step can write again.
        disk.release(1024 * 1024);
    };
    failsOnAFullDisk(QStringLiteral("/install"), QStringLiteral("install"));
    // The failed install left no service key behind.
    EXPECT_FALSE(RegistryStore::keyExists(serviceKeyPath(kService)));
    // With space freed, the install succeeds, so the uninstall has something to fail on.
    install();
    failsOnAFullDisk(QStringLiteral("/uninstall"), QStringLiteral("uninstall"));
    EXPECT_TRUE(RegistryStore::keyExists(serviceKeyPath(kService)));
}

// A store edited by hand in another encoding, with a value that goes on over a blank line, stays
// readable through an install and an uninstall, its line kept byte for byte.
TEST_F(ServiceProcessTest, AStoreWithALineInAnotherEncodingSurvivesInstallAndUninstall)
{
    const QString key = QStringLiteral("SOFTWARE\\Korvale\\VQservice");
    // The value name contains a single byte that is not ASCII, and the trailing backslash carries
    // the hex value on to the next line, which is blank.
    const QByteArray odd = "\"Pozn\xe1mka\"=hex:41,42,\\\r\n";
    {
        QFile store(RegistryStore::filePath());
        ASSERT_TRUE(store.open(QIODevice::WriteOnly));
        // Written directly as raw bytes with CRLF line ends, without going through RegistryStore.
        store.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\r\n" +
                    odd + "\r\n\"Other\"=dword:00000001\r\n");
    }
    // Checks the raw bytes of the line, and that both values still read, with the continued hex
    // value as the two bytes "AB".
    const auto storeIsWhole = [&] {
        EXPECT_TRUE(fileBytes(RegistryStore::filePath()).contains(odd + "\r\n"));
        EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("Pozn\u00e1mka"))->binary, "AB");
        EXPECT_EQ(RegistryStore::readValue(key, QStringLiteral("Other"))->dword, 1u);
    };
    install();
    storeIsWhole();
    EXPECT_TRUE(RegistryStore::readValue(serviceKeyPath(kService), QStringLiteral("ImagePath")));

    const RunResult r = runProgram({QStringLiteral("/uninstall"), QStringLiteral("/silent")});
    EXPECT_EQ(r.exitCode, 0) << r.errorOutput.toStdString();
    storeIsWhole();
    EXPECT_FALSE(RegistryStore::keyExists(serviceKeyPath(kService)));
}

TEST_F(ServiceProcessTest, DebugSwitchWinsOverInstall)
{
    useConfig(kEmptyConfig);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window be created without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(servicePath(), {QStringLiteral("/debug"), QStringLiteral("/install")});
    ASSERT_TRUE(p.waitForStarted());
    // The window runs until closed; meanwhile nothing is installed or logged under the service.
    EXPECT_FALSE(p.waitForFinished(1500));
    EXPECT_FALSE(RegistryStore::keyExists(serviceKeyPath(kService)));
    EXPECT_TRUE(entriesOf(kService).isEmpty());
    // Killed, because the window would otherwise keep running.
    p.kill();
    p.waitForFinished(5000);
}

// A signal ends the window mode as a close of its window does: the engine stops, every entry the
// event log held back is written or counted, and the exit code is 0. The signal comes while the
// engine is still being created, as soon as its first port error is in the log.
TEST_F(ServiceProcessTest, SignalsCloseTheDebugWindowAndNothingHeldIsLost)
{
    QByteArray config = "<?xml version=\"1.0\"?><VQSERVICE>";
    for (int i = 0; i < 30; ++i)
        config += "<VQ comport=\"" + QByteArray::number(300 + i) + "\"/>";
    useConfig(config + "</VQSERVICE>");
    // One entry may stand for several errors, so the test adds up represents() instead of counting
    // entries.
    const auto portErrors = [&] {
        qint64 n = 0;
        for (const EventLogEntry &e : sandbox->eventLog()) {
            if (e.text().startsWith(QLatin1String("Error: Invalid port number (COM")))
                n += e.represents();
        }
        return n;
    };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // The log file is removed so that each signal's count starts from zero.
        QFile::remove(sandbox->eventLogFile());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(servicePath(), {QStringLiteral("-debug")});
        ASSERT_TRUE(p.waitForStarted());
        // Kills the process if an assertion returns early, so that no window outlives its round of
        // the loop.
        const auto killAtEnd = qScopeGuard([&] {
            p.kill();
            p.waitForFinished(5000);
        });
        // The signal is sent as soon as the first port error is logged, while the engine is still
        // creating sensors.
        ASSERT_TRUE(waitUntil([&] { return portErrors() > 0; }, 20000));
        ::kill(pid_t(p.processId()), signal);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        // Every one of the 30 port errors is written or counted, none lost to the signal.
        EXPECT_EQ(portErrors(), 30);
    }
}

TEST_F(ServiceProcessTest, StartQueryStopUninstallAndTheirRefusals)
{
    useConfig(kEmptyConfig);
    install();
    open();

    SERVICE_STATUS s;
    ASSERT_TRUE(QueryServiceStatus(m_service, &s));
    // Installed but not yet started.
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ASSERT_TRUE(QueryServiceStatus(m_service, &s));
    // Only stop and shutdown are accepted, and the checkpoint is 0 once the service runs.
    EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
    EXPECT_EQ(s.dwCheckPoint, 0u);

    EXPECT_FALSE(StartService(m_service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(systemErrorText(GetLastError()),
              QStringLiteral("An instance of the service is already running."));

    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    // Pause is not among the accepted controls, so it is refused.
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_PAUSE, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    // The reply may come before the state changes, so both states are allowed, and only a pending
    // stop is checked for its 10-second wait hint.
    EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_RUNNING);
    if (s.dwCurrentState == SERVICE_STOP_PENDING) {
        EXPECT_EQ(s.dwWaitHint, 10000u);
    }
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
    EXPECT_TRUE(waitUntil([&] { return entriesOf(kService).endsWith(QStringLiteral("Destroy")); }));
    // The install's Create and Destroy, followed by this run's Create, Start, Stop and Destroy.
    EXPECT_EQ(entriesOf(kService),
              (QStringList{"Create", "Destroy", "Create", "Start", "Stop", "Destroy"}));
    ASSERT_TRUE(QueryServiceStatus(m_service, &s));
    EXPECT_EQ(s.dwWin32ExitCode, 0u);

    // Stopping a stopped service is refused.
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(SysErrorMessage(GetLastError()), QStringLiteral("The service has not been started"));

    // Started again after a stop, then removed while stopped.
    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
    EXPECT_TRUE(DeleteService(m_service));
    closeHandles();
    // Reopened with connect rights only, and opening the deleted service then fails.
    m_manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    EXPECT_EQ(OpenService(m_manager, kService, SERVICE_QUERY_STATUS), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceProcessTest, KilledServiceReadsStoppedAndStartsAgain)
{
    useConfig(kEmptyConfig);
    install();
    open();
    ASSERT_TRUE(StartService(m_service));
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    const qint64 pid = servicePid();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    // The manager notices the process has died and reports it stopped, with ERROR_PROCESS_ABORTED
    // instead of 0.
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
    SERVICE_STATUS s;
    ASSERT_TRUE(QueryServiceStatus(m_service, &s));
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    EXPECT_TRUE(waitForState(SERVICE_RUNNING));
    // The restart runs in a new process.
    EXPECT_NE(servicePid(), pid);
}

// SIGINT is taken as SIGTERM is: the system's request to end the service.
TEST_F(ServiceProcessTest, TerminationSignalsAreTheShutdownControl)
{
    useConfig(kEmptyConfig);
    install();
    open();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // The entry count before this round, so that mid(before) returns only this round's
        // entries.
        const qsizetype before = entriesOf(kService).size();
        ASSERT_TRUE(StartService(m_service)) << GetLastError();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        ::kill(pid_t(servicePid()), signal);
        ASSERT_TRUE(waitForState(SERVICE_STOPPED));
        EXPECT_TRUE(
            waitUntil([&] { return entriesOf(kService).endsWith(QStringLiteral("Destroy")); }));
        EXPECT_EQ(entriesOf(kService).mid(before),
                  (QStringList{"Create", "Start", "Shutdown", "Destroy"}));
        SERVICE_STATUS s;
        ASSERT_TRUE(QueryServiceStatus(m_service, &s));
        // The exit code is 0, as after a normal stop.
        EXPECT_EQ(s.dwWin32ExitCode, 0u);
    }
}

// Right after the start, a "WAIT" load lies ahead: a termination signal, whether it comes while
// the start is pending or during the pause, ends the service without waiting the pause out.
TEST_F(ServiceProcessTest, TerminationSignalDuringTheStartEndsTheService)
{
    // A 120-second pause, and the test waits at most 20 seconds, so it passes only if the pause is
    // cut short.
    useConfig("<?xml version=\"1.0\"?><VQSERVICE><WAIT wait=\"120\"/></VQSERVICE>");
    install();
    open();
    // SIGTERM follows at once, possibly while the start is still pending.
    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    ::kill(pid_t(servicePid()), SIGTERM);
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, 20000));
    EXPECT_TRUE(waitUntil([&] { return entriesOf(kService).endsWith(QStringLiteral("Destroy")); }));
    EXPECT_TRUE(entriesOf(kService).contains(QStringLiteral("Shutdown")));
    SERVICE_STATUS s;
    ASSERT_TRUE(QueryServiceStatus(m_service, &s));
    EXPECT_EQ(s.dwWin32ExitCode, 0u);
}

namespace
{

// Deleted while it runs: still reachable, and its name cannot be installed again meanwhile.
class DeletedServiceTest : public ServiceProcessTest
{
protected:
    // The uninstall of a running service succeeds, yet the service still answers, its keys stay,
    // and delete, start and a fresh install are all refused.
    void startThenUninstall()
    {
        useConfig(kEmptyConfig);
        install();
        open();
        ASSERT_TRUE(StartService(m_service)) << GetLastError();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        const RunResult r = runProgram({QStringLiteral("/uninstall"), QStringLiteral("/silent")});
        ASSERT_EQ(r.exitCode, 0) << r.errorOutput.toStdString();

        // Handles are reopened after the uninstall, showing the marked service can still be
        // opened.
        closeHandles();
        open();
        EXPECT_EQ(state(), SERVICE_RUNNING);
        SERVICE_STATUS s;
        EXPECT_TRUE(ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &s));
        EXPECT_TRUE(RegistryStore::keyExists(serviceKeyPath(kService)));
        EXPECT_TRUE(RegistryStore::keyExists(kEventLogKey));
        EXPECT_FALSE(DeleteService(m_service));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
        EXPECT_FALSE(StartService(m_service));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

        const RunResult again = runProgram({QStringLiteral("/install"), QStringLiteral("/silent")});
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_TRUE(again.errorOutput.contains(
            QStringLiteral("Code: 1072.\r\nThe specified service has been marked for deletion\"")))
            << again.errorOutput.toStdString();
    }

    bool keysGone() const
    {
        return !RegistryStore::keyExists(serviceKeyPath(kService)) &&
               !RegistryStore::keyExists(kEventLogKey);
    }
};

} // namespace

TEST_F(DeletedServiceTest, StoppedItRemovesItselfAndTheNameIsFreeAgain)
{
    startThenUninstall();
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    // The process removes its keys on its way out: no manager call is needed for it.
    EXPECT_TRUE(waitUntil([&] { return keysGone(); }, 15000));
    EXPECT_EQ(state(), SERVICE_STOPPED);
    EXPECT_TRUE(entriesOf(kService).contains(QStringLiteral("Stop")));
    closeHandles();
    // install() asserts success, showing that the name is free again.
    install();
}

TEST_F(DeletedServiceTest, KilledItIsRemovedByTheNextManagerCall)
{
    startThenUninstall();
    const qint64 pid = servicePid();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    closeHandles();
    m_manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    // SIGKILL cannot be handled, so the process cannot remove its keys, and the test expects a
    // later open by the manager to find the dead, marked service and remove it.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The scoped handle closes anything the open returns, on every round of the wait.
            const ScopedScHandle h(OpenService(m_manager, kService, SERVICE_QUERY_STATUS));
            return !h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        },
        15000));
    EXPECT_TRUE(keysGone());
    closeHandles();
    install();
}

// A stop during a "WAIT" pause ends it and the pauses after it; the rest of the load still runs
// (the sensor element after the pause is read), then the stop is carried out. A pause too long
// to count in milliseconds is no different.
TEST_F(ServiceProcessTest, StopDuringAWaitEndsThePausesAndIsCarriedOutAfterTheLoad)
{
    install();
    open();
    // The configuration is rewritten for each round, and the test expects the installed service to
    // read it again at each start.
    for (const char *wait : {"120", "1e300"}) {
        SCOPED_TRACE(wait);
        // A pause, then a sensor without a port, then a second pause.
        useConfig(QByteArray("<?xml version=\"1.0\"?><VQSERVICE><WAIT wait=\"") + wait +
                  "\"/><VQ caption=\"after\"/><WAIT wait=\"120\"/></VQSERVICE>");
        const size_t before = sandbox->eventLog().size();
        ASSERT_TRUE(StartService(m_service)) << GetLastError();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        // The stop arrives 300 ms into the first pause.
        QThread::msleep(300);
        SERVICE_STATUS s;
        ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
        EXPECT_EQ(s.dwWaitHint, 10000u);
        ASSERT_TRUE(waitForState(SERVICE_STOPPED));

        const std::vector<EventLogEntry> log = sandbox->eventLog();
        QStringList entries;
        for (size_t i = before; i < log.size(); ++i)
            entries << log[i].text().section(u'\r', 0, 0);
        const qsizetype sensorFailed =
            entries.indexOf(QStringLiteral("Cannot create VQ subservice!"));
        EXPECT_NE(sensorFailed, -1) << entries.join(u'|').toStdString();
        // The sensor after the pause failed to be created before Stop was logged, so the load went
        // on after the stop was asked for.
        EXPECT_GT(entries.indexOf(QStringLiteral("Stop")), sensorFailed);
    }
}

// Thirty sensors on ports that do not exist, stopped right after the start: the "Stop" entry
// is written whatever the engine's errors held back, and each port error is written or counted
// by the time the service reads as stopped.
TEST_F(ServiceProcessTest, StoppedAtOnceItsEntriesAndEveryPortErrorAreInTheLog)
{
    QByteArray config = "<?xml version=\"1.0\"?><VQSERVICE>";
    for (int i = 0; i < 30; ++i)
        config += "<VQ comport=\"" + QByteArray::number(300 + i) + "\"/>";
    useConfig(config + "</VQSERVICE>");
    install();
    open();
    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
    EXPECT_TRUE(waitUntil([&] { return entriesOf(kService).endsWith(QStringLiteral("Destroy")); }));

    qint64 portErrors = 0;
    QStringList own;
    for (const EventLogEntry &e : sandbox->eventLog()) {
        // Port errors are matched on the first insertion string, and they must be logged under the
        // service name.
        if (e.strings.value(0).startsWith(QLatin1String("Error: Invalid port number (COM"))) {
            EXPECT_EQ(e.source, kService);
            portErrors += e.represents();
        } else if (e.source == kService) {
            own << e.text();
        }
    }
    EXPECT_EQ(portErrors, 30);
    // The service's own entries are exactly the install's pair and this run's four.
    EXPECT_EQ(own, (QStringList{"Create", "Destroy", "Create", "Start", "Stop", "Destroy"}));
}

// Starts the service on a configuration that cannot be loaded: the service stops with the
// failure's report, and returns its text.
class FailedLoadTest : public ServiceProcessTest
{
protected:
    // Returns the text of the first "Service failed" entry, or, when there is none, the service's
    // entries joined by "|" so that the assertion shows what was logged.
    QString failureOnStart(const QByteArray &config)
    {
        useConfig(config);
        install();
        open();
        EXPECT_TRUE(StartService(m_service));
        EXPECT_TRUE(waitForState(SERVICE_STOPPED));
        EXPECT_TRUE(
            waitUntil([&] { return entriesOf(kService).endsWith(QStringLiteral("Destroy")); }));
        const QStringList entries = entriesOf(kService);
        // A load failure stops the service without a Stop entry.
        EXPECT_FALSE(entries.contains(QStringLiteral("Stop")));
        for (const EventLogEntry &e : sandbox->eventLog()) {
            if (e.text().startsWith(QStringLiteral("Service failed"))) {
                EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
                return e.text();
            }
        }
        return entries.join(u'|');
    }
};

TEST_F(FailedLoadTest, ConfigurationThatIsNotWellFormedStopsTheService)
{
    const QString failure =
        failureOnStart("<?xml version=\"1.0\"?><VQSERVICE><VQ comport=\"1\"></VQSERVICE>");
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Service failed on execute: ")))
        << failure.toStdString();
}

// A caption that refers to a 100 kB entity 2,000 times would cost its expansion at every read.
TEST_F(FailedLoadTest, ConfigurationThatExpandsBeyondTheBoundStopsTheService)
{
    QByteArray config = "<?xml version=\"1.0\"?>\n<!DOCTYPE VQSERVICE [<!ENTITY e \"" +
                        QByteArray(100 * 1024, 'x') +
                        "\">]>\n<VQSERVICE>\n<VQ comport=\"1\" caption=\"";
    for (int i = 0; i < 2000; ++i)
        config += "&e;";
    config += "\"/></VQSERVICE>";
    EXPECT_EQ(failureOnStart(config),
              QStringLiteral("Service failed on execute: Entity expansion exceeds 1048576 bytes at "
                             "reference &e; (line 4)"));
}

// A threshold written with a decimal comma under the C locale, whose separator is the point:
// the first line that is evaluated leaves an error entry under the service name with the
// sensor's caption and the reason, and the service runs on.
TEST_F(ServiceProcessTest, ThresholdThatDoesNotConvertIsAnErrorEntry)
{
    const QByteArray locale = qgetenv("LC_ALL");
    qputenv("LC_ALL", "C"); // the service started takes it along
    // Restores the old LC_ALL, or unsets it when it was not set at all.
    const auto restore = qScopeGuard([&] {
        if (locale.isNull())
            qunsetenv("LC_ALL");
        else
            qputenv("LC_ALL", locale);
    });
    // Serves port 5 through the sandbox's device directory, and the service reads the lines
    // written to it.
    PtySensor pty(sandbox->dosDevices(), 5);
    useConfig("<?xml version=\"1.0\"?><VQSERVICE><VQ comport=\"5\" caption=\"Hall\">"
              "<CONDITION><min value=\"28,5\"/></CONDITION></VQ></VQSERVICE>");
    install();
    open();
    ASSERT_TRUE(StartService(m_service));
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));

    const QString entry =
        QStringLiteral("Error: [Hall] '28,5' is not a valid floating point value");
    auto reported = [&] { return entriesOf(kService).contains(entry); };
    // Lines until the port is open and one of them is evaluated.
    for (int i = 0; i < 40 && !reported(); ++i) {
        // A valid reading, so only the threshold fails to convert; at up to 40 lines with a 500 ms
        // wait each, this tries for about 20 seconds.
        pty.writeLine("+20.0C");
        waitUntil(reported, 500);
    }
    EXPECT_TRUE(reported()) << entriesOf(kService).join(u'|').toStdString();
    for (const EventLogEntry &e : sandbox->eventLog()) {
        if (e.text() == entry) {
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
        }
    }
    // The conversion error does not stop the service.
    EXPECT_EQ(state(), SERVICE_RUNNING);
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(waitForState(SERVICE_STOPPED));
}

TEST_F(ServiceProcessTest, ProgramNotStartedByTheManagerCannotConnect)
{
    useConfig(kEmptyConfig);
    install();
    // Run directly, and with a copied start environment but not as the started process.
    for (const QByteArray &ticket : {QByteArray(), QByteArray("0123456789abcdef")}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!ticket.isEmpty()) {
            // The variables are set as the manager would set them, but this process is not the one
            // the manager started.
            env.insert(QStringLiteral("VQ_SCM_SERVICE"), kService);
            env.insert(QStringLiteral("VQ_SCM_TICKET"), QString::fromLatin1(ticket));
        }
        p.setProcessEnvironment(env);
        p.start(servicePath(), {});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 1);
    }
    int reports = 0;
    for (const EventLogEntry &e : sandbox->eventLog()) {
        // These reports are logged under the program's own name and not under the service name.
        if (e.source != QStringLiteral("VQservice"))
            continue;
        EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(e.text(), QStringLiteral(
                                "The service process could not connect to the service controller"));
        ++reports;
    }
    // One report for each of the two runs.
    EXPECT_EQ(reports, 2);
    EXPECT_FALSE(entriesOf(kService).contains(QStringLiteral("Start")));
}

// Control connections that never send their code hold up no other: the stop is served at once.
TEST_F(ServiceProcessTest, SilentControlClientsDelayNoStop)
{
    useConfig(kEmptyConfig);
    install();
    open();
    ASSERT_TRUE(StartService(m_service)) << GetLastError();
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray socketPath =
        QFile::encodeName(sandbox->runDir() + QStringLiteral("/zavud.ctl"));
    // sun_path must hold the path and its closing zero, and addr starts zeroed, so the copy needs
    // no terminator of its own.
    ASSERT_LT(size_t(socketPath.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));
    std::vector<int> silent;
    for (int i = 0; i < 24; ++i) {
        // Non-blocking, so a connect to a full backlog fails at once instead of hanging the test.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            silent.push_back(fd);
        else
            ::close(fd); // a full backlog: enough are waiting already
        QThread::msleep(20);
    }
    // At least 9 clients stay connected without ever sending anything.
    EXPECT_GE(silent.size(), 9u);

    QElapsedTimer clock;
    clock.start();
    SERVICE_STATUS s;
    // The call must return within 10 seconds however many silent clients are waiting.
    EXPECT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    // Served one after another, each silent client held the next one up for seconds.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(waitForState(SERVICE_STOPPED));
    for (const int fd : silent)
        ::close(fd);
}

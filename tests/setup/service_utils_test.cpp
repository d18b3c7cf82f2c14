// The setup tool's service-manager routines against the real VQservice and against fake services
// that misbehave, and its registry writer against the sandboxed registry.
#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "setup/service_utils.h"
#include "support/utils.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <tuple>

using namespace vq;
using namespace vq::test;

namespace
{

// The key and value the writer tests use; the first of those tests expects the sandboxed registry
// to start without this key.
const QString kKey = QStringLiteral("SOFTWARE\\Korvale\\VQservice");
const QString kValue = QStringLiteral("config");

using ServiceUtilsTest = SetupTest;

// Runs call and returns the message of the vq::OSError it raises.
template <typename F> QString osErrorOf(F call, int *code = nullptr)
{
    try {
        call();
    } catch (const OSError &e) {
        // The code is written only when an error is caught, so a variable reused across calls
        // keeps the previous code if a later call raises nothing.
        if (code)
            *code = e.code();
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(ServiceStateText, NamesEveryStateInCzechAndAnythingElseChyba)
{
    // States 1 to 7 each have their own text, while values below, above and at INT_MIN all fall to
    // Chyba. Later tests compare GetServiceState with these numbers, e.g. 4 (Spuštěno) after a
    // start and 1 (Zastaveno) after a stop.
    const std::pair<int, const char *> cases[] = {
        {1, "Zastaveno"},
        {2, "Probíhá spouštění"},
        {3, "Probíhá zastavování"},
        {4, "Spuštěno"},
        {5, "Probíha odpozastavení"},
        {6, "Probíhá pozastavovaní"},
        {7, "Pozastaveno"},
        {-1, "Chyba"},
        {0, "Chyba"},
        {8, "Chyba"},
        {INT_MIN, "Chyba"},
    };
    for (const auto &[state, text] : cases)
        EXPECT_EQ(ServiceStateText(state), QString::fromUtf8(text)) << state;
}

TEST_F(ServiceUtilsTest, StateOfAServiceThatIsNotInstalledOrOnAnotherMachineIsMinusOne)
{
    // Before installation the service is unknown, so the state is -1 rather than the stopped state
    // 1.
    EXPECT_EQ(GetServiceState({}, kServiceName), -1);
    installRealService();
    EXPECT_EQ(GetServiceState({}, kServiceName), 1);
    EXPECT_EQ(GetServiceState(QStringLiteral("\\\\no-such-host"), kServiceName), -1);
    EXPECT_EQ(GetServiceState({}, QStringLiteral("NoSuchService")), -1);
}

TEST_F(ServiceUtilsTest, RealServiceStartsStopsAndRefusesASecondStartOrStop)
{
    // Writes an empty VQSERVICE document and points the registry's configuration value at it
    // before the service is installed and started.
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    installRealService();

    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(StartServiceAndWait({}, kServiceName));
    EXPECT_EQ(GetServiceState({}, kServiceName), 4);

    int code = 0;
    // A second start raises instead of returning false; the message is the system text with code
    // 1056 in front of it, the two lines split by CRLF.
    const QString started = osErrorOf([] { StartServiceAndWait({}, kServiceName); }, &code);
    EXPECT_EQ(code, 1056);
    EXPECT_EQ(started, QStringLiteral("System Error.  Code: 1056.\r\n"
                                      "An instance of the service is already running"));

    EXPECT_TRUE(StopServiceAndWait({}, kServiceName));
    EXPECT_EQ(GetServiceState({}, kServiceName), 1);

    const QString stopped = osErrorOf([] { StopServiceAndWait({}, kServiceName); }, &code);
    EXPECT_EQ(code, 1062);
    EXPECT_EQ(stopped,
              QStringLiteral("System Error.  Code: 1062.\r\nThe service has not been started"));
    // The start, the refused start, the stop and the refused stop together must finish within 20
    // s.
    EXPECT_LT(timer.elapsed(), 20000);
}

TEST_F(ServiceUtilsTest, WaitsRaiseWhenTheServiceIsNotInstalledOrTheManagerIsOutOfReach)
{
    int code = 0;
    // With nothing installed both waits raise 1060; pointed at another host, the start raises
    // 1722.
    osErrorOf([] { StartServiceAndWait({}, kServiceName); }, &code);
    EXPECT_EQ(code, 1060);
    osErrorOf([] { StopServiceAndWait({}, kServiceName); }, &code);
    EXPECT_EQ(code, 1060);
    osErrorOf([] { StartServiceAndWait(QStringLiteral("other-host"), kServiceName); }, &code);
    EXPECT_EQ(code, 1722);
}

// Each fake ends its start in a way that must end the wait with false, well before the fake
// itself gives up after 20 s.
TEST_F(ServiceUtilsTest, StartWaitEndsFalseWhenTheServiceFailsDuringStartUp)
{
    // Each mode is installed, started and deleted under the same name in turn, so the deletion at
    // the end of a pass must succeed before the next install.
    const char *modes[] = {"fallback", "dropback", "stuck"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        const QString name = kFakeName;
        ASSERT_TRUE(installFakeService(name, QLatin1String(mode)));
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(StartServiceAndWait({}, name));
        // The fakes report wait hints of 300 ms or 60 s, yet the wait must still end in under 5 s.
        EXPECT_LT(timer.elapsed(), 5000);
        // stuck and dropback stay alive for up to their 20 s lifetime, so a live process is killed
        // to let the state reach stopped before the deletion.
        if (const qint64 pid = servicePid(sandbox->runDir(), name); pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        // A service still running when deleted is only marked, and the next install would fail.
        ASSERT_TRUE(waitUntil([&] { return GetServiceState({}, name) == SERVICE_STOPPED; }));
        const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
        const ScopedScHandle service(OpenService(manager.get(), name, SERVICE_ALL_ACCESS));
        ASSERT_TRUE(DeleteService(service.get()));
    }
}

// The command-line control tool, on the same misbehaving service, with a short and a very long
// wait; a wait that is no number of seconds it can hold is refused before anything starts.
TEST_F(ServiceUtilsTest, ControlToolReportsAServiceThatStopsDuringItsStart)
{
    const QString vqsc = QStringLiteral(VQ_BINARY_DIR "/tools/vqsc");
    ASSERT_TRUE(QFileInfo(vqsc).isExecutable()) << "build the vqsc target first";
    ASSERT_TRUE(installFakeService(kFakeName, QStringLiteral("fallback")));
    // Runs the tool's start with the given --wait and returns its exit code, stdout and stderr;
    // the process gets 20 s to finish.
    const auto start = [&](const QString &wait) {
        QProcess p;
        p.start(vqsc, {QStringLiteral("start"), kFakeName, QStringLiteral("--wait"), wait});
        EXPECT_TRUE(p.waitForFinished(20000));
        return std::tuple(p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
                          QString::fromLocal8Bit(p.readAllStandardError()));
    };
    // Both a short wait and one of 300000000 s are accepted. The fallback service stops itself
    // after 300 ms, so either run ends with exit code 1 and error 1062 rather than waiting out its
    // time.
    for (const char *wait : {"10", "300000000"}) {
        SCOPED_TRACE(wait);
        const auto [code, out, err] = start(QString::fromLatin1(wait));
        EXPECT_EQ(code, 1) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("FAILED 1062:"))) << err.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("STOPPED")));
        ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kFakeName) == SERVICE_STOPPED; }));
    }
    // Text, a negative number, 4294967296 (2^32) and a value past 64 bits are all refused with
    // exit code 2, and the service is never started.
    for (const char *wait : {"abc", "-1", "4294967296", "99999999999999999999"}) {
        SCOPED_TRACE(wait);
        const auto [code, out, err] = start(QString::fromLatin1(wait));
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(err.contains(QStringLiteral("--wait takes whole seconds")))
            << err.toStdString();
        EXPECT_EQ(GetServiceState({}, kFakeName), SERVICE_STOPPED);
    }
}

// What the machine's start runs: automatic services start, a demand-start one stays stopped.
TEST_F(ServiceUtilsTest, ControlToolBootStartsTheAutomaticServicesOnly)
{
    const QString vqsc = QStringLiteral(VQ_BINARY_DIR "/tools/vqsc");
    ASSERT_TRUE(QFileInfo(vqsc).isExecutable()) << "build the vqsc target first";
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    installRealService();
    // installFakeService makes the fake demand-start, so boot must leave it stopped; in nostop
    // mode a start would leave it running, which the final check would catch.
    ASSERT_TRUE(installFakeService(kFakeName, QStringLiteral("nostop")));

    const auto boot = [&vqsc] {
        QProcess p;
        p.start(vqsc, {QStringLiteral("boot")});
        EXPECT_TRUE(p.waitForFinished(40000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    };
    EXPECT_EQ(boot(), QStringLiteral("ZAvud: started\n"));
    EXPECT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == 4; }, 15000));
    // Once ZAvud runs (4), a second boot reports it as RUNNING and leaves it alone.
    EXPECT_EQ(boot(), QStringLiteral("ZAvud: RUNNING, left as it is\n"));
    EXPECT_EQ(GetServiceState({}, kFakeName), 1);
}

// The stop ends the "WAIT" pause at once: the wait returns long before the pause would have
// ended.
TEST_F(ServiceUtilsTest, StopDuringAWaitLoadReturnsTrueOnceTheServiceHasStopped)
{
    // The WAIT element makes the loaded configuration pause; the stop below must end that pause
    // rather than wait for it.
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE><WAIT wait=\"120\"/></VQSERVICE>");
    installRealService();
    startThroughLayer(kServiceName);
    ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == 4; }, 15000));
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(StopServiceAndWait({}, kServiceName));
    EXPECT_EQ(GetServiceState({}, kServiceName), 1);
    EXPECT_LT(timer.elapsed(), 60000);
}

TEST_F(ServiceUtilsTest, StopWaitEndsFalseWhenTheServiceStaysStopPending)
{
    ASSERT_TRUE(installFakeService(kFakeName, QStringLiteral("nostop")));
    startThroughLayer(kFakeName);
    ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kFakeName) == 4; }));
    QElapsedTimer timer;
    timer.start();
    // After the stop request nostop stays in state 3, so the wait must give up and return false
    // within 5 s while the state is still 3.
    EXPECT_FALSE(StopServiceAndWait({}, kFakeName));
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(GetServiceState({}, kFakeName), 3);
}

TEST_F(ServiceUtilsTest, RegWriteStringWritesReplacesAndReadsBack)
{
    EXPECT_FALSE(RegistryStore::keyExists(kKey));
    // An empty string is stored as a string value (Sz) holding empty text, not skipped.
    EXPECT_TRUE(RegWriteString(kKey, kValue, QString()));
    const auto empty = RegistryStore::readValue(kKey, kValue);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, RegType::Sz);
    EXPECT_EQ(empty->text, QString());

    const QString path = QStringLiteral("/srv/vq watch/konfigurace čidel.xml");
    EXPECT_TRUE(RegWriteString(kKey, kValue, path));
    EXPECT_EQ(RegReadString(kKey, kValue), path);
    EXPECT_TRUE(RegWriteString(kKey, kValue, QStringLiteral("/etc/vq.xml")));
    EXPECT_EQ(RegReadString(kKey, kValue), QStringLiteral("/etc/vq.xml"));

    // A NUL cuts the text read back, so the read-back differs.
    EXPECT_FALSE(RegWriteString(kKey, kValue, QStringLiteral("a") + QChar(0) + u'b'));
}

TEST_F(ServiceUtilsTest, RegWriteStringRaisesWhenTheKeyCannotBeCreated)
{
    // A registry root below a plain file cannot be created, whoever runs the test.
    const QString blocker = sandbox->filePath(QStringLiteral("plain-file"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Points the registry root below that file; the write must then raise RegistryError naming the
    // full key.
    qputenv("VQ_REGISTRY_ROOT", QFile::encodeName(blocker + QStringLiteral("/registry")));
    try {
        RegWriteString(kKey, kValue, QStringLiteral("/etc/vq.xml"));
        FAIL() << "no error";
    } catch (const RegistryError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed to create key SOFTWARE\\Korvale\\VQservice"));
    }
}

int main(int argc, char **argv)
{
    // The same executable serves as a fake service, as the scaled real service or as the test
    // runner, chosen by its arguments.
    return runSetupTests(argc, argv);
}

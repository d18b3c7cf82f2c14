// Only root controls the service, whoever starts it and whatever races it: modes under any
// umask, a user who may only read holds nothing up and stops nothing, a start and a deletion
// never leave a service without its key, and a boot that fails for one service keeps the others.
#include "platform/registry_store.h"
#include "platform/service_shared.h"
#include "setup/service_utils.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <fcntl.h>
#include <future>
#include <latch>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

struct CommandRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// A command that does not end within timeoutMs is killed and reported unfinished.
CommandRun runCommand(const QString &program, const QStringList &args, int timeoutMs = 20000)
{
    QProcess p;
    p.start(program, args);
    CommandRun r;
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitCode();
    r.output = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
    return r;
}

CommandRun vqsc(const QStringList &args)
{
    return runCommand(QStringLiteral(VQ_BINARY_DIR "/tools/vqsc"), args);
}

class ServiceAccessTest : public SetupTest
{
protected:
    QString runFile(const char *suffix) const
    {
        return sandbox->runDir() + u'/' + kServiceName.toLower() + QLatin1String(suffix);
    }
    QString registryLock() const { return RegistryStore::filePath() + QStringLiteral(".lock"); }

    // The exit statuses of "vqsc boot" that leave the boot unit active.
    static QStringList bootUnitSuccessStatuses()
    {
        QFile unit(QStringLiteral(VQ_SOURCE_DIR "/dist/systemd/vqwatch-boot.service"));
        EXPECT_TRUE(unit.open(QIODevice::ReadOnly));
        QStringList statuses{QStringLiteral("0")};
        for (const QString &line : QString::fromUtf8(unit.readAll()).split(u'\n')) {
            if (line.startsWith(QLatin1String("ExecStart=-")) &&
                line.contains(QLatin1String(" boot")))
                return {QStringLiteral("any")};
            if (line.startsWith(QLatin1String("SuccessExitStatus=")))
                statuses += line.mid(18).split(u' ', Qt::SkipEmptyParts);
        }
        return statuses;
    }

    // The real service on an empty configuration, started under umask 000 from a run dir the
    // start makes.
    void startUnderUmaskZero()
    {
        installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
        installRealService();
        const ScopedUmask umask(0);
        ASSERT_TRUE(QDir(sandbox->runDir()).removeRecursively());
        startThroughLayer(kServiceName);
        ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == 4; }, 15000));
    }

    // Lets another user reach the sandbox, as it reaches /run and /var/lib.
    void openSandboxToOthers() { ::chmod(QFile::encodeName(sandbox->path()).constData(), 0755); }
};

} // namespace

TEST_F(ServiceAccessTest, StartUnderUmaskZeroGivesEveryFileItsOwnMode)
{
    startUnderUmaskZero();
    EXPECT_EQ(fileMode(sandbox->runDir()), 0755);
    EXPECT_EQ(fileType(runFile(".ctl")), mode_t(S_IFSOCK));
    EXPECT_EQ(fileMode(runFile(".ctl")), 0600);
    EXPECT_EQ(fileMode(runFile(".status")), 0644);
    EXPECT_EQ(fileMode(runFile(".lock")), 0600);
    EXPECT_EQ(fileMode(registryLock()), 0600);
    EXPECT_FALSE(QFile::exists(runFile(".ticket")));
}

TEST_F(ServiceAccessTest, UnprivilegedUserCannotStopTheService)
{
    QString reason;
    const auto user = unprivilegedUser(&reason);
    if (!user)
        GTEST_SKIP() << reason.toStdString();
    startUnderUmaskZero();
    openSandboxToOthers();

    sockaddr_un addr;
    ASSERT_TRUE(scm::fillSocketAddress(runFile(".ctl"), addr));
    const pid_t child = forkAs(*user);
    if (child == 0) {
        // The four bytes of a stop, as any program could send them.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(0);
        const quint32 stop = SERVICE_CONTROL_STOP;
        (void)!::write(fd, &stop, sizeof stop);
        char reply[32];
        (void)!::read(fd, reply, sizeof reply);
        ::_exit(1);
    }
    EXPECT_EQ(waitForChild(child, 10000), 0) << "another user reached the control socket";
    spin(500);
    EXPECT_EQ(GetServiceState({}, kServiceName), 4);
}

// The user holds every file of the run dir and the registry dir it can open, with flock() and
// fcntl() locks; every control the administrator has still ends in time.
TEST_F(ServiceAccessTest, UnprivilegedLockHolderHoldsUpNothing)
{
    QString reason;
    const auto user = unprivilegedUser(&reason);
    if (!user)
        GTEST_SKIP() << reason.toStdString();
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    installRealService();
    ASSERT_TRUE(StartServiceAndWait({}, kServiceName));
    ASSERT_TRUE(StopServiceAndWait({}, kServiceName));
    openSandboxToOthers();

    std::vector<QByteArray> paths;
    for (const QString &dir : {sandbox->runDir(), sandbox->registryRoot()})
        for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden))
            paths.push_back(QFile::encodeName(dir + u'/' + name));
    ASSERT_TRUE(QFile::exists(runFile(".lock")));
    ASSERT_TRUE(QFile::exists(registryLock()));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = forkAs(*user);
    if (holder == 0) {
        for (const QByteArray &path : paths) {
            int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK);
            const bool writable = fd >= 0;
            if (fd < 0)
                fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
            if (fd < 0)
                continue;
            ::flock(fd, LOCK_EX | LOCK_NB);
            struct flock lock = {};
            lock.l_type = writable ? F_WRLCK : F_RDLCK;
            ::fcntl(fd, F_OFD_SETLK, &lock);
        }
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    struct Killer {
        pid_t pid;
        ~Killer()
        {
            ::kill(pid, SIGKILL);
            waitForChild(pid, 5000);
        }
    } killer{holder};

    CommandRun r = vqsc({QStringLiteral("start"), kServiceName, QStringLiteral("--wait"), "15"});
    ASSERT_TRUE(r.finished) << "vqsc start waited for the other user's lock";
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    r = vqsc({QStringLiteral("stop"), kServiceName, QStringLiteral("--wait"), "15"});
    EXPECT_TRUE(r.finished && r.exitCode == 0) << r.output.toStdString();
    r = vqsc({QStringLiteral("boot")});
    ASSERT_TRUE(r.finished) << "vqsc boot waited for the other user's lock";
    EXPECT_EQ(r.output, QStringLiteral("ZAvud: started\n"));

    // The setup tool's configuration write, then an uninstall of the running service.
    auto write = std::async(std::launch::async, [] {
        return RegWriteString(QStringLiteral("SOFTWARE\\Korvale\\VQservice"),
                              QStringLiteral("config"), QStringLiteral("/etc/vq.xml"));
    });
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the configuration write waited for the other user's lock";
    EXPECT_TRUE(write.get());
    r = runCommand(realServiceProgram(), {QStringLiteral("/uninstall"), QStringLiteral("/silent")});
    ASSERT_TRUE(r.finished) << "the uninstall waited for the other user's lock";
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(StopServiceAndWait({}, kServiceName));
    EXPECT_TRUE(waitUntil([] { return GetServiceState({}, kServiceName) == -1; }));
}

// Each round races a start against a deletion of a freshly installed service: either the
// service started and is then marked for deletion (its key stays until it stops), or it was
// deleted and does not start. Never a running process whose key is gone.
TEST_F(ServiceAccessTest, StartAndDeletionRacedNeverLeaveAServiceWithoutItsKey)
{
    constexpr int kRounds = 300;
    QElapsedTimer clock;
    clock.start();
    int rounds = 0, started = 0, orphans = 0;
    for (; rounds < kRounds && clock.elapsed() < 90000; ++rounds) {
        ASSERT_TRUE(installFakeService(kFakeName, QStringLiteral("nostop")));
        const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
        const ScopedScHandle service(OpenService(manager.get(), kFakeName, SERVICE_ALL_ACCESS));
        ASSERT_TRUE(service);
        std::latch go(2);
        bool startOk = false, deleteOk = false;
        quint32 deleteError = 0;
        std::thread starter([&] {
            go.arrive_and_wait();
            startOk = StartService(service.get());
        });
        std::thread deleter([&] {
            go.arrive_and_wait();
            deleteOk = DeleteService(service.get());
            deleteError = GetLastError();
        });
        starter.join();
        deleter.join();
        EXPECT_TRUE(deleteOk) << "round " << rounds << ": " << deleteError;

        const qint64 pid = servicePid(sandbox->runDir(), kFakeName);
        const bool running = pid > 0 && scm::processAlive(pid, 0);
        const bool hasKey =
            RegistryStore::readValue(serviceKeyPath(kFakeName), QStringLiteral("ImagePath"))
                .has_value();
        started += startOk;
        if (running && !hasKey)
            ++orphans;
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        // The next manager call removes a marked service whose process is gone.
        ASSERT_TRUE(waitUntil([] { return GetServiceState({}, kFakeName) == -1; }, 10000))
            << "round " << rounds;
    }
    std::printf("%d rounds in %lld ms, %d of them started before the deletion\n", rounds,
                clock.elapsed(), started);
    EXPECT_EQ(orphans, 0) << "of " << rounds << " rounds";
    EXPECT_GE(rounds, 50);
}

// The boot unit runs "vqsc boot", which exits 1 when one service failed: systemd must count
// that as success, or it stops the unit and with it the services that did start.
TEST_F(ServiceAccessTest, BootUnitKeepsTheServicesOfABootThatFailsForOne)
{
    installConfig(*sandbox, "<?xml version=\"1.0\"?><VQSERVICE/>");
    installRealService();
    {
        const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
        const ScopedScHandle broken(CreateService(
            manager.get(), QStringLiteral("Broken"), QStringLiteral("Broken"), SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
            sandbox->filePath(QStringLiteral("no-such-program"))));
        ASSERT_TRUE(broken);
    }
    const CommandRun r = vqsc({QStringLiteral("boot")});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.output.contains(QStringLiteral("Broken: StartService FAILED 2:")))
        << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QStringLiteral("ZAvud: started"))) << r.output.toStdString();
    ASSERT_EQ(r.exitCode, 1);
    const QStringList success = bootUnitSuccessStatuses();
    EXPECT_TRUE(success.contains(QStringLiteral("any")) || success.contains(QStringLiteral("1")))
        << "the unit fails when vqsc boot exits " << r.exitCode;
}

// A service database that cannot be read is not one service that failed to start: vqsc boot
// says why, exits with a status of its own, and the boot unit fails.
TEST_F(ServiceAccessTest, BootThatCannotReadTheServiceDatabaseFailsTheUnit)
{
    ASSERT_TRUE(QDir().mkpath(sandbox->registryRoot()));
    QFile store(RegistryStore::filePath());
    ASSERT_TRUE(store.open(QIODevice::WriteOnly));
    store.write("not a registry file\r\n");
    store.close();

    const CommandRun r = vqsc({QStringLiteral("boot")});
    ASSERT_TRUE(r.finished);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 1);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.output.contains(QStringLiteral("EnumServicesStatus FAILED")))
        << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(RegistryStore::filePath())) << r.output.toStdString();
    EXPECT_FALSE(r.output.contains(QStringLiteral("Access is denied"))) << r.output.toStdString();
    EXPECT_EQ(bootUnitSuccessStatuses(), QStringList({"0", "1"}));
}

int main(int argc, char **argv)
{
    return runSetupTests(argc, argv);
}

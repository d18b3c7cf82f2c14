/*
 * Lets the test executable act as a service whose start and stop go wrong in set ways.
 * installFakeService records this executable, with the switch, the service name and a mode, as a
 * demand-start service. When the manager launches it, main calls runFakeServiceIfAsked first,
 * which runs runFake: it connects a dispatcher, reports the mode's sequence of states and, unless
 * it returned early, waits up to 20 s for a stop that wakes it. servicePid reads the pid from the
 * service's status file so that a tear-down can kill a fake still running.
 */
#include "tests/support/fake_service.h"

#include "platform/service_dispatcher.h"
#include "platform/service_shared.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace vq::test
{

namespace
{

constexpr char kSwitch[] = "--vq-fake-service";
constexpr auto kLifetime = std::chrono::seconds(20);

// Builds a status; accepted defaults to 0, so the service then reports that it accepts no control.
SERVICE_STATUS status(quint32 state, quint32 checkPoint, quint32 waitHint, quint32 accepted = 0)
{
    SERVICE_STATUS s;
    s.dwCurrentState = state;
    s.dwCheckPoint = checkPoint;
    s.dwWaitHint = waitHint;
    s.dwControlsAccepted = accepted;
    return s;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "<name>.fds" in the working directory: the descriptors the program was started with, by number,
// one a line. Listed before anything of its own is opened.
void writeDescriptors(const char *name)
{
    QByteArray list;
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *d = dir >= 0 ? ::fdopendir(dir) : nullptr) {
        while (const dirent *e = ::readdir(d)) {
            // Skips . and .. and the descriptor opened to read the listing, so only the inherited
            // ones are written.
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != dir)
                list += QByteArray(e->d_name) + '\n';
        }
        ::closedir(d);
    }
    QFile out(QString::fromLocal8Bit(name) + QStringLiteral(".fds"));
    if (out.open(QIODevice::WriteOnly))
        out.write(list);
}

int runFake(const QString &name, const QString &mode)
{
    // Only in these modes does a stop or shut-down report stopped and wake the wait; the other
    // modes answer a stop with stop pending and ignore shut-down.
    const bool endsOnStop = mode == QLatin1String("slowstart") || mode == QLatin1String("linger") ||
                            mode == QLatin1String("fds");
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    // The handler can be called before connect's result is stored below; until then it sees null
    // and ignores the control.
    std::atomic<ServiceDispatcher *> self{nullptr};
    auto dispatcher = ServiceDispatcher::connect(name, [&](quint32 control) {
        ServiceDispatcher *d = self.load();
        if (!d || (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN))
            return;
        if (!endsOnStop) {
            if (control == SERVICE_CONTROL_STOP)
                d->setStatus(status(SERVICE_STOP_PENDING, 0, 300));
            return;
        }
        d->setStatus(status(SERVICE_STOPPED, 0, 0));
        std::lock_guard lock(mutex);
        stopped = true;
        wake.notify_all();
    });
    // Exit codes: 2 when the dispatcher cannot connect, 3 for an unknown mode.
    if (!dispatcher)
        return 2;
    self = dispatcher.get();
    constexpr quint32 kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

    if (mode == QLatin1String("stuck")) {
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 300));
    } else if (mode == QLatin1String("fallback")) {
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 60000));
        sleepMs(300);
        // fallback drops from start pending to stopped and returns at once, without waiting for a
        // stop.
        dispatcher->setStatus(status(SERVICE_STOPPED, 0, 0));
        return 0;
    } else if (mode == QLatin1String("dropback")) {
        for (quint32 checkPoint : {1u, 2u, 3u}) {
            dispatcher->setStatus(status(SERVICE_START_PENDING, checkPoint, 60000));
            sleepMs(100);
        }
        // After checkpoints 1 to 3 over about 300 ms, the checkpoint goes back to 0 and stays
        // there.
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 60000));
    } else if (mode == QLatin1String("nostop")) {
        dispatcher->setStatus(status(SERVICE_RUNNING, 0, 0, SERVICE_ACCEPT_STOP));
    } else if (mode == QLatin1String("slowstart")) {
        dispatcher->setStatus(status(SERVICE_START_PENDING, 1, 60000));
        sleepMs(5000);
        dispatcher->setStatus(status(SERVICE_RUNNING, 0, 0, kStopAndShutdown));
    } else if (mode == QLatin1String("linger") || mode == QLatin1String("fds")) {
        dispatcher->setStatus(status(SERVICE_RUNNING, 0, 0, kStopAndShutdown));
    } else {
        return 3;
    }
    bool stoppedInTime = false;
    {
        std::unique_lock lock(mutex);
        // True only when a stop set stopped; after 20 s it is false and the fake ends anyway.
        stoppedInTime = wake.wait_for(lock, kLifetime, [&] { return stopped; });
    }
    if (stoppedInTime && mode == QLatin1String("linger"))
        sleepMs(3000);
    return 0;
}

} // namespace

bool runFakeServiceIfAsked(int argc, char **argv, int *exitCode)
{
    if (argc < 4 || std::strcmp(argv[1], kSwitch) != 0)
        return false;
    // Listed before runFake opens anything, so the file shows only the descriptors inherited from
    // the launcher.
    if (std::strcmp(argv[3], "fds") == 0)
        writeDescriptors(argv[2]);
    *exitCode = runFake(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    return true;
}

bool installFakeService(const QString &name, const QString &mode)
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const ScopedScHandle manager(OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return false;
    const QString image =
        u'"' + self + QStringLiteral("\" ") + QLatin1String(kSwitch) + u' ' + name + u' ' + mode;
    const ScopedScHandle service(CreateService(manager.get(), name, name + QStringLiteral(" fake"),
                                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image));
    return bool(service);
}

qint64 servicePid(const QString &runDir, const QString &name)
{
    // The file uses the lower-cased service name, e.g. ZAvud gives zavud.status.
    QFile f(runDir + u'/' + name.toLower() + QStringLiteral(".status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    qint64 pid = 0;
    quint64 startTime = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("pid="))
            pid = line.mid(4).toLongLong();
        else if (line.startsWith("starttime="))
            startTime = line.mid(10).toULongLong();
    }
    // The id of a process that has ended may name another's by now, of another test even.
    return scm::processAlive(pid, startTime) ? pid : 0;
}

} // namespace vq::test

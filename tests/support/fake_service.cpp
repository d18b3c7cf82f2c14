#include "tests/support/fake_service.h"

#include "platform/service_dispatcher.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace vq::test
{

namespace
{

constexpr char kSwitch[] = "--vq-fake-service";
constexpr auto kLifetime = std::chrono::seconds(20);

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

int runFake(const QString &name, const QString &mode)
{
    std::atomic<ServiceDispatcher *> self{nullptr};
    auto dispatcher = ServiceDispatcher::connect(name, [&](quint32 control) {
        if (control == SERVICE_CONTROL_STOP && self.load())
            self.load()->setStatus(status(SERVICE_STOP_PENDING, 0, 300));
    });
    if (!dispatcher)
        return 2;
    self = dispatcher.get();

    if (mode == QLatin1String("stuck")) {
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 300));
    } else if (mode == QLatin1String("fallback")) {
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 60000));
        sleepMs(300);
        dispatcher->setStatus(status(SERVICE_STOPPED, 0, 0));
        return 0;
    } else if (mode == QLatin1String("dropback")) {
        for (quint32 checkPoint : {1u, 2u, 3u}) {
            dispatcher->setStatus(status(SERVICE_START_PENDING, checkPoint, 60000));
            sleepMs(100);
        }
        dispatcher->setStatus(status(SERVICE_START_PENDING, 0, 60000));
    } else if (mode == QLatin1String("nostop")) {
        dispatcher->setStatus(status(SERVICE_RUNNING, 0, 0, SERVICE_ACCEPT_STOP));
    } else {
        return 3;
    }
    std::this_thread::sleep_for(kLifetime);
    return 0;
}

} // namespace

bool runFakeServiceIfAsked(int argc, char **argv, int *exitCode)
{
    if (argc < 4 || std::strcmp(argv[1], kSwitch) != 0)
        return false;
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
    QFile f(runDir + u'/' + name.toLower() + QStringLiteral(".status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("pid="))
            return line.mid(4).toLongLong();
    return 0;
}

} // namespace vq::test

/*
 * Drives the service manager and the registry for the setup tool: reads a service's state, names
 * it in Czech, starts or stops it and waits, and writes a string value with a read-back.
 * FullAccess opens the manager and then the service with full rights, raising on either failure.
 * ProgressWatch decides when a pending service has stalled, reading two process-wide atomic limits
 * that setServiceWaitLimits replaces. Each wait polls every 100 ms and ends on the target state, a
 * failed query or a stall.
 */
#include "setup/service_utils.h"

#include "platform/exceptions.h"
#include "platform/registry_store.h"
#include "platform/service_control.h"
#include "platform/win_error.h"
#include "support/utils.h"

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>

namespace vq
{

namespace
{

constexpr int kPollMs = 100;

// Atomic so the limits can be replaced from one thread while a wait in another reads them; they
// start at the struct's defaults of 2000 and 180000 ms.
std::atomic<int> minNoProgressMs{ServiceWaitLimits{}.minNoProgressMs};
std::atomic<int> maxTotalMs{ServiceWaitLimits{}.maxTotalMs};

SC_HANDLE openOrRaise(SC_HANDLE handle)
{
    if (!handle)
        RaiseLastOSError();
    return handle;
}

// The manager and the service opened with full access; a failure raises the last error.
struct FullAccess {
    ScopedScHandle manager;
    ScopedScHandle service;

    // Members initialise in declaration order, so manager is open before OpenService uses it, and
    // if the service open raises, the already built manager closes its handle.
    FullAccess(const QString &machine, const QString &name)
        : manager(openOrRaise(OpenSCManager(machine, {}, SC_MANAGER_ALL_ACCESS))),
          service(openOrRaise(OpenService(manager.get(), name, SERVICE_ALL_ACCESS)))
    {
    }
};

// Tells a wait when a pending service has stopped making progress: a change of state or
// checkpoint counts as progress and grants it another wait hint.
class ProgressWatch
{
public:
    ProgressWatch() { m_total.start(); }

    bool expired(const SERVICE_STATUS &s)
    {
        // The first call and every change of state or checkpoint restart the no-progress timer, so
        // then only the total limit can end the wait.
        if (!m_sinceProgress.isValid() || s.dwCurrentState != m_state ||
            s.dwCheckPoint != m_checkPoint) {
            m_state = s.dwCurrentState;
            m_checkPoint = s.dwCheckPoint;
            m_sinceProgress.start();
            return m_total.elapsed() > maxTotalMs.load();
        }
        // A wait hint of 500 ms still gets 2000 ms; a hint of 10000 ms gets the full 10000 ms.
        const qint64 allowed = std::max<qint64>(s.dwWaitHint, minNoProgressMs.load());
        return m_sinceProgress.elapsed() > allowed || m_total.elapsed() > maxTotalMs.load();
    }

private:
    QElapsedTimer m_total;
    QElapsedTimer m_sinceProgress;
    quint32 m_state = 0;
    quint32 m_checkPoint = 0;
};

} // namespace

ServiceWaitLimits serviceWaitLimits()
{
    return {minNoProgressMs.load(), maxTotalMs.load()};
}

void setServiceWaitLimits(const ServiceWaitLimits &limits)
{
    minNoProgressMs.store(limits.minNoProgressMs);
    maxTotalMs.store(limits.maxTotalMs);
}

int GetServiceState(const QString &Machine, const QString &Service)
{
    // Each of the three steps reports failure as -1 instead of raising; handles opened so far
    // close on return.
    const ScopedScHandle manager(OpenSCManager(Machine, {}, SC_MANAGER_CONNECT));
    if (!manager)
        return -1;
    const ScopedScHandle service(OpenService(manager.get(), Service, SERVICE_QUERY_STATUS));
    if (!service)
        return -1;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service.get(), &status))
        return -1;
    return int(status.dwCurrentState);
}

QString ServiceStateText(int State)
{
    switch (State) {
    case SERVICE_STOPPED:
        return QStringLiteral("Zastaveno");
    case SERVICE_START_PENDING:
        return QStringLiteral("Probíhá spouštění");
    case SERVICE_STOP_PENDING:
        return QStringLiteral("Probíhá zastavování");
    case SERVICE_RUNNING:
        return QStringLiteral("Spuštěno");
    case SERVICE_CONTINUE_PENDING:
        return QStringLiteral("Probíha odpozastavení");
    case SERVICE_PAUSE_PENDING:
        return QStringLiteral("Probíhá pozastavovaní");
    case SERVICE_PAUSED:
        return QStringLiteral("Pozastaveno");
    default:
        return QStringLiteral("Chyba");
    }
}

bool StartServiceAndWait(const QString &Machine, const QString &Service)
{
    SERVICE_STATUS status;
    status.dwCurrentState = SERVICE_STOPPED; // the wait runs at least once
    FullAccess handles(Machine, Service);
    if (!StartService(handles.service.get()))
        RaiseLastOSError();

    quint32 previousCheckPoint = 0;
    ProgressWatch watch;
    while (status.dwCurrentState != SERVICE_RUNNING) {
        QThread::msleep(kPollMs);
        if (!QueryServiceStatus(handles.service.get(), &status))
            break;
        // A checkpoint that goes backwards ends the wait at once, as does a service that falls
        // back to stopped.
        if (previousCheckPoint > status.dwCheckPoint)
            break;
        previousCheckPoint = status.dwCheckPoint;
        // A service that falls back to stopped, or stops making progress, is not waited for.
        if (status.dwCurrentState == SERVICE_STOPPED || watch.expired(status))
            break;
    }
    return status.dwCurrentState == SERVICE_RUNNING;
}

bool StopServiceAndWait(const QString &Machine, const QString &Service)
{
    SERVICE_STATUS status;
    FullAccess handles(Machine, Service);
    if (!ControlService(handles.service.get(), SERVICE_CONTROL_STOP, &status))
        RaiseLastOSError();

    ProgressWatch watch;
    // The first status comes from the stop control itself, so a reply of already stopped skips the
    // loop without a query.
    while (status.dwCurrentState != SERVICE_STOPPED) {
        if (!QueryServiceStatus(handles.service.get(), &status))
            break;
        QThread::msleep(kPollMs);
        // A stopped status never counts against the watch, so the loop condition ends the wait
        // instead.
        if (status.dwCurrentState != SERVICE_STOPPED && watch.expired(status))
            break;
    }
    return status.dwCurrentState == SERVICE_STOPPED;
}

bool RegWriteString(const QString &Key, const QString &Name, const QString &Value)
{
    // The class library's texts, with the store's reason (a full disk, say) kept for the box.
    try {
        RegistryStore::createKey(Key);
    } catch (const Exception &e) {
        throw RegistryError(QStringLiteral("Failed to create key %1").arg(Key), errorCodeOf(e, 0),
                            e.message());
    }
    try {
        RegistryStore::writeValue(Key, Name, RegValue::string(Value));
    } catch (const Exception &e) {
        throw RegistryError(QStringLiteral("Failed to set data for '%1'").arg(Name),
                            errorCodeOf(e, 0), e.message());
    }
    // Both writes succeeded here; a read-back that differs from Value gives false rather than
    // raising.
    return RegReadString(Key, Name) == Value;
}

} // namespace vq

#pragma once

#include "platform/win_error.h"

#include <QList>
#include <QString>
#include <QStringList>

// The service control manager of this machine, written as the Windows service functions are
// used: the manager's side. The service's side is ServiceDispatcher (service_dispatcher.h).
// Installed services live in the registry store under "SYSTEM\CurrentControlSet\Services\<name>"
// (ImagePath, DisplayName, Start, Type, ErrorControl, ObjectName; Description is written by the
// service's installer). A started service runs detached (own session, standard streams on
// /dev/null and no other descriptor, working directory VQ_LOG_DIR or /var/log/vqwatch). It
// reports its status to "<run dir>/<name>.status" and takes control codes on the Unix-domain
// socket "<run dir>/<name>.ctl", the run dir being VQ_RUN_DIR or /run/vqwatch. The run dir and the
// log dir are used only when they and every folder above them are root's (or the caller's) and
// writable by nobody else (else ERROR_ACCESS_DENIED, with the reason in the event log and in
// lastFailureReason()). A status whose process is gone reads as stopped. A
// service deleted while it runs is marked for deletion and stays reachable; it goes, with its
// event-log source key, once it has stopped.
//
// Manager-side functions return a null handle or false on failure and leave the Windows error
// code in vq::GetLastError() (texts: vq::systemErrorText / vq::SysErrorMessage).
namespace vq
{

using SC_HANDLE = quintptr; // 0 is the null handle

// Access rights (checked against write access to the registry store and the run dir).
enum : quint32 {
    SC_MANAGER_CONNECT = 0x0001,
    SC_MANAGER_CREATE_SERVICE = 0x0002,
    SC_MANAGER_ENUMERATE_SERVICE = 0x0004,
    SC_MANAGER_ALL_ACCESS = 0xF003F,
    SERVICE_QUERY_CONFIG = 0x0001,
    SERVICE_CHANGE_CONFIG = 0x0002,
    SERVICE_QUERY_STATUS = 0x0004,
    SERVICE_START = 0x0010,
    SERVICE_STOP = 0x0020,
    SERVICE_INTERROGATE = 0x0080,
    SERVICE_ALL_ACCESS = 0xF01FF,
    SERVICE_DELETE = 0x10000, // Windows' DELETE
};

// Service types, start types and error control.
enum : quint32 {
    SERVICE_WIN32_OWN_PROCESS = 0x10,
    SERVICE_INTERACTIVE_PROCESS = 0x100,
    SERVICE_AUTO_START = 2,
    SERVICE_DEMAND_START = 3,
    SERVICE_DISABLED = 4,
    SERVICE_ERROR_IGNORE = 0,
    SERVICE_ERROR_NORMAL = 1,
};

// Current states.
enum : quint32 {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

// Control codes and the controls a service accepts.
enum : quint32 {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_ACCEPT_STOP = 0x1,
    SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2,
    SERVICE_ACCEPT_SHUTDOWN = 0x4,
};

struct SERVICE_STATUS {
    quint32 dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    quint32 dwCurrentState = SERVICE_STOPPED;
    quint32 dwControlsAccepted = 0;
    quint32 dwWin32ExitCode = 0;
    quint32 dwServiceSpecificExitCode = 0;
    quint32 dwCheckPoint = 0;
    quint32 dwWaitHint = 0;
};

// The registry key of a service, and of an event-log source, relative to HKEY_LOCAL_MACHINE.
QString serviceKeyPath(const QString &serviceName);
QString eventSourceKeyPath(const QString &source);
// VQ_RUN_DIR or /run/vqwatch; VQ_LOG_DIR or /var/log/vqwatch.
QString serviceRunDir();
QString serviceLogDir();

// Machine: empty, "." or this host's name (else RPC_S_SERVER_UNAVAILABLE). Database: empty or
// "ServicesActive" (else ERROR_DATABASE_DOES_NOT_EXIST). Rights beyond connect and enumerate
// need write access to the registry store (else ERROR_ACCESS_DENIED).
SC_HANDLE OpenSCManager(const QString &machine, const QString &database, quint32 access);

// ERROR_SERVICE_DOES_NOT_EXIST when not installed; ERROR_INVALID_HANDLE for a bad manager.
SC_HANDLE OpenService(SC_HANDLE manager, const QString &serviceName, quint32 access);

// Records the service, under the service's lock in the run dir; ERROR_SERVICE_EXISTS when the
// name is taken, ERROR_SERVICE_MARKED_FOR_DELETE while a deleted service of that name still runs,
// ERROR_DUPLICATE_SERVICE_NAME when another service has that display name, ERROR_INVALID_NAME for
// an empty name or one with a slash or backslash, ERROR_INVALID_PARAMETER for an empty binary
// path. An empty account is "LocalSystem". Dependencies and load-order groups are accepted and
// recorded only.
SC_HANDLE CreateService(SC_HANDLE manager, const QString &serviceName, const QString &displayName,
                        quint32 desiredAccess, quint32 serviceType, quint32 startType,
                        quint32 errorControl, const QString &binaryPathName,
                        const QString &loadOrderGroup = {}, const QStringList &dependencies = {},
                        const QString &serviceStartName = {}, const QString &password = {});

// Removes the service's key. A running service is marked for deletion instead: query, control
// and status keep working until it has stopped, then its key and its event-log source key go.
// ERROR_SERVICE_MARKED_FOR_DELETE when it is deleted or marked already.
bool DeleteService(SC_HANDLE service);

// Stopped, with exit code ERROR_PROCESS_ABORTED, when the reporting process is gone; stopped
// when the run dir is missing (no service has run); ERROR_ACCESS_DENIED when it is refused.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status);

// Runs ImagePath (a quoted or plain program path, then its own arguments) detached, with an
// environment that lets that process alone connect as the service's dispatcher (the starter's
// relative VQ_* paths made absolute), and waits until it has connected. args are the service's
// start parameters (not the program's command line); the service reads them from its dispatcher.
// ERROR_SERVICE_MARKED_FOR_DELETE once deleted, ERROR_SERVICE_ALREADY_RUNNING unless stopped,
// ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED when the program cannot
// be run, ERROR_PROCESS_ABORTED when it ends before connecting, ERROR_SERVICE_REQUEST_TIMEOUT
// when it does not connect within 30 s (it is then killed).
bool StartService(SC_HANDLE service, const QStringList &args = {});

// Sends a control code and fills status with the service's status after its handler ran.
// ERROR_SERVICE_NOT_ACTIVE when the service is stopped, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it
// is pending, ERROR_INVALID_SERVICE_CONTROL for a control it does not accept,
// ERROR_SERVICE_REQUEST_TIMEOUT when it does not take the control and answer within 30 s (its
// connect and its reply together).
bool ControlService(SC_HANDLE service, quint32 control, SERVICE_STATUS *status);

struct QUERY_SERVICE_CONFIG {
    quint32 dwServiceType = 0;
    quint32 dwStartType = 0;
    quint32 dwErrorControl = 0;
    QString lpBinaryPathName;
    QString lpDisplayName;
    QString lpServiceStartName;
};

// The service's recorded configuration (SERVICE_QUERY_CONFIG).
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG *config);

struct ENUM_SERVICE_STATUS {
    QString lpServiceName;
    QString lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

// Every installed service with its status, by name (SC_MANAGER_ENUMERATE_SERVICE).
bool EnumServicesStatus(SC_HANDLE manager, QList<ENUM_SERVICE_STATUS> *services);

bool CloseServiceHandle(SC_HANDLE handle);

// The words behind the calling thread's last failure where its code alone does not say why: the
// registry store's own message for a store that cannot be read or written, the check that
// refused the run or log dir (which also goes to the event log). Empty when there are none.
QString lastFailureReason();

// Closes a handle when it goes out of scope.
class ScopedScHandle
{
public:
    explicit ScopedScHandle(SC_HANDLE h = 0) : m_handle(h) {}
    ~ScopedScHandle()
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
    }
    ScopedScHandle(const ScopedScHandle &) = delete;
    ScopedScHandle &operator=(const ScopedScHandle &) = delete;
    SC_HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != 0; }

private:
    SC_HANDLE m_handle;
};

} // namespace vq

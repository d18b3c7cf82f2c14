#pragma once

#include <QString>
#include <QtGlobal>

namespace vq
{

class Exception;

// Windows error codes used by the service control manager layer and its callers.
enum WinError : quint32 {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_DISK_FULL = 112,
    ERROR_INVALID_NAME = 123,
    ERROR_REGISTRY_IO_FAILED = 1016,
    ERROR_INVALID_SERVICE_CONTROL = 1052,
    ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
    ERROR_SERVICE_NO_THREAD = 1054,
    ERROR_SERVICE_DATABASE_LOCKED = 1055,
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_DISABLED = 1058,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
    ERROR_EXCEPTION_IN_SERVICE = 1064,
    ERROR_DATABASE_DOES_NOT_EXIST = 1065,
    ERROR_SERVICE_SPECIFIC_ERROR = 1066,
    ERROR_PROCESS_ABORTED = 1067,
    ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_DUPLICATE_SERVICE_NAME = 1078,
    RPC_S_SERVER_UNAVAILABLE = 1722,
};

// The calling thread's last error, as GetLastError/SetLastError keep it.
quint32 GetLastError();
void SetLastError(quint32 code);

// The system's message text for a code, e.g. 1062 -> "The service has not been started.";
// empty for a code the system does not know.
QString systemErrorText(quint32 code);

// The class library's SysErrorMessage: the system text without trailing blanks and periods.
QString SysErrorMessage(quint32 code);

// The Windows code a failure carries (a registry error's), or `otherwise` when it carries none.
quint32 errorCodeOf(const Exception &e, quint32 otherwise);

// Raises vq::OSError carrying the last error: "System Error.  Code: %d.\r\n%s", or
// "A call to an OS function failed" when the last error is 0.
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseOSError(quint32 code);

} // namespace vq

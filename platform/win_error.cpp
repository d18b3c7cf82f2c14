/*
 * Keeps a per-thread last-error code and turns codes into text and exceptions. SetLastError and
 * GetLastError share one thread_local value, so a code set on one thread is not seen by another.
 * systemErrorText looks a code up in a fixed table and SysErrorMessage trims that text.
 * RaiseOSError builds an OSError message from both, and RaiseLastOSError feeds it the stored code.
 */
#include "platform/win_error.h"

#include "platform/exceptions.h"

#include <QHash>

namespace vq
{

namespace
{
// Each new thread starts at 0 (ERROR_SUCCESS) until SetLastError is called on it.
thread_local quint32 lastError = 0;
}

quint32 GetLastError()
{
    return lastError;
}

void SetLastError(quint32 code)
{
    lastError = code;
}

QString systemErrorText(quint32 code)
{
    // The table is built once, on the first call. A code that is not in it gives an empty QString
    // through value().
    static const QHash<quint32, QString> texts = {
        {ERROR_SUCCESS, QStringLiteral("The operation completed successfully.")},
        {ERROR_FILE_NOT_FOUND, QStringLiteral("The system cannot find the file specified.")},
        {ERROR_PATH_NOT_FOUND, QStringLiteral("The system cannot find the path specified.")},
        {ERROR_ACCESS_DENIED, QStringLiteral("Access is denied.")},
        {ERROR_INVALID_HANDLE, QStringLiteral("The handle is invalid.")},
        {ERROR_NOT_ENOUGH_MEMORY,
         QStringLiteral("Not enough storage is available to process this command.")},
        {ERROR_INVALID_PARAMETER, QStringLiteral("The parameter is incorrect.")},
        {ERROR_DISK_FULL, QStringLiteral("There is not enough space on the disk.")},
        {ERROR_INVALID_NAME,
         QStringLiteral("The filename, directory name, or volume label syntax is incorrect.")},
        {ERROR_REGISTRY_IO_FAILED,
         QStringLiteral("An I/O operation initiated by the registry failed unrecoverably. The "
                        "registry could not read in, or write out, or flush, one of the files "
                        "that contain the system's image of the registry.")},
        {ERROR_INVALID_SERVICE_CONTROL,
         QStringLiteral("The requested control is not valid for this service.")},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         QStringLiteral(
             "The service did not respond to the start or control request in a timely fashion.")},
        {ERROR_SERVICE_NO_THREAD, QStringLiteral("A thread could not be created for the service.")},
        {ERROR_SERVICE_DATABASE_LOCKED, QStringLiteral("The service database is locked.")},
        {ERROR_SERVICE_ALREADY_RUNNING,
         QStringLiteral("An instance of the service is already running.")},
        {ERROR_SERVICE_DISABLED,
         QStringLiteral("The service cannot be started, either because it is disabled or because "
                        "it has no enabled devices associated with it.")},
        {ERROR_SERVICE_DOES_NOT_EXIST,
         QStringLiteral("The specified service does not exist as an installed service.")},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
         QStringLiteral("The service cannot accept control messages at this time.")},
        {ERROR_SERVICE_NOT_ACTIVE, QStringLiteral("The service has not been started.")},
        {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
         QStringLiteral("The service process could not connect to the service controller.")},
        {ERROR_EXCEPTION_IN_SERVICE,
         QStringLiteral("An exception occurred in the service when handling the control request.")},
        {ERROR_DATABASE_DOES_NOT_EXIST, QStringLiteral("The database specified does not exist.")},
        {ERROR_SERVICE_SPECIFIC_ERROR,
         QStringLiteral("The service has returned a service-specific error code.")},
        {ERROR_PROCESS_ABORTED, QStringLiteral("The process terminated unexpectedly.")},
        {ERROR_SERVICE_MARKED_FOR_DELETE,
         QStringLiteral("The specified service has been marked for deletion.")},
        {ERROR_SERVICE_EXISTS, QStringLiteral("The specified service already exists.")},
        {ERROR_DUPLICATE_SERVICE_NAME,
         QStringLiteral(
             "The name is already in use as either a service name or a service display name.")},
        {RPC_S_SERVER_UNAVAILABLE, QStringLiteral("The RPC server is unavailable.")},
    };
    return texts.value(code);
}

QString SysErrorMessage(quint32 code)
{
    QString text = systemErrorText(code);
    qsizetype len = text.size();
    // Walks back over trailing characters at or below a space and over periods: "The parameter is
    // incorrect." becomes "The parameter is incorrect". An unknown code stays empty.
    while (len > 0 && (text.at(len - 1) <= u' ' || text.at(len - 1) == u'.'))
        --len;
    return text.left(len);
}

quint32 errorCodeOf(const Exception &e, quint32 otherwise)
{
    // Only a RegistryError carries a code, and a zero code counts as none: errorCodeOf(e, 1016) on
    // a RegistryError with code 0 returns 1016, as it does for any other Exception.
    const auto *registry = dynamic_cast<const RegistryError *>(&e);
    return registry && registry->code() ? registry->code() : otherwise;
}

void RaiseOSError(quint32 code)
{
    // Code 0 gets the generic message instead of "Code: 0." followed by the success text.
    if (code == 0)
        throw OSError(0, QStringLiteral("A call to an OS function failed"));
    // Code 5 gives "System Error.  Code: 5." then CR LF and "Access is denied". A code missing
    // from the table leaves the second line empty.
    throw OSError(
        int(code),
        QStringLiteral("System Error.  Code: %1.\r\n%2").arg(code).arg(SysErrorMessage(code)));
}

void RaiseLastOSError()
{
    RaiseOSError(GetLastError());
}

} // namespace vq

#pragma once

#include "platform/service_control.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace vq
{

// The service's side of the service control manager layer: the connection of a service process
// to the manager. Created by connect(), it owns the control socket and a thread that receives
// control codes and hands each to the handler in that thread, then answers with the status set
// last. SIGTERM and SIGINT arrive as SERVICE_CONTROL_SHUTDOWN; one that comes while the start is
// pending is handed over once the start has completed.
class ServiceDispatcher
{
public:
    using Handler = std::function<void(quint32 control)>;

    // Only a process that StartService started for serviceName connects; any other gets
    // nullptr with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT as last error.
    static std::unique_ptr<ServiceDispatcher> connect(const QString &serviceName, Handler handler);

    ~ServiceDispatcher(); // stops the control thread and removes the socket unless done already

    // SetServiceStatus: publishes the status (atomically rewrites the status file). Reporting
    // stopped removes the control socket first, and afterwards a service that was deleted while
    // it ran.
    void setStatus(const SERVICE_STATUS &status);
    SERVICE_STATUS status() const;
    const QString &serviceName() const;
    const QStringList &startArguments() const;

    struct Private;

private:
    explicit ServiceDispatcher(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace vq

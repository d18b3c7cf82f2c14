#pragma once

#include <QString>
#include <QtGlobal>

// The setup tool's service-manager and registry routines.
namespace vq
{

// The current state 1..7 of the service, or -1 when it cannot be queried. Never raises.
int GetServiceState(const QString &Machine, const QString &Service);

// The Czech name of a state; "Chyba" for anything outside 1..7.
QString ServiceStateText(int State);

// Starts the service and polls its status every 100 ms. True when the last status obtained is
// running. Raises vq::OSError when the manager, the service or the start fails.
bool StartServiceAndWait(const QString &Machine, const QString &Service);

// Sends the stop control and polls every 100 ms. True when the last status obtained is stopped.
// Raises vq::OSError when the manager, the service or the control fails.
bool StopServiceAndWait(const QString &Machine, const QString &Service);

// Writes a string value under HKEY_LOCAL_MACHINE and reads it back; true when the read-back
// equals Value exactly. Raises vq::RegistryError when the key cannot be created or the value
// cannot be written.
bool RegWriteString(const QString &Key, const QString &Name, const QString &Value);

// How long the waits go on without progress. A pending service that neither changes its state
// nor advances its checkpoint within its wait hint (at least minNoProgressMs) is given up on,
// and no wait lasts longer than maxTotalMs.
struct ServiceWaitLimits {
    int minNoProgressMs = 2000;
    int maxTotalMs = 180000;
};
ServiceWaitLimits serviceWaitLimits();
void setServiceWaitLimits(const ServiceWaitLimits &limits);

} // namespace vq

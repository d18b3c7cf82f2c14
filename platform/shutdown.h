#pragma once

#include <QString>
#include <QStringList>

namespace vq
{

// Windows shut-down flags as the configuration gives them.
enum : quint32 {
    EWX_LOGOFF = 0,
    EWX_SHUTDOWN = 1,
    EWX_REBOOT = 2,
    EWX_FORCE = 4,
    EWX_POWEROFF = 8,
    EWX_FORCEIFHUNG = 0x10,
};

// What the shut-down request turns into: the system's poweroff, reboot or halt program, with -f
// when the force flag is set. Empty for flags that ask for none of them (log-off).
// With VQ_SHUTDOWN_COMMAND set, that program instead, with the flags in decimal as its one
// argument.
QStringList shutdownCommand(quint32 flags);

// Requests the shut-down; the command is started without a shell and not waited for. False when
// nothing could be started.
bool ExitWindowsEx(quint32 flags, quint32 reason);

} // namespace vq

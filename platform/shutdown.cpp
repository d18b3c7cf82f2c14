/*
 * Maps Windows shut-down flags to a system command and starts it: shutdownCommand chooses the
 * program and its arguments, and ExitWindowsEx splits that list into program and arguments for
 * startProgram.
 */
#include "platform/shutdown.h"

#include "platform/program_start.h"

#include <QFile>

namespace vq
{

QStringList shutdownCommand(quint32 flags)
{
    const QString standIn = qEnvironmentVariable("VQ_SHUTDOWN_COMMAND");
    if (!standIn.isEmpty())
        return {standIn, QString::number(flags)};

    // Reboot wins over poweroff, and poweroff over halt: flags 10 (REBOOT|POWEROFF) give "reboot",
    // and flags 5 (SHUTDOWN|FORCE) give "halt -f".
    QString program;
    if (flags & EWX_REBOOT)
        program = QStringLiteral("reboot");
    else if (flags & EWX_POWEROFF)
        program = QStringLiteral("poweroff");
    else if (flags & EWX_SHUTDOWN)
        program = QStringLiteral("halt");
    else
        return {}; // a log-off means nothing to a service
    QStringList command{program};
    if (flags & EWX_FORCE)
        command.append(QStringLiteral("-f"));
    return command;
}

bool ExitWindowsEx(quint32 flags, quint32 /*reason*/)
{
    QStringList command = shutdownCommand(flags);
    if (command.isEmpty())
        return false;
    ProgramStart start;
    start.program = command.takeFirst();
    start.arguments = command;
    return startProgram(start);
}

} // namespace vq

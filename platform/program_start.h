#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vq
{

// One program to start: an argument list, never a command line, so nothing in it is ever seen
// by a shell.
struct ProgramStart {
    QString program;           // a path, or a name looked up in PATH (and the sbin folders)
    QStringList arguments;     // handed over one by one, as they are
    QByteArray standardInput;  // fed to the program's standard input, which then ends
    QString workingDirectory;  // empty: the caller's
    bool discardOutput = true; // standard output and error to /dev/null
};

// Starts the program detached and does not wait for it; it is reaped without a SIGCHLD handler
// (it runs as a grandchild, adopted by init or the session's subreaper). False, with the reason
// in *error, when the program cannot be found or executed; what it does afterwards is not
// examined.
bool startProgram(const ProgramStart &start, QString *error = nullptr);

// The program's full path as startProgram would run it; empty when there is none.
QString findProgram(const QString &program);

} // namespace vq

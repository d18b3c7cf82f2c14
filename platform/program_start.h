#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <mutex>
#include <vector>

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

// For a child between fork and exec (system calls only, nothing allocated): marks every
// descriptor above the standard streams close-on-exec, so that whatever the process opened
// without that flag (the HTTP client's sockets, socket pairs, a starter's lock file or pipe) stays
// with it. A descriptor the program must have is made inheritable again afterwards.
void closeOnExecAboveStreams();

// The program's full path as startProgram would run it; empty when there is none.
QString findProgram(const QString &program);

// Programs started through one group, at most limit of them running at a time. A program runs
// until it, and whatever it started that kept its descriptors, has ended; nothing waits for it.
class ProgramGroup
{
public:
    enum class Result { Started, Failed, Full };

    explicit ProgramGroup(int limit) : m_limit(limit) {}
    ~ProgramGroup();
    ProgramGroup(const ProgramGroup &) = delete;
    ProgramGroup &operator=(const ProgramGroup &) = delete;

    // startProgram(), or Full without starting anything while limit programs still run.
    Result start(const ProgramStart &start, QString *error = nullptr);
    int limit() const { return m_limit; }

private:
    void forgetEnded(); // under m_mutex

    const int m_limit;
    std::mutex m_mutex;
    std::vector<int> m_ends; // per running program, a pipe that ends with it
};

} // namespace vq

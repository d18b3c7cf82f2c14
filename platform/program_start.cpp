#include "platform/program_start.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vq
{

namespace
{

// Closes a descriptor once, tolerating -1.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Everything after fork() below is async-signal-safe only: the parent may run other threads.
[[noreturn]] void runProgram(const char *path, char *const argv[], int stdinFd, int nullFd,
                             bool discardOutput, const char *workDir, int errorFd, int endFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    setsid(); // leaves the caller's session: no terminal signals reach it

    dup2(stdinFd, STDIN_FILENO);
    if (discardOutput) {
        dup2(nullFd, STDOUT_FILENO);
        dup2(nullFd, STDERR_FILENO);
    }
    closeOnExecAboveStreams();
    if (endFd >= 0)
        fcntl(endFd, F_SETFD, 0); // the program holds it open for as long as it runs
    if (workDir && chdir(workDir) != 0) {
        const int err = errno;
        [[maybe_unused]] auto n = write(errorFd, &err, sizeof err);
        _exit(127);
    }
    execv(path, argv);
    const int err = errno;
    [[maybe_unused]] auto n = write(errorFd, &err, sizeof err);
    _exit(127);
}

// Writes the bytes to fd, all of them unless the reader goes away.
void feed(int fd, const char *data, size_t size)
{
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= size_t(n);
    }
}

} // namespace

QString findProgram(const QString &program)
{
    if (program.isEmpty())
        return {};
    if (program.contains(u'/')) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
    }
    QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) {
        // A service's PATH may lack the system folders where shut-down programs live.
        found = QStandardPaths::findExecutable(
            program, {QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/sbin"),
                      QStringLiteral("/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    }
    return found;
}

namespace
{

// startProgram(); when endFd is given, *endFd is the read end of a pipe whose write end only the
// program holds (and what it starts and hands it to), so it reads end-of-file once they are gone.
bool launch(const ProgramStart &start, QString *error, int *endFd)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };

    const QString path = findProgram(start.program);
    if (path.isEmpty())
        return fail(QStringLiteral("Program not found: ") + start.program);

    // Everything the children need is prepared before fork().
    const QByteArray pathBytes = QFile::encodeName(path);
    std::vector<QByteArray> argBytes;
    argBytes.push_back(QFile::encodeName(start.program));
    for (const QString &arg : start.arguments)
        argBytes.push_back(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(start.workingDirectory);
    const char *workDirPtr = workDir.isEmpty() ? nullptr : workDir.constData();

    int inPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int endPipe[2] = {-1, -1};
    int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0 || pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        (endFd && pipe2(endPipe, O_CLOEXEC) != 0)) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        for (int *fd :
             {&nullFd, &inPipe[0], &inPipe[1], &errPipe[0], &errPipe[1], &endPipe[0], &endPipe[1]})
            closeFd(*fd);
        return fail(why);
    }

    const pid_t middle = fork();
    if (middle == 0) {
        // The middle child starts the program and, when there is input, a feeder, then ends at
        // once: both become orphans that init reaps.
        closeFd(errPipe[0]);
        const pid_t program = fork();
        if (program == 0) {
            closeFd(inPipe[1]);
            closeFd(endPipe[0]);
            runProgram(pathBytes.constData(), argv.data(), inPipe[0], nullFd, start.discardOutput,
                       workDirPtr, errPipe[1], endPipe[1]);
        }
        if (program > 0 && !start.standardInput.isEmpty() && fork() == 0) {
            // The feeder keeps nothing but its pipe: a descriptor that tells another program's
            // end (this one's, or one started meanwhile by another thread) must not live on here.
            const int keep = inPipe[1];
            if (keep > STDERR_FILENO + 1)
                close_range(STDERR_FILENO + 1, unsigned(keep) - 1, 0);
            close_range(unsigned(keep) + 1, ~0u, 0);
            feed(keep, start.standardInput.constData(), size_t(start.standardInput.size()));
            _exit(0);
        }
        if (program < 0) {
            const int err = errno;
            [[maybe_unused]] auto n = write(errPipe[1], &err, sizeof err);
        }
        _exit(0);
    }

    closeFd(nullFd);
    closeFd(inPipe[0]);
    closeFd(inPipe[1]);
    closeFd(errPipe[1]);
    closeFd(endPipe[1]);
    if (middle < 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        closeFd(errPipe[0]);
        closeFd(endPipe[0]);
        return fail(why);
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The error pipe ends at exec (close-on-exec) or carries the errno of a failed start.
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(errPipe[0]);
    if (n == sizeof childErrno) {
        closeFd(endPipe[0]);
        return fail(QString::fromLocal8Bit(strerror(childErrno)));
    }
    if (endFd)
        *endFd = endPipe[0];
    return true;
}

// The program behind the pipe's read end has ended: every write end is closed.
bool hasEnded(int endFd)
{
    pollfd p = {endFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace

bool startProgram(const ProgramStart &start, QString *error)
{
    return launch(start, error, nullptr);
}

ProgramGroup::~ProgramGroup()
{
    for (int fd : m_ends)
        ::close(fd);
}

void ProgramGroup::forgetEnded()
{
    std::erase_if(m_ends, [](int fd) {
        if (!hasEnded(fd))
            return false;
        ::close(fd);
        return true;
    });
}

ProgramGroup::Result ProgramGroup::start(const ProgramStart &start, QString *error)
{
    std::lock_guard lock(m_mutex);
    forgetEnded();
    if (std::ssize(m_ends) >= m_limit)
        return Result::Full;
    int endFd = -1;
    if (!launch(start, error, &endFd))
        return Result::Failed;
    m_ends.push_back(endFd);
    return Result::Started;
}

void closeOnExecAboveStreams()
{
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // A kernel without it: the descriptors /proc lists, else every number up to the limit.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(dirent64) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::getdents64(dir, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char *c = entry->d_name;
                for (; *c >= '0' && *c <= '9'; ++c)
                    fd = fd * 10 + (*c - '0');
                if (*c == '\0' && c != entry->d_name && fd > STDERR_FILENO && fd != dir)
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::close(dir);
        if (n == 0)
            return;
    }
    constexpr rlim_t atMost = 1 << 20;
    rlimit limit{};
    const rlim_t end =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, atMost) : atMost;
    for (rlim_t fd = STDERR_FILENO + 1; fd < end; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

} // namespace vq

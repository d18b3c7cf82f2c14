/*
 * Helpers for permission tests: a umask held for a scope, lstat-based queries of a path's own mode
 * and type, and a child process that runs as an unprivileged account. unprivilegedUser supplies
 * the account that forkAs drops to. waitForChild polls the forked pid until it ends or the
 * deadline passes, and at the deadline kills and reaps it.
 */
#include "tests/support/other_user.h"

#include <QElapsedTimer>
#include <QFile>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vq::test
{

// umask returns the previous mask, which the destructor puts back.
ScopedUmask::ScopedUmask(mode_t mask) : m_saved(::umask(mask)) {}

ScopedUmask::~ScopedUmask()
{
    ::umask(m_saved);
}

int fileMode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

mode_t fileType(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

std::optional<OtherUser> unprivilegedUser(QString *reason)
{
    if (::geteuid() != 0) {
        *reason = QStringLiteral("acting as another user needs root");
        return std::nullopt;
    }
    const passwd *pw = ::getpwnam("nobody");
    if (!pw || pw->pw_uid == 0) {
        *reason = QStringLiteral("there is no user \"nobody\"");
        return std::nullopt;
    }
    return OtherUser{pw->pw_uid, pw->pw_gid};
}

pid_t forkAs(const OtherUser &user)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Groups and gid are changed while still root, because after setuid the child could no longer
    // change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        ::_exit(125);
    return 0;
}

int waitForChild(pid_t pid, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (timer.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vq::test

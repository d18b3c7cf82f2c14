#pragma once

// Tests of who may touch which file: the umask for a scope, a file's mode, and a child process
// that acts as another user (tests that run as root; others skip with the reason given).

#include <QString>
#include <optional>
#include <sys/types.h>

namespace vq::test
{

// Sets the process's umask for the life of the object.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_saved;
};

// The permission bits of path itself (a link is not followed); -1 when it does not exist.
int fileMode(const QString &path);
// The file type bits (S_IFREG, S_IFDIR, S_IFSOCK, S_IFLNK, ...) of path itself; 0 when missing.
mode_t fileType(const QString &path);

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// "nobody", when this process may act as it (root); else nullopt and why in reason.
std::optional<OtherUser> unprivilegedUser(QString *reason);

// Forks a child that has dropped to the user: returns 0 in the child, its pid in the parent
// (-1 on failure). The test process has threads: the child may only make system calls and must
// end with _exit. A child that cannot drop its rights ends at once with 125.
pid_t forkAs(const OtherUser &user);

// The child's exit status, or -1 when it has not ended within timeoutMs (it is then killed).
int waitForChild(pid_t pid, int timeoutMs);

} // namespace vq::test

#pragma once

// Files that root's programs share with nobody: lock files, status files and the directories
// that hold them. Each gets an explicit mode whatever the caller's umask, and none is opened or
// created through a symbolic link, so a user who can plant a link or open a file for reading
// can neither redirect root's writes nor hold root's locks.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace vq
{

// Closes a descriptor on every way out, keeping errno.
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int open) : fd(open) {}
    FdCloser(FdCloser &&other) noexcept : fd(other.release()) {}
    FdCloser &operator=(FdCloser &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~FdCloser();
    int release() { return std::exchange(fd, -1); }
    // Closes the one held and holds next.
    void reset(int next = -1);
    // Closes it now: false when the system reports a failure at the close, as a network file
    // system may for a write.
    bool close();
};

// Writes every byte, on through short writes and interruptions: a short write is no error of its
// own, writing on makes the system say why it stopped. False with errno set.
bool writeAll(int fd, const char *data, qsizetype size);
inline bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size());
}

// Creates dir (and missing parents, all with the mode) when it does not exist; an existing one is
// left as it is. False with errno set when it cannot be made.
bool makeDirectory(const QString &dir, mode_t mode);

// Why dir may not hold files that steer root's programs; empty when it may. It must be a
// directory, not a link, of root or of the caller, that nobody else may write to, and so must every
// folder above it up to "/": one of them writable by others would let them swap ours for theirs.
// A folder of root's with the sticky bit (like /tmp) is the one exception above: nobody but its
// owner and root may rename or remove what belongs to someone else there. A link on the way up is
// followed only when it belongs to root or the caller. A missing dir is refused (ENOENT).
QString untrustedDirectoryReason(const QString &dir);

// As untrustedDirectoryReason for a dir that exists. A missing one is judged by the nearest folder
// above it that exists, which must pass that check itself (a link to it is followed when it
// belongs to root or the caller): whoever may write there could make dir first. missing tells
// which.
QString untrustedPlaceReason(const QString &dir, bool *missing);

// The refusals of a folder that is checked again and again (at every query, every read of the
// registry store): each is worth one event-log entry while it lasts, not one per check.
class RepeatedRefusals
{
public:
    // True when text is not the refusal reported last; it is from now on.
    bool isNew(const QString &text);
    // The folder passed the check: its next refusal is new again.
    void passed();

private:
    std::mutex m_mutex;
    QString m_last;
    std::atomic<bool> m_any{false}; // a refusal stands: a pass takes the lock only then
};

// Creates dir with the mode when it is missing (checking the folders above it first, so that
// nothing is made in a folder another user controls), then checks it as untrustedDirectoryReason
// does. Empty when the dir may be used; else why not, with refused telling a folder refused by
// the check from one that could not be made (errno then says why).
QString prepareTrustedDirectory(const QString &dir, mode_t mode, bool *refused = nullptr);

// A writer's temporary file beside its target is named "<target>.tmp-" and six letters or
// digits: a name nobody gives a file of their own, so what a killed write left can be told apart.
// A target name too long for that is cut, so that the temporary's name fits the system's limit.
inline constexpr char kTemporaryMarker[] = ".tmp-";
inline constexpr int kTemporaryRandomChars = 6;

// "<target>.tmp-", the target cut as needed: what the six characters follow.
QByteArray temporaryPrefix(const QByteArray &targetName);
// A fresh temporary name for the target (temporaryPrefix and six random letters or digits).
QByteArray temporaryName(const QByteArray &targetName);

// Removes what writers killed during a write of target left beside it: files named so that are
// regular files of the caller with one link and unchanged for olderThan. A write in progress
// keeps changing its file, so it is younger; a link, another user's file or a file linked
// elsewhere too is never one of ours. Failures are skipped. Returns how many were removed.
int removeStaleTemporaries(const QString &target, std::chrono::seconds olderThan);
// The same in a held folder (an O_PATH descriptor will do), for the temporaries of every target
// in it: a killed write of a file that is never written again leaves one too.
int removeStaleTemporaries(int folder, std::chrono::seconds olderThan);

// How far a replacement must have gone when it returns: as far as other processes see (files
// under the run dir), or onto the disk, content and rename, so that a crash leaves the old or
// the new file whole.
enum class Durability { Visible, OnDisk };

// The owner and group of a file.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// Replaces path with a file of the bytes and the mode (and the owner, when given: only root can
// give a file away, anybody else's replacement stays their own): written under a fresh name and
// renamed into place, so readers see the old or the new text, and a link at path is replaced,
// never followed. Temporaries of path that a killed write left are removed first (see
// removeStaleTemporaries). False with errno set on failure (path is then unchanged, unless only the
// sync of the directory after the rename failed).
bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode,
                         Durability durability = Durability::Visible,
                         const std::optional<FileOwner> &owner = std::nullopt);

// The first maxBytes of a regular file, not through a link; nullopt with errno set when it
// cannot be read.
std::optional<QByteArray> readFileNoFollow(const QString &path, qsizetype maxBytes);

// An exclusive lock on a side file, held while the object lives. The file is created 0600 (and
// set to it when found otherwise) and must belong to the caller, so nobody else can open it to
// hold the lock; the lock is a write lock of the open file description (fcntl F_OFD_SETLK), so a
// descriptor opened for reading could not take it anyway, and threads of one process exclude
// each other as processes do. The wait is bounded: ETIMEDOUT when it runs out.
class LockFile
{
public:
    LockFile(const QString &path, std::chrono::milliseconds wait);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    bool ok() const { return m_fd >= 0; }
    int error() const { return m_error; } // errno of the failure
    // What went wrong, naming the file: for messages and event-log entries.
    QString errorText() const;

private:
    QString m_path;
    int m_fd = -1;
    int m_error = 0;
    int m_waitedMs = 0;
};

// A path walked by descriptors, as the caller's own writes must use it: from "/" (or the current
// directory) each folder is opened from the one above it without following a link, and a link on
// the way is followed only when it belongs to the caller or root, judged on the link itself. What
// is then done in folder, relative to the descriptor, reaches the folder that was judged, however
// names are renamed or swapped meanwhile.
struct WalkedPath {
    FdCloser folder;            // O_PATH descriptor of the folder that holds name
    QByteArray name;            // the last part, a link of it followed; "." when that is a folder
                                // reached by "." or ".."; empty for "/"
    QString resolved;           // the path's text, links followed; past a missing part as written
    bool exists = false;        // name is in folder (a link there only when swapped in since)
    bool folderMissing = false; // a folder on the way is missing: name is that folder
};

// Walks path. nullopt with errno set when it cannot be walked: EPERM for a link of another user
// (refusedLink, when given, names it), ELOOP past 40 links, ENOTDIR for a file on the way, ENOENT
// for ".." below a missing folder.
std::optional<WalkedPath> walkPath(const QString &path, QString *refusedLink = nullptr);

// The file path names, every link on the way followed as walkPath follows them (resolved). A
// relative path starts at the current directory; from the first part that does not exist on, the
// rest is kept as written. nullopt with errno set as walkPath's.
std::optional<QString> resolveOwnLinks(const QString &path, QString *refusedLink = nullptr);

// Why a file (st) found in a folder (folderSt) is not for the caller's writes, empty when it is:
// in a folder that others may write, a regular file or FIFO neither of the caller nor of the
// folder's owner was put there by someone else (the kernel's protected_regular and
// protected_fifos rules at their strictest, whatever the machine's setting).
QString foreignFileReason(const struct stat &folderSt, const struct stat &st);

// Opens name in a walked folder without following a link, without waiting (O_NONBLOCK stays set)
// and without taking a terminal, and judges the descriptor: st receives its fstat. With O_CREAT a
// missing file is created with mode, an existing one opened as it is. -1 with errno set on
// failure; EPERM with refusal set when foreignFileReason refuses the file.
int openInFolder(const WalkedPath &place, int flags, mode_t mode, struct stat *st,
                 QString *refusal);

// The rest of a regular file's descriptor, up to maxBytes; nullopt with errno set when it cannot
// be read (EINVAL: not a regular file; ENOMEM: it does not fit in memory).
std::optional<QByteArray> readRegularFile(int fd, qsizetype maxBytes);

} // namespace vq

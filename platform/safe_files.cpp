/*
 * Decides whether directories and the folders above them may hold files that steer root's
 * programs, creates such directories with exact modes, and replaces, reads and locks files there
 * without following another user's links. walkPath is the base: it opens a path one part at a time
 * from descriptors. resolveOwnLinks turns that walk into text, resolveTrusted turns its EPERM into
 * a reason, and the directory checks judge the folders it reaches. writeFileAtomically names its
 * temporaries with temporaryPrefix, so removeStaleTemporaries can tell what a killed write left.
 * Failures are reported through errno throughout, and FdCloser keeps errno intact when it closes a
 * descriptor on the way out.
 */
#include "platform/safe_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vq
{

namespace
{

QString modeText(mode_t mode)
{
    // Keeps the permission, set-id and sticky bits and drops the file type, printed as four octal
    // digits: a directory of mode 040755 gives "0755".
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QChar(u'0'));
}

bool ownerTrusted(uid_t uid)
{
    // Compares with the effective uid, the one that owns the files this process creates.
    return uid == 0 || uid == ::geteuid();
}

QString systemReason(const QString &path)
{
    // Reads errno when called, so it must come straight after the failing call, before anything
    // else can change errno.
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
}

// path with every link on the way followed, each of them root's or ours; else nullopt and why.
std::optional<QString> resolveTrusted(const QString &path, QString &reason)
{
    QString link;
    // walkPath reports a refused link of another user as EPERM and names it in link; every other
    // errno is a plain failure.
    std::optional<QString> resolved = resolveOwnLinks(path, &link);
    if (resolved)
        return resolved;
    if (errno != EPERM) {
        reason = systemReason(path);
        return std::nullopt;
    }
    // The refused link is stat'ed again only to name its owner in the message; -1 stands in the
    // text when that lstat fails.
    struct stat st;
    reason =
        QStringLiteral("the link %1 belongs to user %2")
            .arg(link)
            .arg(::lstat(QFile::encodeName(link).constData(), &st) == 0 ? qint64(st.st_uid) : -1);
    return std::nullopt;
}

// Why the folders above dir (an absolute, clean path) are not to be trusted; empty when they are.
QString untrustedParentsReason(const QString &dir)
{
    QString reason;
    // Starts at the parent of dir, with links on the way followed only when trusted, so each
    // folder checked below is the real folder and not a link's name.
    std::optional<QString> folder = resolveTrusted(QFileInfo(dir).path(), reason);
    if (!folder)
        return reason;
    for (;;) {
        struct stat st;
        if (::lstat(QFile::encodeName(*folder).constData(), &st) != 0)
            return systemReason(*folder);
        if (!ownerTrusted(st.st_uid))
            return QStringLiteral("the folder %1 above it belongs to user %2")
                .arg(*folder)
                .arg(st.st_uid);
        // A folder that group or others may write passes only when it is root's and sticky: /tmp
        // at 1777 owned by root passes, a 0777 folder fails, and a 1777 folder owned by a non-root
        // caller fails too.
        const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
        if (othersWrite && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
            return QStringLiteral("others may write to the folder %1 above it (mode %2)")
                .arg(*folder, modeText(st.st_mode));
        // "/" itself is checked like the others before the climb stops there.
        if (*folder == u'/')
            return {};
        // Climbs one level at a time: /var/lib/x gives /var/lib, then /var, then "/".
        folder = QFileInfo(*folder).path();
    }
}

} // namespace

QString untrustedDirectoryReason(const QString &dir)
{
    // Made absolute and cleaned, so the comparison with "/" below and the climb through parents
    // work on plain text.
    const QString path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    struct stat st;
    // lstat and not stat, so a link at dir is seen as a link and refused by the S_ISDIR test.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory but a link or a file");
    if (!ownerTrusted(st.st_uid))
        return QStringLiteral("it belongs to user %1, neither root nor the caller").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to it (mode %1)").arg(modeText(st.st_mode));
    // "/" has no folders above it to check.
    return path == u'/' ? QString() : untrustedParentsReason(path);
}

QString untrustedPlaceReason(const QString &dir, bool *missing)
{
    const QString path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    struct stat st;
    *missing = ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
    if (!*missing)
        return untrustedDirectoryReason(path);
    QString existing = QFileInfo(path).path();
    // Climbs to the nearest part that exists, "/" at worst: for /var/lib/a/b with only /var/lib
    // present, existing becomes /var/lib.
    while (existing != u'/' && ::lstat(QFile::encodeName(existing).constData(), &st) != 0)
        existing = QFileInfo(existing).path();
    // A link there is a way to the folder, as a link above a folder is.
    QString reason;
    // A link found there is followed only when root or the caller owns it, and the folder it
    // reaches then gets the full check, parents included.
    const std::optional<QString> folder = resolveTrusted(existing, reason);
    if (!folder)
        return reason;
    if (reason = untrustedDirectoryReason(*folder); !reason.isEmpty())
        return QStringLiteral("it is missing, and the folder %1 above it is refused: %2")
            .arg(*folder, reason);
    return {};
}

bool RepeatedRefusals::isNew(const QString &text)
{
    // One lock covers both the stored text and the flag, so passed cannot clear between the flag
    // being set and the text being swapped.
    const std::lock_guard lock(m_mutex);
    m_any = true;
    // Stores text and compares it with what it replaced: the texts "A", "A", "B" give true, false,
    // true.
    return std::exchange(m_last, text) != text;
}

void RepeatedRefusals::passed()
{
    // Skips the lock while no refusal has been recorded since the last pass, which is the common
    // case.
    if (!m_any.load(std::memory_order_relaxed))
        return;
    const std::lock_guard lock(m_mutex);
    m_last.clear();
    m_any = false;
}

QString prepareTrustedDirectory(const QString &dir, mode_t mode, bool *refused)
{
    // Refused by default; only a failed makeDirectory sets it to false.
    if (refused)
        *refused = true;
    bool missing = false;
    QString reason = untrustedPlaceReason(dir, &missing);
    // Creates dir only when it is missing and the nearest existing folder above it passed the
    // check.
    if (missing && reason.isEmpty()) {
        if (!makeDirectory(dir, mode)) {
            if (refused)
                *refused = false;
            return QString::fromLocal8Bit(strerror(errno));
        }
        // The new dir is checked like any other, its own owner and mode and the folders above it.
        reason = untrustedDirectoryReason(dir);
    }
    if (!reason.isEmpty())
        errno = EACCES;
    return reason;
}

FdCloser::~FdCloser()
{
    if (fd >= 0) {
        // errno is kept, so a caller's failure code survives a descriptor being closed on the way
        // out.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

void FdCloser::reset(int next)
{
    // The old descriptor goes to a temporary FdCloser, whose destructor closes it and keeps errno.
    FdCloser old(std::exchange(fd, next));
}

bool FdCloser::close()
{
    // Released first, so the destructor will not close it again.
    const int open = release();
    // EINTR is counted as closed and not retried, since on Linux the descriptor is released even
    // then.
    return open < 0 || ::close(open) == 0 || errno == EINTR;
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        // A short write only advances: writing 10000 bytes where the first write takes 4096 leaves
        // 5904 for the next turn.
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO is set for the caller.
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool makeDirectory(const QString &dir, mode_t mode)
{
    const QByteArray path = QFile::encodeName(dir);
    struct stat st;
    // stat follows links: an existing link to a directory counts as made and is left as it is.
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    const QString parent = QFileInfo(dir).absolutePath();
    // The parents are made first; the recursion stops at "/", whose absolutePath equals its
    // absoluteFilePath.
    if (parent != QFileInfo(dir).absoluteFilePath() && !makeDirectory(parent, mode))
        return false;
    if (::mkdir(path.constData(), mode) != 0)
        return errno == EEXIST && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    // mkdir's mode went through the umask; the directory is ours, not a link put in its place.
    FdCloser fd{::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // The descriptor is opened without following a link, so fchmod changes the directory that
    // mkdir made; errno tells why when it fails.
    return fd.fd >= 0 && ::fchmod(fd.fd, mode) == 0;
}

QByteArray temporaryPrefix(const QByteArray &targetName)
{
    // Room leaves space for the marker and the random characters within NAME_MAX: with 255,
    // ".tmp-" (5) and 6 characters, a target name is cut to 244 bytes.
    constexpr qsizetype Room = NAME_MAX - qsizetype(sizeof kTemporaryMarker - 1) -
                               kTemporaryRandomChars;
    return targetName.left(Room) + kTemporaryMarker;
}

QByteArray temporaryName(const QByteArray &targetName)
{
    static constexpr char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = temporaryPrefix(targetName);
    for (int i = 0; i < kTemporaryRandomChars; ++i)
        name += Alphabet[QRandomGenerator::global()->bounded(int(sizeof Alphabet) - 1)];
    return name;
}

namespace
{

// Removes the stale temporaries in folder whose names begin with prefix (any target's when it is
// empty).
int removeStaleTemporaries(int folder, const QByteArray &prefix, std::chrono::seconds olderThan)
{
    // "." is reopened for reading, because a folder held by an O_PATH descriptor cannot be listed.
    FdCloser listed{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // If fdopendir fails, listed still owns the descriptor and closes it.
    DIR *list = listed.fd < 0 ? nullptr : ::fdopendir(listed.fd);
    if (!list)
        return 0;
    listed.release(); // closedir closes it
    const int dir = ::dirfd(list);
    const std::string_view marker(kTemporaryMarker);
    // With a prefix the whole name before the six characters must equal it; without one only the
    // marker must come just before them. For prefix "status.tmp-", "status.tmp-a1B2c3" has 17
    // bytes, markerAt 6, and its first 11 bytes match.
    const auto temporaryName = [&](const char *name) {
        const std::string_view n(name);
        // A name that is only the marker and six characters (or shorter) never matches.
        if (n.size() <= marker.size() + kTemporaryRandomChars)
            return false;
        const std::string_view suffix = n.substr(n.size() - kTemporaryRandomChars);
        const size_t markerAt = n.size() - kTemporaryRandomChars - marker.size();
        if (prefix.isEmpty() ? n.substr(markerAt, marker.size()) != marker
                             : n.substr(0, markerAt + marker.size()) != prefix.constData())
            return false;
        return std::all_of(suffix.begin(), suffix.end(),
                           [](char c) { return std::isalnum(uchar(c)); });
    };
    // Files changed at or before this moment count as stale.
    const time_t before = ::time(nullptr) - time_t(olderThan.count());
    int removed = 0;
    while (const dirent *entry = ::readdir(list)) {
        if (!temporaryName(entry->d_name))
            continue;
        struct stat st;
        // Judged on the entry itself, not on anything it links to.
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_mtime > before)
            continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(list);
    return removed;
}

} // namespace

int removeStaleTemporaries(const QString &target, std::chrono::seconds olderThan)
{
    const QFileInfo info(target);
    // O_PATH is enough: the helper reopens "." from it for reading.
    const FdCloser folder{::open(QFile::encodeName(info.absolutePath()).constData(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0)
        return 0;
    // The prefix is cut as temporaryPrefix cuts it, so only this target's temporaries match.
    return removeStaleTemporaries(folder.fd, temporaryPrefix(QFile::encodeName(info.fileName())),
                                  olderThan);
}

int removeStaleTemporaries(int folder, std::chrono::seconds olderThan)
{
    // An empty prefix matches the temporaries of any target in the folder.
    return removeStaleTemporaries(folder, QByteArray(), olderThan);
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode,
                         Durability durability, const std::optional<FileOwner> &owner)
{
    const bool onDisk = durability == Durability::OnDisk;
    // A write takes milliseconds: one untouched for minutes was killed.
    removeStaleTemporaries(path, std::chrono::minutes(10));
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    // Six X's end the template because mkostemp replaces them with random characters; the name
    // then matches temporaryPrefix, so removeStaleTemporaries can recognize it.
    QByteArray temp = QFile::encodeName(info.path()) + '/' +
                      temporaryPrefix(QFile::encodeName(info.fileName())) +
                      QByteArray(kTemporaryRandomChars, 'X');
    // A fresh name, created exclusively: never a file someone put there, nor a link's target.
    FdCloser fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (fd.fd < 0)
        return false;
    // The content must be on the disk before the rename makes it the file.
    // Owner first: a change of owner clears the set-id bits.
    bool ok = (!owner || ::fchown(fd.fd, owner->uid, owner->gid) == 0 || errno == EPERM) &&
              ::fchmod(fd.fd, mode) == 0 && writeAll(fd.fd, bytes) &&
              (!onDisk || ::fsync(fd.fd) == 0);
    // Closed even when an earlier step failed, so the descriptor is not leaked; an error reported
    // at the close fails the write as well.
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        // The temporary is removed on failure, with errno kept from the step that failed.
        const int saved = errno;
        ::unlink(temp.constData());
        errno = saved;
        return false;
    }
    if (!onDisk)
        return true;
    // The rename reaches the disk with the directory.
    const FdCloser dir{::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // EINVAL from fsync on a directory, which some file systems give, counts as success.
    return dir.fd >= 0 && (::fsync(dir.fd) == 0 || errno == EINVAL);
}

std::optional<QByteArray> readFileNoFollow(const QString &path, qsizetype maxBytes)
{
    // Non-blocking: a pipe put at the path must not hold the reader.
    const FdCloser fd{::open(QFile::encodeName(path).constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0)
        return std::nullopt;
    return readRegularFile(fd.fd, maxBytes);
}

std::optional<QByteArray> readRegularFile(int fd, qsizetype maxBytes)
{
    struct stat st;
    // Judged on the open descriptor, so the file checked is the file read.
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        // A FIFO, device or directory is refused with EINVAL.
        errno = EINVAL;
        return std::nullopt;
    }
    try {
        // The size is a hint: the file may grow or shrink while it is read.
        QByteArray bytes(std::min<qint64>(maxBytes, qint64(st.st_size) + 1), Qt::Uninitialized);
        qsizetype size = 0;
        while (size < maxBytes) {
            // A file that grew past its stat size doubles the buffer, up to maxBytes: a full 101
            // becomes 202.
            if (size == bytes.size())
                bytes.resize(std::min<qint64>(maxBytes, qint64(size) * 2));
            const ssize_t n = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            size += n;
        }
        // Drops the room that was never filled.
        bytes.truncate(size);
        return bytes;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return std::nullopt;
    }
}

LockFile::LockFile(const QString &path, std::chrono::milliseconds wait) : m_path(path)
{
    using Clock = std::chrono::steady_clock;
    // O_NONBLOCK keeps a FIFO at path from blocking the open; O_NOFOLLOW makes a link fail with
    // ELOOP, which errorText explains.
    FdCloser fd{::open(QFile::encodeName(path).constData(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (fd.fd < 0) {
        m_error = errno;
        return;
    }
    struct stat st;
    // A failed fstat is reported as EINVAL too, in the same way as a file that is not regular.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = EINVAL;
        return;
    }
    // Judged on the descriptor, so the owner checked is the owner of the file that was opened.
    if (st.st_uid != ::geteuid()) {
        m_error = EPERM;
        return;
    }
    // A lock file made readable for others by an older version is closed to them from now on.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.fd, 0600) != 0) {
        m_error = errno;
        return;
    }

    struct flock lock;
    // Zeroed, so l_start and l_len of 0 lock the whole file, and l_pid is 0 as open file
    // description locks require.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const auto start = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Never blocks; on success the descriptor passes to m_fd and is no longer closed here.
        if (::fcntl(fd.fd, F_OFD_SETLK, &lock) == 0) {
            m_fd = fd.release();
            return;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN or EACCES mean another holder has the lock; any other errno is a failure at once.
        if (errno != EAGAIN && errno != EACCES) {
            m_error = errno;
            return;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // With a wait of zero the first refusal already ends in ETIMEDOUT.
        if (waited >= wait) {
            m_waitedMs = int(waited.count());
            m_error = ETIMEDOUT;
            return;
        }
        // Pauses of 1, 2, 4, 8 and 16 ms, then 25 ms each, never sleeping past the deadline.
        std::this_thread::sleep_for(std::min(pause, wait - waited));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

LockFile::~LockFile()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the description releases the lock
}

QString LockFile::errorText() const
{
    QString reason;
    switch (m_error) {
    case ETIMEDOUT:
        // Shown in seconds with one decimal: 2530 ms gives "2.5 s".
        reason = QStringLiteral("another holder has kept it for %1 s")
                     .arg(QString::number(m_waitedMs / 1000.0, 'f', 1));
        break;
    case ELOOP:
        reason = QStringLiteral("it is a symbolic link, which is not followed");
        break;
    case EPERM:
        reason = QStringLiteral("it belongs to another user");
        break;
    case EINVAL:
        reason = QStringLiteral("it is not a regular file");
        break;
    default:
        // Other errors, ELOOP from a link at the path among them, fall back to the system's text.
        reason = QString::fromLocal8Bit(std::strerror(m_error));
    }
    return QStringLiteral("Cannot lock %1: %2").arg(m_path, reason);
}

std::optional<WalkedPath> walkPath(const QString &path, QString *refusedLink)
{
    // The same limit the Linux kernel puts on links in one lookup.
    constexpr int MaxLinks = 40;
    if (path.isEmpty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    const auto openFolder = [](const char *name) {
        return FdCloser{::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC)};
    };
    WalkedPath walk;
    // The parts still to walk, the next one last; "x/.." goes where the system goes, to the
    // parent of what x resolves to, so the path is not cleaned first.
    const bool absolute = path.startsWith(u'/');
    walk.folder = openFolder(absolute ? "/" : ".");
    // A current directory of "/" leaves resolved empty, so the first part gives "/x" and not
    // "//x".
    if (!absolute && QDir::currentPath() != u'/')
        walk.resolved = QDir::currentPath();
    // pending is a stack with the next part last: "a/b" becomes ["b", "a"]; if a is a link to
    // "x/y", it becomes ["b", "y", "x"].
    QStringList pending = path.split(u'/', Qt::SkipEmptyParts);
    std::reverse(pending.begin(), pending.end());
    int links = 0;
    while (walk.folder.fd >= 0 && !pending.isEmpty()) {
        const QString part = pending.takeLast();
        const bool last = pending.isEmpty();
        if (part == u'.' || part == QLatin1String("..")) {
            // ENOENT, as the system reports for a path through a missing folder.
            if (walk.folderMissing) {
                errno = ENOENT; // as the system says of a path through a missing folder
                return std::nullopt;
            }
            if (part != u'.') {
                // ".." is taken from the folder's descriptor, whatever its name is now; the text
                // loses its last part, and "/x" becomes empty, which stands for "/".
                walk.folder.reset(::openat(walk.folder.fd, "..",
                                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                walk.resolved.truncate(std::max<qsizetype>(walk.resolved.lastIndexOf(u'/'), 0));
            }
            if (last) {
                walk.name = ".";
                walk.exists = true;
            }
            continue;
        }
        const QString next = walk.resolved + u'/' + part;
        walk.resolved = next;
        // Below a missing folder the parts only extend the text.
        if (walk.folderMissing)
            continue; // nothing below a missing folder is a link yet
        const QByteArray name = QFile::encodeName(part);
        // O_PATH with O_NOFOLLOW gives a descriptor of a link itself, so its owner and its target
        // can be read from it.
        FdCloser found{::openat(walk.folder.fd, name.constData(),
                                O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        struct stat st;
        if (found.fd < 0 || ::fstat(found.fd, &st) != 0) {
            // Only ENOENT marks a missing part; any other error ends the walk with that errno.
            if (errno != ENOENT)
                return std::nullopt;
            walk.name = name;
            walk.folderMissing = !last;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link's name leaves the text; the parts of its target take its place.
            walk.resolved.chop(part.size() + 1);
            // Judged on the link's own owner, from fstat of the link's own descriptor.
            if (!ownerTrusted(st.st_uid)) {
                if (refusedLink)
                    *refusedLink = next;
                errno = EPERM;
                return std::nullopt;
            }
            if (++links > MaxLinks) {
                errno = ELOOP;
                return std::nullopt;
            }
            QByteArray target(PATH_MAX, Qt::Uninitialized);
            // An empty name reads the link held by the O_PATH descriptor; the result has no
            // terminating null.
            const ssize_t size = ::readlinkat(found.fd, "", target.data(), size_t(target.size()));
            if (size < 0)
                return std::nullopt;
            // A result that fills the whole buffer may have been cut, so it is refused.
            if (size >= target.size()) {
                errno = ENAMETOOLONG;
                return std::nullopt;
            }
            target.truncate(size);
            // An absolute target restarts the walk at "/"; a relative one goes on from the folder
            // that holds the link.
            if (target.startsWith('/')) {
                walk.folder = openFolder("/");
                walk.resolved.clear();
            }
            const QStringList parts = QFile::decodeName(target).split(u'/', Qt::SkipEmptyParts);
            for (auto it = parts.crbegin(); it != parts.crend(); ++it)
                pending.append(*it);
            continue;
        }
        // A last part that is a directory is not entered: folder stays its parent and name is its
        // name.
        if (last) {
            walk.name = name;
            walk.exists = true;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return std::nullopt;
        } else {
            walk.folder = std::move(found);
        }
    }
    // A failed open of "/", "." or ".." leaves folder closed and ends the loop.
    if (walk.folder.fd < 0)
        return std::nullopt;
    return walk;
}

std::optional<QString> resolveOwnLinks(const QString &path, QString *refusedLink)
{
    const std::optional<WalkedPath> walk = walkPath(path, refusedLink);
    if (!walk)
        return std::nullopt;
    // An empty text stands for "/".
    return walk->resolved.isEmpty() ? QStringLiteral("/") : walk->resolved;
}

QString foreignFileReason(const struct stat &folderSt, const struct stat &st)
{
    // Both must hold: a file of uid 1000 in a root-owned 1777 folder is refused for a root caller,
    // but the same file in a 0755 folder is accepted.
    const bool othersWrite = folderSt.st_mode & (S_IWGRP | S_IWOTH);
    const bool planted = (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
                         st.st_uid != ::geteuid() && st.st_uid != folderSt.st_uid;
    return othersWrite && planted
               ? QStringLiteral("The file belongs to another user in a folder others may write")
               : QString();
}

int openInFolder(const WalkedPath &place, int flags, mode_t mode, struct stat *st,
                 QString *refusal)
{
    if (place.folderMissing) {
        errno = ENOENT;
        return -1;
    }
    // These flags are added whatever the caller passes.
    flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // An existing file is opened without O_CREAT, so that it is judged here whatever the
    // kernel's own rules for such opens are set to; a missing one is made, never taken over.
    FdCloser file;
    // Opens without O_CREAT first; a missing file is then made with O_EXCL. EEXIST there means it
    // appeared between the two opens, so the loop opens it again, 11 attempts at most.
    for (int attempt = 0; file.fd < 0; ++attempt) {
        file.fd = ::openat(place.folder.fd, place.name.constData(), flags & ~O_CREAT);
        if (file.fd < 0 && errno == ENOENT && (flags & O_CREAT))
            file.fd = ::openat(place.folder.fd, place.name.constData(), flags | O_EXCL, mode);
        if (file.fd < 0 && (errno != EEXIST || !(flags & O_CREAT) || attempt == 10))
            return -1;
    }
    struct stat folderSt;
    // The opened file and the walked folder are judged by descriptor, not by name.
    if (::fstat(file.fd, st) != 0 || ::fstat(place.folder.fd, &folderSt) != 0)
        return -1;
    // A file this call created belongs to the caller and so is never refused; on refusal FdCloser
    // closes the file and keeps EPERM.
    if (const QString reason = foreignFileReason(folderSt, *st); !reason.isEmpty()) {
        if (refusal)
            *refusal = reason;
        errno = EPERM;
        return -1;
    }
    return file.release();
}

} // namespace vq

#include "platform/safe_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QChar(u'0'));
}

bool ownerTrusted(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

QString systemReason(const QString &path)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
}

// path with every link on the way followed, each of them root's or ours; else nullopt and why.
std::optional<QString> resolveTrusted(const QString &path, QString &reason)
{
    QString link;
    std::optional<QString> resolved = resolveOwnLinks(path, &link);
    if (resolved)
        return resolved;
    if (errno != EPERM) {
        reason = systemReason(path);
        return std::nullopt;
    }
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
        const bool othersWrite = st.st_mode & (S_IWGRP | S_IWOTH);
        if (othersWrite && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
            return QStringLiteral("others may write to the folder %1 above it (mode %2)")
                .arg(*folder, modeText(st.st_mode));
        if (*folder == u'/')
            return {};
        folder = QFileInfo(*folder).path();
    }
}

} // namespace

QString untrustedDirectoryReason(const QString &dir)
{
    const QString path = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory but a link or a file");
    if (!ownerTrusted(st.st_uid))
        return QStringLiteral("it belongs to user %1, neither root nor the caller").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to it (mode %1)").arg(modeText(st.st_mode));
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
    while (existing != u'/' && ::lstat(QFile::encodeName(existing).constData(), &st) != 0)
        existing = QFileInfo(existing).path();
    // A link there is a way to the folder, as a link above a folder is.
    QString reason;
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
    const std::lock_guard lock(m_mutex);
    m_any = true;
    return std::exchange(m_last, text) != text;
}

void RepeatedRefusals::passed()
{
    if (!m_any.load(std::memory_order_relaxed))
        return;
    const std::lock_guard lock(m_mutex);
    m_last.clear();
    m_any = false;
}

QString prepareTrustedDirectory(const QString &dir, mode_t mode, bool *refused)
{
    if (refused)
        *refused = true;
    bool missing = false;
    QString reason = untrustedPlaceReason(dir, &missing);
    if (missing && reason.isEmpty()) {
        if (!makeDirectory(dir, mode)) {
            if (refused)
                *refused = false;
            return QString::fromLocal8Bit(strerror(errno));
        }
        reason = untrustedDirectoryReason(dir);
    }
    if (!reason.isEmpty())
        errno = EACCES;
    return reason;
}

FdCloser::~FdCloser()
{
    if (fd >= 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

bool FdCloser::close()
{
    const int open = release();
    return open < 0 || ::close(open) == 0 || errno == EINTR;
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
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
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    const QString parent = QFileInfo(dir).absolutePath();
    if (parent != QFileInfo(dir).absoluteFilePath() && !makeDirectory(parent, mode))
        return false;
    if (::mkdir(path.constData(), mode) != 0)
        return errno == EEXIST && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    // mkdir's mode went through the umask; the directory is ours, not a link put in its place.
    FdCloser fd{::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    return fd.fd >= 0 && ::fchmod(fd.fd, mode) == 0;
}

int removeStaleTemporaries(const QString &target, std::chrono::seconds olderThan)
{
    const QFileInfo info(target);
    const QByteArray prefix = QFile::encodeName(info.fileName()) + kTemporaryMarker;
    // glibc opens the directory close-on-exec.
    DIR *list = ::opendir(QFile::encodeName(info.absolutePath()).constData());
    if (!list)
        return 0;
    const int dir = ::dirfd(list);
    const auto ourName = [&](const char *name) {
        const std::string_view n(name);
        if (!n.starts_with(std::string_view(prefix.constData(), size_t(prefix.size()))))
            return false;
        const std::string_view suffix = n.substr(size_t(prefix.size()));
        return suffix.size() == kTemporaryRandomChars &&
               std::all_of(suffix.begin(), suffix.end(),
                           [](char c) { return std::isalnum(uchar(c)); });
    };
    const time_t before = ::time(nullptr) - time_t(olderThan.count());
    int removed = 0;
    while (const dirent *entry = ::readdir(list)) {
        if (!ourName(entry->d_name))
            continue;
        struct stat st;
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_mtime > before)
            continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(list);
    return removed;
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode,
                         Durability durability, const std::optional<FileOwner> &owner)
{
    const bool onDisk = durability == Durability::OnDisk;
    // A write takes milliseconds: one untouched for minutes was killed.
    removeStaleTemporaries(path, std::chrono::minutes(10));
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + kTemporaryMarker + QByteArray(kTemporaryRandomChars, 'X');
    // A fresh name, created exclusively: never a file someone put there, nor a link's target.
    FdCloser fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (fd.fd < 0)
        return false;
    // The content must be on the disk before the rename makes it the file.
    // Owner first: a change of owner clears the set-id bits.
    bool ok = (!owner || ::fchown(fd.fd, owner->uid, owner->gid) == 0 || errno == EPERM) &&
              ::fchmod(fd.fd, mode) == 0 && writeAll(fd.fd, bytes) &&
              (!onDisk || ::fsync(fd.fd) == 0);
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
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
    return dir.fd >= 0 && (::fsync(dir.fd) == 0 || errno == EINVAL);
}

std::optional<QByteArray> readFileNoFollow(const QString &path, qsizetype maxBytes)
{
    // Non-blocking: a pipe put at the path must not hold the reader.
    FdCloser fd{::open(QFile::encodeName(path).constData(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    QByteArray bytes(maxBytes, Qt::Uninitialized);
    qsizetype size = 0;
    while (size < maxBytes) {
        const ssize_t n = ::read(fd.fd, bytes.data() + size, size_t(maxBytes - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        size += n;
    }
    bytes.truncate(size);
    return bytes;
}

LockFile::LockFile(const QString &path, std::chrono::milliseconds wait) : m_path(path)
{
    using Clock = std::chrono::steady_clock;
    FdCloser fd{::open(QFile::encodeName(path).constData(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (fd.fd < 0) {
        m_error = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = EINVAL;
        return;
    }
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
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const auto start = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::fcntl(fd.fd, F_OFD_SETLK, &lock) == 0) {
            m_fd = fd.release();
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES) {
            m_error = errno;
            return;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (waited >= wait) {
            m_waitedMs = int(waited.count());
            m_error = ETIMEDOUT;
            return;
        }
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
        reason = QString::fromLocal8Bit(std::strerror(m_error));
    }
    return QStringLiteral("Cannot lock %1: %2").arg(m_path, reason);
}

std::optional<QString> resolveOwnLinks(const QString &path, QString *refusedLink)
{
    constexpr int MaxLinks = 40;
    if (path.isEmpty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    // The parts still to walk, the next one last; "x/.." goes where the system goes, to the
    // parent of what x resolves to, so the path is not cleaned first.
    const QString absolute = path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path;
    QStringList pending = absolute.split(u'/', Qt::SkipEmptyParts);
    std::reverse(pending.begin(), pending.end());
    QString resolved; // free of links; empty for "/"
    bool missing = false;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeLast();
        if (part == u'.')
            continue;
        if (part == QLatin1String("..")) {
            if (missing) {
                errno = ENOENT; // as the system says of a path through a missing folder
                return std::nullopt;
            }
            resolved.truncate(std::max<qsizetype>(resolved.lastIndexOf(u'/'), 0));
            continue;
        }
        const QString next = resolved + u'/' + part;
        struct stat st;
        if (missing || ::lstat(QFile::encodeName(next).constData(), &st) != 0) {
            if (!missing && errno != ENOENT)
                return std::nullopt;
            missing = true; // nothing below a missing part is a link yet
            resolved = next;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISDIR(st.st_mode) && !pending.isEmpty()) {
                errno = ENOTDIR;
                return std::nullopt;
            }
            resolved = next;
            continue;
        }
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
        const ssize_t size =
            ::readlink(QFile::encodeName(next).constData(), target.data(), size_t(target.size()));
        if (size < 0)
            return std::nullopt;
        if (size >= target.size()) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
        target.truncate(size);
        if (target.startsWith('/'))
            resolved.clear();
        const QStringList parts = QFile::decodeName(target).split(u'/', Qt::SkipEmptyParts);
        for (auto it = parts.crbegin(); it != parts.crend(); ++it)
            pending.append(*it);
    }
    return resolved.isEmpty() ? QStringLiteral("/") : resolved;
}

} // namespace vq

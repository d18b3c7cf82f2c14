/*
 * Shared service-manager helpers. They cover naming the per-service files in the run directory and
 * preparing and checking the run and log directories, with refusals reported under the manager's
 * event source. They also cover writing and reading each service's status file as key=value lines,
 * and judging whether its recorded process still lives. currentStatus combines the status file,
 * the boot id and that liveness check into the status the manager reports. A per-service lock file
 * serialises changes, and the registry delete flag removes a service once it is marked and
 * stopped. Small helpers cover full socket reads and writes with a deadline, Unix socket
 * addresses, control refusals and a pipe.
 */
#include "platform/service_shared.h"

#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/registry_store.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vq::scm
{

namespace
{

// The status fields as "key=value" lines of the status file.
constexpr std::pair<const char *, quint32 SERVICE_STATUS::*> kStatusFields[] = {
    {"type", &SERVICE_STATUS::dwServiceType},
    {"state", &SERVICE_STATUS::dwCurrentState},
    {"accepted", &SERVICE_STATUS::dwControlsAccepted},
    {"exit", &SERVICE_STATUS::dwWin32ExitCode},
    {"specific", &SERVICE_STATUS::dwServiceSpecificExitCode},
    {"checkpoint", &SERVICE_STATUS::dwCheckPoint},
    {"waithint", &SERVICE_STATUS::dwWaitHint},
};

// Registry value under the service key; a nonzero DWORD marks the service for deletion.
const QString kDeleteFlag = QStringLiteral("DeleteFlag");

} // namespace

QString runPath(const QString &name, const char *suffix)
{
    // The name is lowercased, so "Web" and "web" share files. Example: "Web" with ".status" gives
    // <run dir>/web.status.
    return serviceRunDir() + u'/' + name.toLower() + QLatin1String(suffix);
}

namespace
{

// Per thread: lastFailureReason returns what the calling thread set last.
thread_local QString failureReason;

struct ServiceDirectory {
    QString path;
    const char *what; // "run", "log"
};

ServiceDirectory runDirectory()
{
    return {serviceRunDir(), "run"};
}

QString refusalText(const ServiceDirectory &dir, const QString &reason)
{
    return QStringLiteral("The %1 directory %2 is refused: %3. It must be a directory of root (or "
                          "of the user running the services) that only its owner may write to, "
                          "such as mode 0755, in folders nobody else may write to.")
        .arg(QLatin1String(dir.what), dir.path, reason);
}

// An empty reason means the directory is ready. Not refused means it could not be made or
// inspected: errno, as left by that call, picks access denied or path not found, and nothing is
// logged. Refused means it fails the ownership or mode rules: that is logged to the event log and
// gives access denied.
bool prepareServiceDirectory(const ServiceDirectory &dir, quint32 &error, QString *reasonOut)
{
    bool refused = false;
    const QString reason = prepareTrustedDirectory(dir.path, 0755, &refused);
    if (reason.isEmpty())
        return true;
    if (!refused) {
        error = errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                    : ERROR_PATH_NOT_FOUND;
        if (reasonOut)
            *reasonOut = QStringLiteral("The %1 directory %2 cannot be made: %3")
                             .arg(QLatin1String(dir.what), dir.path, reason);
        return false;
    }
    const QString text = refusalText(dir, reason);
    reportManagerError(text);
    error = ERROR_ACCESS_DENIED;
    if (reasonOut)
        *reasonOut = text;
    return false;
}

} // namespace

void setFailureReason(const QString &reason)
{
    failureReason = reason;
}

bool prepareRunDir(quint32 &error, QString *reason)
{
    return prepareServiceDirectory(runDirectory(), error, reason);
}

bool prepareLogDir(quint32 &error, QString *reason)
{
    return prepareServiceDirectory({serviceLogDir(), "log"}, error, reason);
}

bool checkRunDir(quint32 &error, QString *reasonOut)
{
    // Only checks, never creates, unlike prepareRunDir.
    const ServiceDirectory dir = runDirectory();
    bool missing = false;
    const QString reason = untrustedPlaceReason(dir.path, &missing);
    // A query may come every second: the administrator hears of each refusal once.
    static RepeatedRefusals refusals;
    if (reason.isEmpty()) {
        refusals.passed();
        return true;
    }
    const QString text = refusalText(dir, reason);
    if (refusals.isNew(text))
        reportManagerError(text);
    error = ERROR_ACCESS_DENIED;
    if (reasonOut)
        *reasonOut = text;
    return false;
}

void reportManagerError(const QString &text)
{
    reportEvent(QStringLiteral("Service Control Manager"), EVENTLOG_ERROR_TYPE, 0, 0, {text});
}

QByteArray currentBootId()
{
    // Read once per process and cached. If unreadable it stays empty: status files then carry no
    // boot line and currentStatus skips the boot comparison.
    static const QByteArray id = [] {
        const auto bytes = readFileNoFollow(QStringLiteral("/proc/sys/kernel/random/boot_id"), 64);
        return bytes ? bytes->trimmed() : QByteArray();
    }();
    return id;
}

quint64 processStartTime(qint64 pid, char *stateOut)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The command name in parentheses may hold spaces or parentheses, so parsing starts after the
    // last ')'. From there field 0 is the state and field 19 is the start time in clock ticks
    // since boot. Any failure returns 0.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return 0;
    if (stateOut)
        *stateOut = fields.at(0).isEmpty() ? '?' : fields.at(0).at(0);
    return fields.at(19).toULongLong();
}

bool processAlive(qint64 pid, quint64 startTime)
{
    if (pid <= 0)
        return false;
    char state = '?';
    const quint64 now = processStartTime(pid, &state);
    // Without a readable stat, signal 0 probes existence; EPERM means the process exists but
    // belongs to another user.
    if (now == 0)
        return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    if (state == 'Z' || state == 'X')
        return false;
    // A start time of 0 means unknown, so any live pid counts. Example: recorded 900, now 950, so
    // the pid was reused and the process is not alive.
    return startTime == 0 || now == startTime;
}

bool writeStatusFile(const QString &path, const StatusRecord &r)
{
    // Yields lines such as "pid=123", "starttime=456", "connected=1", optionally "boot=<id>", then
    // one line per status field.
    QByteArray text = "pid=" + QByteArray::number(r.pid) +
                      "\nstarttime=" + QByteArray::number(r.startTime) +
                      "\nconnected=" + QByteArray::number(r.connected ? 1 : 0) + '\n';
    if (!currentBootId().isEmpty())
        text += "boot=" + currentBootId() + '\n';
    for (const auto &[key, field] : kStatusFields)
        text += QByteArray(key) + '=' + QByteArray::number(r.status.*field) + '\n';
    return writeFileAtomically(path, text, 0644);
}

std::optional<StatusRecord> readStatusFile(const QString &path)
{
    // At most 4096 bytes. Lines without '=' and unknown keys are skipped; absent keys keep the
    // record's defaults.
    const auto text = readFileNoFollow(path, 4096);
    if (!text)
        return std::nullopt;
    StatusRecord r;
    for (const QByteArray &line : text->split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        if (key == "boot") {
            r.boot = line.mid(eq + 1);
            continue;
        }
        // Unparsable values read as 0; status fields keep only the low 32 bits.
        const quint64 v = line.mid(eq + 1).toULongLong();
        if (key == "pid")
            r.pid = qint64(v);
        else if (key == "starttime")
            r.startTime = v;
        else if (key == "connected")
            r.connected = v != 0;
        for (const auto &[name, field] : kStatusFields)
            if (key == name)
                r.status.*field = quint32(v);
    }
    return r;
}

SERVICE_STATUS currentStatus(const QString &name, StatusRecord *recordOut)
{
    // Checked in order: no file, another boot, recorded stopped, process gone, otherwise the
    // recorded status unchanged.
    SERVICE_STATUS s;
    const auto record = readStatusFile(runPath(name, ".status"));
    if (!record)
        return s;
    if (recordOut)
        *recordOut = *record;
    if (!record->boot.isEmpty() && record->boot != currentBootId()) {
        // Left from before the machine's last start (a run dir that outlives it): no process
        // of that boot runs, whatever process now has its id.
        s.dwServiceType = record->status.dwServiceType;
        return s;
    }
    if (record->status.dwCurrentState == SERVICE_STOPPED) {
        s = record->status;
        // A stopped record publishes no accepted controls, checkpoint or wait hint, whatever the
        // file holds.
        s.dwControlsAccepted = 0;
        s.dwCheckPoint = 0;
        s.dwWaitHint = 0;
        return s;
    }
    if (!processAlive(record->pid, record->startTime)) {
        s.dwServiceType = record->status.dwServiceType;
        // A process that vanished without reporting stopped reads as aborted.
        s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        return s;
    }
    return record->status;
}

ServiceLock::ServiceLock(const QString &name)
{
    // On a run-dir failure no lock is attempted and m_error and m_reason come from the
    // preparation.
    if (!prepareRunDir(m_error, &m_reason))
        return;
    m_lock.emplace(runPath(name, ".lock"), std::chrono::milliseconds(kServiceLockWaitMs));
    if (m_lock->ok())
        return;
    const int err = m_lock->error();
    // Example: a lock still held after kServiceLockWaitMs gives ETIMEDOUT, reported as the
    // database being locked.
    m_error = err == ETIMEDOUT                  ? quint32(ERROR_SERVICE_DATABASE_LOCKED)
              : err == ENOENT || err == ENOTDIR ? quint32(ERROR_PATH_NOT_FOUND)
                                                : quint32(ERROR_ACCESS_DENIED);
    m_reason = m_lock->errorText();
    // One who may only read the run dir cannot open the file: nothing the administrator need
    // hear of. A link, another user's file or a wait that ran out is.
    if (err != EACCES && err != ENOENT && err != ENOTDIR)
        reportManagerError(m_reason);
}

bool isMarkedForDelete(const QString &name)
{
    // A registry read failure counts as not marked.
    try {
        const auto flag = RegistryStore::readValue(serviceKeyPath(name), kDeleteFlag);
        return flag && flag->type == RegType::Dword && flag->dword != 0;
    } catch (const Exception &) {
        return false;
    }
}

void markForDelete(const QString &name)
{
    RegistryStore::writeValue(serviceKeyPath(name), kDeleteFlag, RegValue::number(1));
}

Deletion removeIfDeletedAndStopped(const QString &name)
{
    if (!isMarkedForDelete(name))
        return Deletion::NotMarked;
    // Under the lock, so a remover that read the flag never deletes a service installed since.
    const ServiceLock lock(name);
    if (!lock.ok())
        return Deletion::Pending;
    return removeIfDeletedAndStoppedLocked(name);
}

Deletion removeIfDeletedAndStoppedLocked(const QString &name)
{
    // Re-checked under the lock: another remover may already have deleted it, or a new install may
    // have cleared it.
    if (!isMarkedForDelete(name))
        return Deletion::NotMarked;
    // A service still running stays marked; the removal happens on a later call.
    if (currentStatus(name).dwCurrentState != SERVICE_STOPPED)
        return Deletion::Pending;
    try {
        RegistryStore::deleteKey(serviceKeyPath(name));
        RegistryStore::deleteKey(eventSourceKeyPath(name));
    } catch (const Exception &) {
        return Deletion::Pending;
    }
    // The status file goes only after both keys are deleted.
    QFile::remove(runPath(name, ".status"));
    return Deletion::Removed;
}

bool readFull(int fd, void *buf, size_t size, int timeoutMs)
{
    auto *p = static_cast<char *>(buf);
    // One deadline covers the whole read, not each chunk. EINTR retries, and end of file or
    // timeout gives false after a partial read may have consumed bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool writeFull(int fd, const void *buf, size_t size)
{
    const auto *p = static_cast<const char *>(buf);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; send() needs a
        // socket.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool fillSocketAddress(const QString &path, sockaddr_un &addr)
{
    const QByteArray encoded = QFile::encodeName(path);
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The zeroed buffer must keep a terminating NUL, so a path as long as sun_path is rejected.
    if (size_t(encoded.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

// 0 means the control may be sent. Stopped and pending states refuse everything; otherwise stop,
// pause, continue and shutdown need their accept bit. Interrogate and other codes pass. Example:
// running with only shutdown accepted refuses stop with ERROR_INVALID_SERVICE_CONTROL.
quint32 controlRefusal(const SERVICE_STATUS &s, quint32 control)
{
    if (s.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING ||
        s.dwCurrentState == SERVICE_CONTINUE_PENDING || s.dwCurrentState == SERVICE_PAUSE_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    quint32 needed = 0;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        needed = SERVICE_ACCEPT_STOP;
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        needed = SERVICE_ACCEPT_SHUTDOWN;
        break;
    default:
        return 0;
    }
    return (s.dwControlsAccepted & needed) ? 0 : quint32(ERROR_INVALID_SERVICE_CONTROL);
}

bool Pipe::open()
{
    // O_CLOEXEC keeps both ends from being inherited across exec.
    return ::pipe2(fd, O_CLOEXEC) == 0;
}

void Pipe::closeEnd(int i)
{
    // Marks the end closed, so a second call or the destructor does nothing.
    if (fd[i] >= 0)
        ::close(fd[i]);
    fd[i] = -1;
}

Pipe::~Pipe()
{
    closeEnd(0);
    closeEnd(1);
}

} // namespace vq::scm

namespace vq
{

QString lastFailureReason()
{
    return scm::failureReason;
}

} // namespace vq

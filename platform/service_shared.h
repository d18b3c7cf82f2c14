#pragma once

// What the manager side (service_control.cpp) and the service side (service_dispatcher.cpp) of
// the service control layer share: the files in the run dir, the control protocol on the
// socket, whether a service's process still lives, and the removal of a service that was
// deleted while it ran. Internal to the layer.

#include "platform/safe_files.h"
#include "platform/service_control.h"

#include <QString>
#include <chrono>
#include <optional>
#include <sys/un.h>

namespace vq::scm
{

// The environment StartService gives the one process that may connect as the dispatcher.
inline constexpr auto kServiceEnv = "VQ_SCM_SERVICE";
inline constexpr auto kTicketEnv = "VQ_SCM_TICKET";
inline constexpr auto kArgsEnv = "VQ_SCM_ARGS"; // the start arguments, as a JSON array

// How long a start waits for its process to connect, and how long anyone waits for a service's
// lock: longer than a start holds it.
inline constexpr int kStartTimeoutMs = 30000;
inline constexpr int kServiceLockWaitMs = kStartTimeoutMs + 10000;

// The words behind the calling thread's last failure (lastFailureReason()).
void setFailureReason(const QString &reason);

template <typename T> T fail(quint32 code, T result)
{
    SetLastError(code);
    setFailureReason({});
    return result;
}

template <typename T> T fail(quint32 code, const QString &reason, T result)
{
    SetLastError(code);
    setFailureReason(reason);
    return result;
}

// How long a control waits for the service, its connect and its reply together (30 s); tests
// shorten it.
std::chrono::milliseconds controlTimeout();
void setControlTimeout(std::chrono::milliseconds timeout);

// "<run dir>/<name in lower case><suffix>": ".status", ".ctl", ".ticket", ".lock".
QString runPath(const QString &name, const char *suffix);

// Makes the run dir (0755) when it is missing. Whoever can write to it, or to a folder above it,
// could plant links at the paths of root's files or swap the folder for one of theirs, so it is
// refused (ERROR_ACCESS_DENIED, with an event-log entry saying why) unless it is a directory, not
// a link, owned by root or the caller, and writable by nobody else, and so is every folder above
// it (untrustedDirectoryReason). False with the Windows error in error and the words in reason.
bool prepareRunDir(quint32 &error, QString *reason = nullptr);
// The same for the log dir, a started service's working directory.
bool prepareLogDir(quint32 &error, QString *reason = nullptr);
// The same check for whoever only reads the run dir (a status file, a control socket), making
// nothing: a missing run dir (no service has run) passes when nobody else could make it.
bool checkRunDir(quint32 &error, QString *reason = nullptr);

// An error entry of the manager, as the system's service control manager writes its own.
void reportManagerError(const QString &text);

// The boot the machine runs now (/proc/sys/kernel/random/boot_id); empty when unknown.
QByteArray currentBootId();

// Field 22 of /proc/<pid>/stat tells a process apart from a later one with the same id.
quint64 processStartTime(qint64 pid, char *stateOut = nullptr);
bool processAlive(qint64 pid, quint64 startTime);

struct StatusRecord {
    SERVICE_STATUS status;
    qint64 pid = 0;
    quint64 startTime = 0;
    bool connected = false;
    QByteArray boot; // the boot it was written in; written as the current one
};

// Status files are 0644: anyone may query a service.
bool writeStatusFile(const QString &path, const StatusRecord &record);
std::optional<StatusRecord> readStatusFile(const QString &path);

// The status as the manager sees it: a record whose process is gone reads as stopped, and one
// from an earlier boot as never started.
SERVICE_STATUS currentStatus(const QString &name, StatusRecord *recordOut = nullptr);

// Holds the exclusive lock on "<run dir>/<name>.lock" (a LockFile) while it lives, after
// prepareRunDir. Whoever starts or deletes a service, or removes a deleted one, takes it first
// and the registry store's lock only under it. Not re-entrant: one per service and process at
// a time. A wait longer than kServiceLockWaitMs ends with ERROR_SERVICE_DATABASE_LOCKED.
class ServiceLock
{
public:
    explicit ServiceLock(const QString &name);
    ServiceLock(const ServiceLock &) = delete;
    ServiceLock &operator=(const ServiceLock &) = delete;
    bool ok() const { return m_lock && m_lock->ok(); }
    quint32 error() const { return m_error; } // the Windows error when not ok
    const QString &reason() const { return m_reason; }

private:
    std::optional<LockFile> m_lock;
    quint32 m_error = ERROR_SUCCESS;
    QString m_reason;
};

// A deleted service whose process still runs is only marked ("DeleteFlag" in its key, as
// Windows keeps it). Once it reads as stopped, whoever sees that first (the service process
// reporting stopped, or any manager call) removes its key, its event-log source key and its
// status file.
enum class Deletion {
    NotMarked,
    Pending, // marked, still running
    Removed, // marked, and gone now
};
bool isMarkedForDelete(const QString &name);
void markForDelete(const QString &name);
// Takes the service's lock: never call it while holding a ServiceLock of the same service. A
// caller that cannot take it (one who may only read) removes nothing: Pending.
Deletion removeIfDeletedAndStopped(const QString &name);
// The same under the service's lock, which the caller holds.
Deletion removeIfDeletedAndStoppedLocked(const QString &name);

bool readFull(int fd, void *buf, size_t size, int timeoutMs);
bool writeFull(int fd, const void *buf, size_t size);
bool fillSocketAddress(const QString &path, sockaddr_un &addr);

// Control protocol on the socket: the client sends the code (4 bytes); the service answers with
// an error code and the seven status fields (4 bytes each, host order).
struct ControlReply {
    quint32 error = 0;
    SERVICE_STATUS status;
};
static_assert(sizeof(ControlReply) == 32);

// Which error a control gets in a given status before it reaches the service.
quint32 controlRefusal(const SERVICE_STATUS &status, quint32 control);

struct Pipe {
    int fd[2] = {-1, -1};
    bool open();
    void closeEnd(int i);
    ~Pipe();
};

} // namespace vq::scm

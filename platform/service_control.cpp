#include "platform/service_control.h"

#include "platform/exceptions.h"
#include "platform/registry_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace vq
{

namespace
{

constexpr auto kServiceEnv = "VQ_SCM_SERVICE";
constexpr auto kTicketEnv = "VQ_SCM_TICKET";
constexpr auto kArgsEnv = "VQ_SCM_ARGS"; // the start arguments, as a JSON array
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;

// ---- handles ---------------------------------------------------------------------------------

struct HandleData {
    bool isManager = false;
    quint32 access = 0;
    QString name;
};

std::mutex handleMutex;
std::map<SC_HANDLE, HandleData> handles;
SC_HANDLE nextHandle = 0x100;

SC_HANDLE newHandle(HandleData data)
{
    std::lock_guard lock(handleMutex);
    SC_HANDLE h = nextHandle++;
    handles.emplace(h, std::move(data));
    return h;
}

std::optional<HandleData> lookup(SC_HANDLE h, bool manager)
{
    std::lock_guard lock(handleMutex);
    auto it = handles.find(h);
    if (it == handles.end() || it->second.isManager != manager)
        return std::nullopt;
    return it->second;
}

template <typename T> T fail(quint32 code, T result)
{
    SetLastError(code);
    return result;
}

// ---- rights --------------------------------------------------------------------------------

bool writableFrom(QString path)
{
    // The nearest existing ancestor decides whether the path can be created.
    QFileInfo info(path);
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath())
            return false;
        info = QFileInfo(parent);
    }
    return ::access(QFile::encodeName(info.absoluteFilePath()).constData(), W_OK) == 0;
}

bool mayWriteRegistry()
{
    const QString file = RegistryStore::filePath();
    if (QFileInfo::exists(file))
        return writableFrom(file) && writableFrom(QFileInfo(file).absolutePath());
    return writableFrom(file);
}

constexpr quint32 kManagerReadRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | 0x0010 |
                                       0x20000; // query lock status, read control
constexpr quint32 kServiceReadRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | 0x0008 | SERVICE_INTERROGATE | 0x0100 | 0x20000;

// ---- files ---------------------------------------------------------------------------------

QString runPath(const QString &name, const char *suffix)
{
    return serviceRunDir() + u'/' + name.toLower() + QLatin1String(suffix);
}

quint32 errnoToWin(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PROCESS_ABORTED;
    }
}

bool ensureDir(const QString &dir, quint32 &error)
{
    if (QDir().mkpath(dir))
        return true;
    error = writableFrom(dir) ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    return false;
}

// Field 22 of /proc/<pid>/stat tells a process apart from a later one with the same id.
quint64 processStartTime(qint64 pid, char *stateOut = nullptr)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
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
    if (now == 0)
        return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    if (state == 'Z' || state == 'X')
        return false;
    return startTime == 0 || now == startTime;
}

struct StatusRecord {
    SERVICE_STATUS status;
    qint64 pid = 0;
    quint64 startTime = 0;
    bool connected = false;
};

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

bool writeStatusFile(const QString &path, const StatusRecord &r)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray text = "pid=" + QByteArray::number(r.pid) +
                      "\nstarttime=" + QByteArray::number(r.startTime) +
                      "\nconnected=" + QByteArray::number(r.connected ? 1 : 0) + '\n';
    for (const auto &[key, field] : kStatusFields)
        text += QByteArray(key) + '=' + QByteArray::number(r.status.*field) + '\n';
    f.write(text);
    return f.commit();
}

std::optional<StatusRecord> readStatusFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    StatusRecord r;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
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

// The status as the manager sees it: a record whose process is gone reads as stopped.
SERVICE_STATUS currentStatus(const QString &name, StatusRecord *recordOut = nullptr)
{
    SERVICE_STATUS s;
    const auto record = readStatusFile(runPath(name, ".status"));
    if (!record)
        return s;
    if (recordOut)
        *recordOut = *record;
    if (record->status.dwCurrentState == SERVICE_STOPPED) {
        s = record->status;
        s.dwControlsAccepted = 0;
        s.dwCheckPoint = 0;
        s.dwWaitHint = 0;
        return s;
    }
    if (!processAlive(record->pid, record->startTime)) {
        s.dwServiceType = record->status.dwServiceType;
        s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        return s;
    }
    return record->status;
}

// Holds an exclusive lock on "<run dir>/<name>.lock" so two starts cannot race.
class StartLock
{
public:
    explicit StartLock(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~StartLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

QStringList splitImagePath(const QString &imagePath)
{
    const QString trimmed = imagePath.trimmed();
    if (trimmed.startsWith(u'"')) {
        const qsizetype end = trimmed.indexOf(u'"', 1);
        if (end < 0)
            return {trimmed.mid(1)};
        QStringList list{trimmed.mid(1, end - 1)};
        list += QProcess::splitCommand(trimmed.mid(end + 1));
        return list;
    }
    return QProcess::splitCommand(trimmed);
}

bool readFull(int fd, void *buf, size_t size, int timeoutMs)
{
    auto *p = static_cast<char *>(buf);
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
    if (size_t(encoded.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
    return true;
}

// Control protocol on the socket: the client sends the code (4 bytes); the service answers with
// an error code and the seven status fields (4 bytes each, host order).
struct ControlReply {
    quint32 error = 0;
    SERVICE_STATUS status;
};
static_assert(sizeof(ControlReply) == 32);

// Which error a control gets in a given status before it reaches the service.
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

std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind(std::string(kServiceEnv) + '=', 0) == 0 ||
            entry.rfind(std::string(kTicketEnv) + '=', 0) == 0 ||
            entry.rfind(std::string(kArgsEnv) + '=', 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i)
    {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
};

} // namespace

// ---- paths -----------------------------------------------------------------------------------

QString serviceKeyPath(const QString &serviceName)
{
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\") + serviceName;
}

QString serviceRunDir()
{
    const QString dir = qEnvironmentVariable("VQ_RUN_DIR");
    return dir.isEmpty() ? QStringLiteral("/run/vqwatch") : dir;
}

QString serviceLogDir()
{
    const QString dir = qEnvironmentVariable("VQ_LOG_DIR");
    return dir.isEmpty() ? QStringLiteral("/var/log/vqwatch") : dir;
}

// ---- manager side ----------------------------------------------------------------------------

SC_HANDLE OpenSCManager(const QString &machine, const QString &database, quint32 access)
{
    const QString m = machine.startsWith(QLatin1String("\\\\")) ? machine.mid(2) : machine;
    if (!m.isEmpty() && m != QLatin1String(".") &&
        m.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) != 0 &&
        m.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return fail(RPC_S_SERVER_UNAVAILABLE, SC_HANDLE(0));
    if (!database.isEmpty() &&
        database.compare(QLatin1String("ServicesActive"), Qt::CaseInsensitive) != 0)
        return fail(ERROR_DATABASE_DOES_NOT_EXIST, SC_HANDLE(0));
    if ((access & ~kManagerReadRights) && !mayWriteRegistry())
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    SetLastError(ERROR_SUCCESS);
    return newHandle({true, access, {}});
}

SC_HANDLE OpenService(SC_HANDLE manager, const QString &serviceName, quint32 access)
{
    if (!lookup(manager, true))
        return fail(ERROR_INVALID_HANDLE, SC_HANDLE(0));
    if (serviceName.isEmpty() || serviceName.contains(u'\\') || serviceName.contains(u'/'))
        return fail(ERROR_INVALID_NAME, SC_HANDLE(0));
    try {
        if (!RegistryStore::readValue(serviceKeyPath(serviceName), QStringLiteral("ImagePath")))
            return fail(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE(0));
    } catch (const Exception &) {
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    }
    if ((access & ~kServiceReadRights) && !mayWriteRegistry())
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    SetLastError(ERROR_SUCCESS);
    return newHandle({false, access, serviceName});
}

SC_HANDLE CreateService(SC_HANDLE manager, const QString &serviceName, const QString &displayName,
                        quint32 desiredAccess, quint32 serviceType, quint32 startType,
                        quint32 errorControl, const QString &binaryPathName,
                        const QString &loadOrderGroup, const QStringList &dependencies,
                        const QString &serviceStartName, const QString & /*password*/)
{
    const auto m = lookup(manager, true);
    if (!m)
        return fail(ERROR_INVALID_HANDLE, SC_HANDLE(0));
    if (!(m->access & SC_MANAGER_CREATE_SERVICE))
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    if (serviceName.isEmpty() || serviceName.size() > 256 || serviceName.contains(u'\\') ||
        serviceName.contains(u'/'))
        return fail(ERROR_INVALID_NAME, SC_HANDLE(0));
    if (binaryPathName.trimmed().isEmpty() || startType > SERVICE_DISABLED)
        return fail(ERROR_INVALID_PARAMETER, SC_HANDLE(0));
    const QString display = displayName.isEmpty() ? serviceName : displayName;
    const QString servicesKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services");
    try {
        const QString key = serviceKeyPath(serviceName);
        if (RegistryStore::readValue(key, QStringLiteral("ImagePath")))
            return fail(ERROR_SERVICE_EXISTS, SC_HANDLE(0));
        for (const QString &other : RegistryStore::subKeyNames(servicesKey)) {
            const QString otherKey = servicesKey + u'\\' + other;
            if (!RegistryStore::readValue(otherKey, QStringLiteral("ImagePath")))
                continue;
            const auto otherDisplay =
                RegistryStore::readValue(otherKey, QStringLiteral("DisplayName"));
            if (other.compare(display, Qt::CaseInsensitive) == 0 ||
                (otherDisplay &&
                 (otherDisplay->text.compare(display, Qt::CaseInsensitive) == 0 ||
                  otherDisplay->text.compare(serviceName, Qt::CaseInsensitive) == 0)))
                return fail(ERROR_DUPLICATE_SERVICE_NAME, SC_HANDLE(0));
        }
        RegistryStore::writeValue(key, QStringLiteral("Type"), RegValue::number(serviceType));
        RegistryStore::writeValue(key, QStringLiteral("Start"), RegValue::number(startType));
        RegistryStore::writeValue(key, QStringLiteral("ErrorControl"),
                                  RegValue::number(errorControl));
        RegistryStore::writeValue(key, QStringLiteral("DisplayName"), RegValue::string(display));
        RegistryStore::writeValue(key, QStringLiteral("ObjectName"),
                                  RegValue::string(serviceStartName.isEmpty()
                                                       ? QStringLiteral("LocalSystem")
                                                       : serviceStartName));
        if (!loadOrderGroup.isEmpty())
            RegistryStore::writeValue(key, QStringLiteral("Group"),
                                      RegValue::string(loadOrderGroup));
        if (!dependencies.isEmpty())
            RegistryStore::writeValue(key, QStringLiteral("DependOnService"),
                                      {RegType::MultiSz, dependencies.join(QChar(0)), 0, {}});
        // ImagePath last: it is what marks the key as an installed service.
        RegistryStore::writeValue(key, QStringLiteral("ImagePath"),
                                  RegValue::expandString(binaryPathName));
    } catch (const Exception &) {
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    }
    SetLastError(ERROR_SUCCESS);
    return newHandle({false, desiredAccess, serviceName});
}

bool DeleteService(SC_HANDLE service)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(s->access & SERVICE_DELETE))
        return fail(ERROR_ACCESS_DENIED, false);
    try {
        if (!RegistryStore::deleteKey(serviceKeyPath(s->name)))
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
    } catch (const Exception &) {
        return fail(ERROR_ACCESS_DENIED, false);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(s->access & SERVICE_QUERY_STATUS))
        return fail(ERROR_ACCESS_DENIED, false);
    if (!status)
        return fail(ERROR_INVALID_PARAMETER, false);
    *status = currentStatus(s->name);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool StartService(SC_HANDLE service, const QStringList &args)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(s->access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED, false);

    QString imagePath;
    quint32 startType = SERVICE_DEMAND_START;
    quint32 serviceType = SERVICE_WIN32_OWN_PROCESS;
    try {
        const QString key = serviceKeyPath(s->name);
        const auto image = RegistryStore::readValue(key, QStringLiteral("ImagePath"));
        if (!image)
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
        imagePath = image->text;
        if (const auto start = RegistryStore::readValue(key, QStringLiteral("Start")))
            startType = start->dword;
        if (const auto type = RegistryStore::readValue(key, QStringLiteral("Type")))
            serviceType = type->dword;
    } catch (const Exception &) {
        return fail(ERROR_ACCESS_DENIED, false);
    }
    if (startType == SERVICE_DISABLED)
        return fail(ERROR_SERVICE_DISABLED, false);

    quint32 error = 0;
    if (!ensureDir(serviceRunDir(), error) || !ensureDir(serviceLogDir(), error))
        return fail(error, false);

    StartLock lock(runPath(s->name, ".lock"));
    if (!lock.ok())
        return fail(errnoToWin(errno), false);
    if (currentStatus(s->name).dwCurrentState != SERVICE_STOPPED)
        return fail(ERROR_SERVICE_ALREADY_RUNNING, false);

    QStringList argv = splitImagePath(imagePath);
    if (argv.isEmpty())
        return fail(ERROR_FILE_NOT_FOUND, false);

    const QString token = QString::number(QRandomGenerator::system()->generate64(), 16) +
                          QString::number(QRandomGenerator::system()->generate64(), 16);

    // Everything the child needs is built before fork: no allocation happens after it.
    std::vector<std::string> argStrings;
    for (const QString &a : argv)
        argStrings.push_back(a.toLocal8Bit().toStdString());
    std::vector<std::string> envStrings =
        environmentWith({std::string(kServiceEnv) + '=' + s->name.toStdString(),
                         std::string(kTicketEnv) + '=' + token.toStdString(),
                         std::string(kArgsEnv) + '=' +
                             QJsonDocument(QJsonArray::fromStringList(args))
                                 .toJson(QJsonDocument::Compact)
                                 .toStdString()});
    std::vector<char *> argPtrs = pointers(argStrings);
    std::vector<char *> envPtrs = pointers(envStrings);
    const std::string workDir = QFile::encodeName(serviceLogDir()).toStdString();

    Pipe pidPipe, goPipe, execPipe;
    if (!pidPipe.open() || !goPipe.open() || !execPipe.open())
        return fail(ERROR_SERVICE_NO_THREAD, false);

    const pid_t first = ::fork();
    if (first < 0)
        return fail(ERROR_SERVICE_NO_THREAD, false);
    if (first == 0) {
        // Detach: a session of its own, then a grandchild that init adopts.
        ::setsid();
        const pid_t second = ::fork();
        if (second != 0) {
            pid_t value = second;
            (void)!::write(pidPipe.fd[1], &value, sizeof value);
            ::_exit(second < 0 ? 1 : 0);
        }
        char go = 0;
        if (::read(goPipe.fd[0], &go, 1) != 1)
            ::_exit(1);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            ::signal(sig, SIG_DFL);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        if (::chdir(workDir.c_str()) != 0) {
            int err = errno;
            (void)!::write(execPipe.fd[1], &err, sizeof err);
            ::_exit(127);
        }
        ::execve(argPtrs[0], argPtrs.data(), envPtrs.data());
        int err = errno;
        (void)!::write(execPipe.fd[1], &err, sizeof err);
        ::_exit(127);
    }

    pidPipe.closeEnd(1);
    goPipe.closeEnd(0);
    execPipe.closeEnd(1);
    int firstStatus = 0;
    while (::waitpid(first, &firstStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t child = -1;
    if (!readFull(pidPipe.fd[0], &child, sizeof child, 5000) || child <= 0)
        return fail(ERROR_SERVICE_NO_THREAD, false);

    // The ticket names the one process allowed to connect as this service's dispatcher.
    const QString ticketPath = runPath(s->name, ".ticket");
    {
        QSaveFile ticket(ticketPath);
        if (!ticket.open(QIODevice::WriteOnly)) {
            ::kill(child, SIGKILL);
            return fail(ERROR_ACCESS_DENIED, false);
        }
        ticket.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ticket.write(QStringLiteral("%1 %2\n").arg(child).arg(token).toLatin1());
        if (!ticket.commit()) {
            ::kill(child, SIGKILL);
            return fail(ERROR_ACCESS_DENIED, false);
        }
    }
    StatusRecord pending;
    pending.pid = child;
    pending.startTime = processStartTime(child);
    pending.status.dwServiceType = serviceType;
    pending.status.dwCurrentState = SERVICE_START_PENDING;
    const QString statusPath = runPath(s->name, ".status");
    writeStatusFile(statusPath, pending);

    const char go = 1;
    (void)!::write(goPipe.fd[1], &go, 1);
    goPipe.closeEnd(1);

    int execError = 0;
    if (readFull(execPipe.fd[0], &execError, sizeof execError, kStartTimeoutMs)) {
        QFile::remove(ticketPath);
        StatusRecord stopped = pending;
        stopped.status.dwCurrentState = SERVICE_STOPPED;
        stopped.status.dwWin32ExitCode = errnoToWin(execError);
        writeStatusFile(statusPath, stopped);
        return fail(errnoToWin(execError), false);
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    for (;;) {
        const auto record = readStatusFile(statusPath);
        if (record && record->pid == child && record->connected) {
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        if (!processAlive(child, pending.startTime)) {
            QFile::remove(ticketPath);
            return fail(ERROR_PROCESS_ABORTED, false);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            QFile::remove(ticketPath);
            StatusRecord stopped = pending;
            stopped.status.dwCurrentState = SERVICE_STOPPED;
            stopped.status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
            writeStatusFile(statusPath, stopped);
            return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
        }
        ::usleep(10000);
    }
}

bool ControlService(SC_HANDLE service, quint32 control, SERVICE_STATUS *status)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!status)
        return fail(ERROR_INVALID_PARAMETER, false);
    quint32 needed = 0;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        needed = SERVICE_STOP;
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        needed = 0x0040; // SERVICE_PAUSE_CONTINUE
        break;
    case SERVICE_CONTROL_INTERROGATE:
        needed = SERVICE_INTERROGATE;
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        // Only the system sends the shut-down control (SIGTERM).
        return fail(ERROR_INVALID_PARAMETER, false);
    default:
        if (control < 128 || control > 255)
            return fail(ERROR_INVALID_PARAMETER, false);
        needed = 0x0100; // SERVICE_USER_DEFINED_CONTROL
    }
    if (!(s->access & needed))
        return fail(ERROR_ACCESS_DENIED, false);

    *status = currentStatus(s->name);
    if (const quint32 refusal = controlRefusal(*status, control))
        return fail(refusal, false);

    sockaddr_un addr;
    if (!fillSocketAddress(runPath(s->name, ".ctl"), addr))
        return fail(ERROR_INVALID_NAME, false);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(ERROR_SERVICE_NO_THREAD, false);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        *status = currentStatus(s->name);
        if (status->dwCurrentState == SERVICE_STOPPED)
            return fail(ERROR_SERVICE_NOT_ACTIVE, false);
        return fail(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_CANNOT_ACCEPT_CTRL, false);
    }
    if (!writeFull(fd, &control, sizeof control))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
    ControlReply reply;
    if (!readFull(fd, &reply, sizeof reply, kControlTimeoutMs))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
    *status = reply.status;
    if (reply.error)
        return fail(reply.error, false);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    std::lock_guard lock(handleMutex);
    if (handles.erase(handle) == 0)
        return fail(ERROR_INVALID_HANDLE, false);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// ---- service side ----------------------------------------------------------------------------

namespace
{
std::atomic<int> termSignalFd{-1};

void onTermSignal(int)
{
    const int fd = termSignalFd.load();
    if (fd >= 0) {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
        errno = saved;
    }
}
} // namespace

struct ServiceDispatcher::Private {
    QString name;
    QString statusPath;
    QString socketPath;
    QStringList startArguments;
    Handler handler;
    mutable std::mutex mutex;
    StatusRecord record;
    int listenFd = -1;
    Pipe wake;   // tells the control thread to end
    Pipe signal; // SIGTERM arrives here
    struct sigaction previousTerm {
    };
    std::thread thread;

    void answer(int client);
    void run();
};

void ServiceDispatcher::Private::answer(int client)
{
    quint32 control = 0;
    if (!readFull(client, &control, sizeof control, 5000))
        return;
    ControlReply reply;
    {
        std::lock_guard lock(mutex);
        reply.status = record.status;
    }
    reply.error = controlRefusal(reply.status, control);
    if (!reply.error) {
        handler(control);
        std::lock_guard lock(mutex);
        reply.status = record.status;
    }
    writeFull(client, &reply, sizeof reply);
}

void ServiceDispatcher::Private::run()
{
    for (;;) {
        pollfd fds[3] = {{wake.fd[0], POLLIN, 0}, {signal.fd[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            char buf[16];
            (void)!::read(signal.fd[0], buf, sizeof buf);
            SERVICE_STATUS s = [this] {
                std::lock_guard lock(mutex);
                return record.status;
            }();
            if (controlRefusal(s, SERVICE_CONTROL_SHUTDOWN) == 0)
                handler(SERVICE_CONTROL_SHUTDOWN);
        }
        if (fds[2].revents & POLLIN) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }
}

std::unique_ptr<ServiceDispatcher> ServiceDispatcher::connect(const QString &serviceName,
                                                              Handler handler)
{
    const QString envName = qEnvironmentVariable(kServiceEnv);
    const QByteArray token = qgetenv(kTicketEnv);
    if (envName.isEmpty() || token.isEmpty() ||
        envName.compare(serviceName, Qt::CaseInsensitive) != 0)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);

    const QString ticketPath = runPath(serviceName, ".ticket");
    QFile ticket(ticketPath);
    if (!ticket.open(QIODevice::ReadOnly))
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    const QList<QByteArray> parts = ticket.readAll().trimmed().split(' ');
    ticket.close();
    if (parts.size() != 2 || parts.at(0).toLongLong() != qint64(::getpid()) || parts.at(1) != token)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    QFile::remove(ticketPath);
    QStringList startArguments;
    for (const QJsonValue &v : QJsonDocument::fromJson(qgetenv(kArgsEnv)).array())
        startArguments << v.toString();
    // The service's own children must not inherit the right to connect.
    qunsetenv(kServiceEnv);
    qunsetenv(kTicketEnv);
    qunsetenv(kArgsEnv);

    auto d = std::make_unique<Private>();
    d->name = serviceName;
    d->statusPath = runPath(serviceName, ".status");
    d->socketPath = runPath(serviceName, ".ctl");
    d->handler = std::move(handler);
    d->startArguments = startArguments;
    d->record.pid = ::getpid();
    d->record.startTime = processStartTime(::getpid());
    d->record.connected = true;
    d->record.status.dwCurrentState = SERVICE_START_PENDING;

    sockaddr_un addr;
    if (!fillSocketAddress(d->socketPath, addr) || !d->wake.open() || !d->signal.open())
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    ::fcntl(d->signal.fd[1], F_SETFL, O_NONBLOCK);
    d->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(addr.sun_path);
    if (d->listenFd < 0 ||
        ::bind(d->listenFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(d->listenFd, 8) != 0) {
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    }

    termSignalFd.store(d->signal.fd[1]);
    struct sigaction sa {
    };
    sa.sa_handler = onTermSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &d->previousTerm);

    if (!writeStatusFile(d->statusPath, d->record)) {
        ::close(d->listenFd);
        termSignalFd.store(-1);
        ::sigaction(SIGTERM, &d->previousTerm, nullptr);
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    }
    Private *raw = d.get();
    d->thread = std::thread([raw] { raw->run(); });
    SetLastError(ERROR_SUCCESS);
    return std::unique_ptr<ServiceDispatcher>(new ServiceDispatcher(std::move(d)));
}

ServiceDispatcher::ServiceDispatcher(std::unique_ptr<Private> p) : d(std::move(p)) {}

ServiceDispatcher::~ServiceDispatcher()
{
    const char byte = 1;
    (void)!::write(d->wake.fd[1], &byte, 1);
    if (d->thread.joinable())
        d->thread.join();
    termSignalFd.store(-1);
    ::sigaction(SIGTERM, &d->previousTerm, nullptr);
    ::close(d->listenFd);
    ::unlink(QFile::encodeName(d->socketPath).constData());
}

void ServiceDispatcher::setStatus(const SERVICE_STATUS &status)
{
    std::lock_guard lock(d->mutex);
    d->record.status = status;
    writeStatusFile(d->statusPath, d->record);
}

SERVICE_STATUS ServiceDispatcher::status() const
{
    std::lock_guard lock(d->mutex);
    return d->record.status;
}

const QStringList &ServiceDispatcher::startArguments() const
{
    return d->startArguments;
}

const QString &ServiceDispatcher::serviceName() const
{
    return d->name;
}

} // namespace vq

// The manager's side of the service control manager layer: handles, the services' records in
// the registry store, starting a service's process and sending it control codes.
#include "platform/service_control.h"

#include "platform/exceptions.h"
#include "platform/program_start.h"
#include "platform/registry_store.h"
#include "platform/service_shared.h"

#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vq
{

using namespace scm;

namespace
{

// Each service is a subkey of this key. serviceKeyPath and eventSourceKeyPath build their paths on
// it, and EnumServicesStatus lists its subkeys.
const QString kServicesKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services");
// The one bound, in milliseconds, for a control's connect and its reply in ControlService. It is
// atomic so that any thread may read or set it. The default is 30000, which is 30 s.
std::atomic<int> controlTimeoutMs{30000};

// ---- handles ---------------------------------------------------------------------------------

struct HandleData {
    // True for handles from OpenSCManager. lookup refuses a handle that is used as the other kind.
    bool isManager = false;
    // The rights asked for when the handle was opened. Each call tests the bit it needs against
    // them.
    quint32 access = 0;
    // The service's name; empty for a manager handle.
    QString name;
};

// Guards both handles and nextHandle. Every function that touches the table takes it.
std::mutex handleMutex;
std::map<SC_HANDLE, HandleData> handles;
// Counts up from 0x100, so the values it gives out stay clear of SC_HANDLE(0), which the open
// functions return on failure. The counter does not give a closed handle's value out again.
SC_HANDLE nextHandle = 0x100;

// Registers data under the next free value and returns that value, all under the lock.
SC_HANDLE newHandle(HandleData data)
{
    std::lock_guard lock(handleMutex);
    SC_HANDLE h = nextHandle++;
    handles.emplace(h, std::move(data));
    return h;
}

// Returns a copy of the handle's data, so the caller can go on using it after the lock is released
// even if another thread closes the handle. Returns nullopt when the handle is unknown or is of
// the other kind.
std::optional<HandleData> lookup(SC_HANDLE h, bool manager)
{
    std::lock_guard lock(handleMutex);
    auto it = handles.find(h);
    if (it == handles.end() || it->second.isManager != manager)
        return std::nullopt;
    return it->second;
}

// ---- rights --------------------------------------------------------------------------------

bool writableFrom(QString path)
{
    // The nearest existing ancestor decides whether the path can be created.
    QFileInfo info(path);
    // Climbs to the nearest existing ancestor. For /var/lib/vq/store with /var/lib/vq missing, it
    // tests /var/lib.
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        // At the root a folder is its own parent: stop there instead of looping.
        if (parent == info.absoluteFilePath())
            return false;
        info = QFileInfo(parent);
    }
    // access() tests with the process's real user and group IDs.
    return ::access(QFile::encodeName(info.absoluteFilePath()).constData(), W_OK) == 0;
}

// When the store's file exists, both the file and its folder must be writable. When it does not
// exist yet, the file must be creatable.
bool mayWriteRegistry()
{
    const QString file = RegistryStore::filePath();
    if (QFileInfo::exists(file))
        return writableFrom(file) && writableFrom(QFileInfo(file).absolutePath());
    return writableFrom(file);
}

// Manager rights that need no write access to the registry store; the two bare bits are the ones
// named in the trailing comment. Any bit outside this set makes OpenSCManager require
// mayWriteRegistry.
constexpr quint32 kManagerReadRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | 0x0010 |
                                       0x20000; // query lock status, read control
// The same for service handles: any right beyond these makes OpenService require mayWriteRegistry.
constexpr quint32 kServiceReadRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | 0x0008 | SERVICE_INTERROGATE | 0x0100 | 0x20000;

// ---- controls ------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and not 0. It clamps to the int range that poll and readFull
// take, and a deadline already past gives 0.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<qint64>(left, 0, INT_MAX));
}

// The service's control socket, connected before the deadline (else -1, errno in err, ETIMEDOUT
// when it ran out). Another connect waits while the service's backlog is full, as it stays when
// its control thread is stuck: this one tries again until the deadline instead.
int connectControl(const sockaddr_un &addr, Clock::time_point deadline, int &err)
{
    // Non-blocking, so a full backlog returns EAGAIN at once instead of blocking. FdCloser closes
    // the socket on every early return; release() hands it to the caller.
    FdCloser fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (fd.fd < 0) {
        err = errno;
        return -1;
    }
    for (;;) {
        if (::connect(fd.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return fd.release();
        err = errno;
        // A connect cut short by a signal is tried again at once, without counting it as a
        // failure.
        if (err == EINTR)
            continue;
        const int left = millisecondsLeft(deadline);
        // The connect goes on in the background. Wait up to the time left for the socket to become
        // writable, then SO_ERROR gives the outcome. A poll that times out or fails reports
        // ETIMEDOUT.
        if (err == EINPROGRESS) {
            pollfd pfd{fd.fd, POLLOUT, 0};
            socklen_t size = sizeof err;
            if (::poll(&pfd, 1, left) <= 0)
                err = ETIMEDOUT;
            else if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0)
                return fd.release();
            return -1;
        }
        // Errors such as a missing socket file are returned to the caller, which maps them to
        // service error codes.
        if (err != EAGAIN)
            return -1;
        // Backlog full: retry in sleeps of at most 10 ms. With 25 ms left it sleeps 10 ms; with 4
        // ms left it sleeps 4 ms and then, with 0 left, gives ETIMEDOUT.
        if (left == 0) {
            err = ETIMEDOUT;
            return -1;
        }
        ::usleep(useconds_t(std::min(left, 10)) * 1000);
    }
}

// ---- starting ------------------------------------------------------------------------------

quint32 errnoToWin(int err)
{
    // Maps the errno that chdir or execve sent back to a Windows error code. For example, a
    // missing program gives ENOENT, which becomes ERROR_FILE_NOT_FOUND. Any errno not listed
    // becomes ERROR_PROCESS_ABORTED.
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

// A registry store that cannot be read or written: the code its error carries, else otherwise,
// and its message as the reason.
template <typename T> T failRegistry(const Exception &e, quint32 otherwise, T result)
{
    // The message, followed by ": " and the RegistryError's reason when there is one. errorCodeOf
    // chooses between the code the exception carries and otherwise.
    QString reason = e.message();
    if (const auto *registry = dynamic_cast<const RegistryError *>(&e);
        registry && !registry->reason().isEmpty())
        reason += QStringLiteral(": ") + registry->reason();
    return fail(errorCodeOf(e, otherwise), reason, result);
}

// A quoted first word may hold spaces, and the rest is split by QProcess::splitCommand. "\"/opt/my
// svc/run\" -x" gives ["/opt/my svc/run", "-x"]. Without a closing quote, everything after the
// opening quote is the program. An empty path gives an empty list.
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

// A started service gets what a service manager gives, never the caller's shell: the variables
// that name this machine's folders and commands (the only ones taken from the caller, so that
// a boot unit or a test can move them), a fixed PATH, the system's locale, then the service
// key's "Environment" strings, which replace what came before under the same name.
constexpr const char *kMachineVariables[] = {
    "VQ_REGISTRY_ROOT", "VQ_EVENTLOG_FILE",    "VQ_RUN_DIR",         "VQ_LOG_DIR",
    "VQ_DOSDEVICES",    "VQ_SHUTDOWN_COMMAND", "VQ_NETSEND_COMMAND", "VQ_EDITOR",
};
// Of these, the ones that name a file or folder, and the ones that name a program.
constexpr const char *kMachinePaths[] = {
    "VQ_REGISTRY_ROOT", "VQ_EVENTLOG_FILE", "VQ_RUN_DIR", "VQ_LOG_DIR", "VQ_DOSDEVICES",
};
// Only these two are made absolute, and only when their value holds a slash (see machineValue).
constexpr const char *kMachinePrograms[] = {"VQ_SHUTDOWN_COMMAND", "VQ_NETSEND_COMMAND"};
// Replaces the caller's PATH, so the service does not depend on the shell that started it.
constexpr char kServicePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// systemd's file first, then Debian's; the first that exists is the system's locale.
constexpr const char *kLocaleFiles[] = {"/etc/locale.conf", "/etc/default/locale"};

// An ordered list of "NAME=value" strings. Setting a name again replaces its entry in place, so
// the order of first appearance is kept and no name appears twice.
class ServiceEnvironment
{
public:
    // "NAME=value"; an entry without a name is ignored.
    void set(const QByteArray &entry)
    {
        // eq is -1 when there is no '=' and 0 for "=value". Both are ignored.
        const qsizetype eq = entry.indexOf('=');
        if (eq <= 0)
            return;
        // The name is compared together with its '='. "LANG=" therefore does not match an entry
        // "LANGUAGE=…".
        const std::string name = entry.left(eq + 1).toStdString();
        for (std::string &e : m_entries) {
            if (e.compare(0, name.size(), name) == 0) {
                e = entry.toStdString();
                return;
            }
        }
        m_entries.push_back(entry.toStdString());
    }
    bool has(const QByteArray &name) const
    {
        const std::string prefix = name.toStdString() + '=';
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const std::string &e) {
            return e.compare(0, prefix.size(), prefix) == 0;
        });
    }
    // Mutable so that serviceEnvironment can move the strings out.
    std::vector<std::string> &entries() { return m_entries; }

private:
    std::vector<std::string> m_entries;
};

// LANG, LANGUAGE and LC_* of a locale file ("NAME=value" or "NAME=\"value\"" lines).
void addSystemLocale(ServiceEnvironment &env)
{
    // The files are tried in order, and only the first one that opens is read.
    for (const char *path : kLocaleFiles) {
        QFile file{QString::fromLatin1(path)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // At most 64 KiB is read; any line beyond that is not seen.
        for (QByteArray line : file.read(64 * 1024).split('\n')) {
            line = line.trimmed();
            // Shell-style "export NAME=value" lines count as well.
            if (line.startsWith("export "))
                line = line.mid(7).trimmed();
            const qsizetype eq = line.indexOf('=');
            // Comment lines, lines without '=' and lines with an empty name are skipped.
            if (line.startsWith('#') || eq <= 0)
                continue;
            const QByteArray name = line.left(eq);
            QByteArray value = line.mid(eq + 1).trimmed();
            // Strips one pair of matching quotes: LANG="de_DE.UTF-8" gives de_DE.UTF-8. A lone
            // quote character is kept as it is.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            // Only locale variables are taken from the file; anything else in it is ignored.
            if (name == "LANG" || name == "LANGUAGE" || name.startsWith("LC_"))
                env.set(name + '=' + value);
        }
        // Stops after the first file that opened, even when it held no locale lines.
        break;
    }
    // A locale file without LANG, or no locale file at all, still gives the service a UTF-8
    // locale.
    if (!env.has("LANG"))
        env.set("LANG=C.UTF-8");
}

// Whether name is one of names, compared with strcmp.
bool listed(const auto &names, const char *name)
{
    return std::any_of(std::begin(names), std::end(names),
                       [name](const char *n) { return std::strcmp(n, name) == 0; });
}

// The service runs in the log dir, not where its starter runs: a relative path of the starter's
// is made absolute against the starter's working directory. A program named without a slash
// stays a name that PATH finds.
QByteArray machineValue(const char *name, const QByteArray &value)
{
    // Empty and absolute values are passed on unchanged.
    if (value.isEmpty() || value.startsWith('/'))
        return value;
    // Only folder variables, and program variables that hold a slash, are made absolute. With a
    // working directory of /home/u, VQ_LOG_DIR=logs becomes /home/u/logs.
    // VQ_SHUTDOWN_COMMAND=poweroff stays a bare name, and VQ_EDITOR is never changed.
    if (!listed(kMachinePaths, name) && !(listed(kMachinePrograms, name) && value.contains('/')))
        return value;
    // QFileInfo resolves a relative path against this process's current working directory.
    return QFile::encodeName(QFileInfo(QFile::decodeName(value)).absoluteFilePath());
}

// Later sets replace earlier ones. A key's Environment can therefore override PATH or LANG, and
// the manager's entries (name, ticket, arguments) override everything, including any of the key's
// strings with the same names.
std::vector<std::string> serviceEnvironment(const QStringList &keyEnvironment,
                                            const QList<QByteArray> &managerEntries)
{
    ServiceEnvironment env;
    for (const char *name : kMachineVariables) {
        // A variable the caller has not set is left out entirely, not passed on empty.
        if (qEnvironmentVariableIsSet(name))
            env.set(QByteArray(name) + '=' + machineValue(name, qgetenv(name)));
    }
    env.set(kServicePath);
    addSystemLocale(env);
    for (const QString &entry : keyEnvironment)
        env.set(entry.toUtf8());
    for (const QByteArray &entry : managerEntries)
        env.set(entry);
    return std::move(env.entries());
}

// Builds a null-terminated argv/envp-style array. The pointers point into strings, so strings must
// stay alive and unchanged until execve.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> list;
    for (std::string &s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

// Reads the shared bound that ControlService applies to a control.
std::chrono::milliseconds scm::controlTimeout()
{
    return std::chrono::milliseconds(controlTimeoutMs.load());
}

// Stores the count as an int in milliseconds; it takes effect for the next control.
void scm::setControlTimeout(std::chrono::milliseconds timeout)
{
    controlTimeoutMs.store(int(timeout.count()));
}

// ---- paths -----------------------------------------------------------------------------------

QString serviceKeyPath(const QString &serviceName)
{
    // "Foo" gives SYSTEM\CurrentControlSet\Services\Foo.
    return kServicesKey + u'\\' + serviceName;
}

QString eventSourceKeyPath(const QString &source)
{
    // The Eventlog key is itself a subkey of Services. It has no ImagePath, which is why
    // enumeration and lookups skip such keys.
    return kServicesKey + QStringLiteral("\\Eventlog\\Application\\") + source;
}

QString serviceRunDir()
{
    // When VQ_RUN_DIR is unset or empty, /run/vqwatch is used.
    const QString dir = qEnvironmentVariable("VQ_RUN_DIR");
    return dir.isEmpty() ? QStringLiteral("/run/vqwatch") : dir;
}

QString serviceLogDir()
{
    // When VQ_LOG_DIR is unset or empty, /var/log/vqwatch is used. StartService makes this the
    // service's working directory.
    const QString dir = qEnvironmentVariable("VQ_LOG_DIR");
    return dir.isEmpty() ? QStringLiteral("/var/log/vqwatch") : dir;
}

// ---- the manager's functions -------------------------------------------------------------

SC_HANDLE OpenSCManager(const QString &machine, const QString &database, quint32 access)
{
    // Leading backslashes are stripped, so "\\\\host" is compared as "host".
    const QString m = machine.startsWith(QLatin1String("\\\\")) ? machine.mid(2) : machine;
    // Only this machine is served: an empty name, ".", the local host name or "localhost",
    // compared without regard to case. "\\\\LOCALHOST" passes.
    if (!m.isEmpty() && m != QLatin1String(".") &&
        m.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) != 0 &&
        m.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return fail(RPC_S_SERVER_UNAVAILABLE, SC_HANDLE(0));
    // Only the default database is known, whether named or left empty.
    if (!database.isEmpty() &&
        database.compare(QLatin1String("ServicesActive"), Qt::CaseInsensitive) != 0)
        return fail(ERROR_DATABASE_DOES_NOT_EXIST, SC_HANDLE(0));
    // Asking for any right that writes fails here, at open time, when the registry store cannot be
    // written, rather than on a later call.
    if ((access & ~kManagerReadRights) && !mayWriteRegistry())
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    SetLastError(ERROR_SUCCESS);
    // The handle keeps the access asked for; later calls test their bits against it.
    return newHandle({true, access, {}});
}

SC_HANDLE OpenService(SC_HANDLE manager, const QString &serviceName, quint32 access)
{
    // The manager handle only has to be valid; none of its rights are tested here.
    if (!lookup(manager, true))
        return fail(ERROR_INVALID_HANDLE, SC_HANDLE(0));
    // A backslash would make serviceKeyPath name a deeper key, so names with separators are
    // refused.
    if (serviceName.isEmpty() || serviceName.contains(u'\\') || serviceName.contains(u'/'))
        return fail(ERROR_INVALID_NAME, SC_HANDLE(0));
    // A service that is marked for deletion and has stopped is removed first, so it then reads as
    // not existing.
    removeIfDeletedAndStopped(serviceName);
    try {
        // A service exists exactly when its key has an ImagePath value.
        if (!RegistryStore::readValue(serviceKeyPath(serviceName), QStringLiteral("ImagePath")))
            return fail(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE(0));
    } catch (const Exception &e) {
        return failRegistry(e, ERROR_REGISTRY_IO_FAILED, SC_HANDLE(0));
    }
    // Tested after the existence check, so a missing service reports ERROR_SERVICE_DOES_NOT_EXIST
    // rather than ERROR_ACCESS_DENIED.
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
    // Creating needs SC_MANAGER_CREATE_SERVICE on the manager handle, which OpenSCManager granted
    // only when the store was writable.
    if (!(m->access & SC_MANAGER_CREATE_SERVICE))
        return fail(ERROR_ACCESS_DENIED, SC_HANDLE(0));
    // Names of 1 to 256 characters, without key separators or line breaks.
    if (serviceName.isEmpty() || serviceName.size() > 256 || serviceName.contains(u'\\') ||
        serviceName.contains(u'/') || serviceName.contains(u'\r') || serviceName.contains(u'\n'))
        return fail(ERROR_INVALID_NAME, SC_HANDLE(0));
    // Start types run up to SERVICE_DISABLED; anything higher is refused.
    if (binaryPathName.trimmed().isEmpty() || startType > SERVICE_DISABLED)
        return fail(ERROR_INVALID_PARAMETER, SC_HANDLE(0));
    // Without a display name, the service's name is used as its display name.
    const QString display = displayName.isEmpty() ? serviceName : displayName;
    // Checked and written under the service's lock: of two installs of one name, one fails.
    const ServiceLock lock(serviceName);
    // The lock's own error code and reason are passed on.
    if (!lock.ok())
        return fail(lock.error(), lock.reason(), SC_HANDLE(0));
    // A name whose old service is marked for deletion and still running cannot be installed again
    // yet.
    if (removeIfDeletedAndStoppedLocked(serviceName) == Deletion::Pending)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, SC_HANDLE(0));
    try {
        const QString key = serviceKeyPath(serviceName);
        if (RegistryStore::readValue(key, QStringLiteral("ImagePath")))
            return fail(ERROR_SERVICE_EXISTS, SC_HANDLE(0));
        // Names and display names share one space, compared without regard to case. With "Spooler"
        // shown as "Print Spooler", creating "X" with display "print spooler", or a service named
        // "Print Spooler", fails. Keys without an ImagePath are not services and are skipped.
        for (const QString &other : RegistryStore::subKeyNames(kServicesKey)) {
            const QString otherKey = serviceKeyPath(other);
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
        // A failure partway leaves values without an ImagePath, which every lookup treats as no
        // service.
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
        // The names are stored joined by NUL characters, the multi-string form that StartService
        // splits again for Environment.
        if (!dependencies.isEmpty())
            RegistryStore::writeValue(key, QStringLiteral("DependOnService"),
                                      {RegType::MultiSz, dependencies.join(QChar(0)), 0, {}});
        // ImagePath last: it is what marks the key as an installed service.
        RegistryStore::writeValue(key, QStringLiteral("ImagePath"),
                                  RegValue::expandString(binaryPathName));
    } catch (const Exception &e) {
        // A write that fails with no code of its own is reported as access denied.
        return failRegistry(e, ERROR_ACCESS_DENIED, SC_HANDLE(0));
    }
    SetLastError(ERROR_SUCCESS);
    // The rights asked for are granted without mayWriteRegistry: the writes above have just
    // succeeded.
    return newHandle({false, desiredAccess, serviceName});
}

bool DeleteService(SC_HANDLE service)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    // Deleting needs SERVICE_DELETE on this handle.
    if (!(s->access & SERVICE_DELETE))
        return fail(ERROR_ACCESS_DENIED, false);
    // As a start does: a start either finished before (and the service is marked) or finds the
    // key gone.
    const ServiceLock lock(s->name);
    if (!lock.ok())
        return fail(lock.error(), lock.reason(), false);
    // Both a pending mark and a removal that just happened mean that a deletion is already under
    // way.
    if (removeIfDeletedAndStoppedLocked(s->name) != Deletion::NotMarked)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
    try {
        const QString key = serviceKeyPath(s->name);
        // The key is already gone, because another handle deleted it.
        if (!RegistryStore::readValue(key, QStringLiteral("ImagePath")))
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
        // A stopped service is removed at once. Any other state, start-pending included, only
        // marks it.
        if (currentStatus(s->name).dwCurrentState == SERVICE_STOPPED) {
            RegistryStore::deleteKey(key);
            // Its last status (an exit code among it) is no business of a later installation.
            QFile::remove(runPath(s->name, ".status"));
        } else {
            // A running service stays reachable until it has stopped.
            markForDelete(s->name);
            removeIfDeletedAndStoppedLocked(s->name); // it may have stopped meanwhile
        }
    } catch (const Exception &e) {
        // A store that cannot be written is reported as access denied unless the error carries its
        // own code.
        return failRegistry(e, ERROR_ACCESS_DENIED, false);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status)
{
    // The checks run in this order: handle, right, pointer, run dir. The first one to fail decides
    // the error code.
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(s->access & SERVICE_QUERY_STATUS))
        return fail(ERROR_ACCESS_DENIED, false);
    if (!status)
        return fail(ERROR_INVALID_PARAMETER, false);
    quint32 error = 0;
    QString reason;
    // checkRunDir fills in error and reason when the run dir cannot be used.
    if (!checkRunDir(error, &reason))
        return fail(error, reason, false);
    // A deleted service that has stopped is cleaned up first, and its status is then read all the
    // same.
    removeIfDeletedAndStopped(s->name);
    *status = currentStatus(s->name);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool StartService(SC_HANDLE service, const QStringList &args)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    // Starting needs SERVICE_START on this handle.
    if (!(s->access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED, false);

    quint32 error = 0;
    QString reason;
    // Prepared before anything else, because the log dir becomes the child's working directory.
    if (!prepareLogDir(error, &reason))
        return fail(error, reason, false);
    // The key is read under the service's lock, as a deletion changes it: a service is started
    // and then marked for deletion, or deleted and not started.
    const ServiceLock lock(s->name);
    if (!lock.ok())
        return fail(lock.error(), lock.reason(), false);
    // A service marked for deletion is not started, whether or not it is still running.
    if (removeIfDeletedAndStoppedLocked(s->name) != Deletion::NotMarked)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);

    QString imagePath;
    // The defaults used when the key has no Start or Type value.
    quint32 startType = SERVICE_DEMAND_START;
    quint32 serviceType = SERVICE_WIN32_OWN_PROCESS;
    QStringList keyEnvironment;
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
        const auto environment = RegistryStore::readValue(key, QStringLiteral("Environment"));
        // Environment is used only in multi-string form; empty strings are dropped.
        if (environment && environment->type == RegType::MultiSz)
            keyEnvironment = environment->text.split(QChar(0), Qt::SkipEmptyParts);
    } catch (const Exception &e) {
        return failRegistry(e, ERROR_REGISTRY_IO_FAILED, false);
    }
    if (startType == SERVICE_DISABLED)
        return fail(ERROR_SERVICE_DISABLED, false);
    // Every state except stopped, start-pending included, counts as already running.
    if (currentStatus(s->name).dwCurrentState != SERVICE_STOPPED)
        return fail(ERROR_SERVICE_ALREADY_RUNNING, false);

    QStringList argv = splitImagePath(imagePath);
    // An ImagePath with nothing but spaces gives no program.
    if (argv.isEmpty())
        return fail(ERROR_FILE_NOT_FOUND, false);

    // Two random 64-bit values in hex, up to 32 digits. The child receives the token in its
    // environment, and the ticket file pairs it with the child's pid.
    const QString token = QString::number(QRandomGenerator::system()->generate64(), 16) +
                          QString::number(QRandomGenerator::system()->generate64(), 16);

    // Everything the child needs is built before fork: no allocation happens after it.
    std::vector<std::string> argStrings;
    // Arguments are encoded in the local 8-bit encoding, as execve expects bytes.
    for (const QString &a : argv)
        argStrings.push_back(a.toLocal8Bit().toStdString());
    // The manager's entries carry the service name, the token and the start arguments as a compact
    // JSON array. Arguments {"-v", "x"} become ["-v","x"].
    std::vector<std::string> envStrings = serviceEnvironment(
        keyEnvironment,
        {QByteArray(kServiceEnv) + '=' + s->name.toUtf8(),
         QByteArray(kTicketEnv) + '=' + token.toLatin1(),
         QByteArray(kArgsEnv) + '=' +
             QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact)});
    // Built after the string vectors are final, so the pointers stay valid in the child.
    std::vector<char *> argPtrs = pointers(argStrings);
    std::vector<char *> envPtrs = pointers(envStrings);
    const std::string workDir = QFile::encodeName(serviceLogDir()).toStdString();

    // pidPipe brings back the grandchild's pid, goPipe holds the grandchild until its ticket and
    // status exist, and execPipe brings back the errno of a failed chdir or execve.
    Pipe pidPipe, goPipe, execPipe;
    if (!pidPipe.open() || !goPipe.open() || !execPipe.open())
        return fail(ERROR_SERVICE_NO_THREAD, false);

    // In a failed first fork, no child exists, and the pipes close as they go out of scope.
    const pid_t first = ::fork();
    if (first < 0)
        return fail(ERROR_SERVICE_NO_THREAD, false);
    if (first == 0) {
        // Detach: a session of its own, then a grandchild that init adopts.
        ::setsid();
        const pid_t second = ::fork();
        // The middle process reports the grandchild's pid, or -1 when the second fork failed, and
        // exits at once.
        if (second != 0) {
            pid_t value = second;
            (void)!::write(pidPipe.fd[1], &value, sizeof value);
            ::_exit(second < 0 ? 1 : 0);
        }
        // The grandchild waits for the go byte. When the parent closes the pipe without sending
        // it, the grandchild exits without running anything.
        char go = 0;
        if (::read(goPipe.fd[0], &go, 1) != 1)
            ::_exit(1);
        // The signal mask and these handlers are inherited from the manager. They are reset so the
        // service starts with the defaults.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            ::signal(sig, SIG_DFL);
        ::umask(022); // a service manager's, not the caller's
        // The standard streams go to /dev/null. A devNull of 0, 1 or 2 is already one of them and
        // stays open.
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            if (devNull > 2)
                ::close(devNull);
        }
        // With close-on-exec set, a successful execve closes execPipe's write end, and the parent
        // sees that as success.
        closeOnExecAboveStreams(); // descriptors 0, 1 and 2 only
        // A failed chdir is reported like a failed exec: its errno is sent, then the process exits
        // with 127.
        if (::chdir(workDir.c_str()) != 0) {
            int err = errno;
            (void)!::write(execPipe.fd[1], &err, sizeof err);
            ::_exit(127);
        }
        ::execve(argPtrs[0], argPtrs.data(), envPtrs.data());
        // execve returns only on failure.
        int err = errno;
        (void)!::write(execPipe.fd[1], &err, sizeof err);
        ::_exit(127);
    }

    // The parent closes the ends it does not use, so that execPipe's read end reaches end-of-file
    // once the grandchild's copy closes.
    pidPipe.closeEnd(1);
    goPipe.closeEnd(0);
    execPipe.closeEnd(1);
    int firstStatus = 0;
    // Reaps the middle process, which exits right after writing the pid, retrying when a signal
    // interrupts the wait.
    while (::waitpid(first, &firstStatus, 0) < 0 && errno == EINTR) {
    }
    pid_t child = -1;
    // The pid has 5000 ms to arrive. A value of 0 or below means the second fork failed.
    if (!readFull(pidPipe.fd[0], &child, sizeof child, 5000) || child <= 0)
        return fail(ERROR_SERVICE_NO_THREAD, false);

    // The ticket names the one process allowed to connect as this service's dispatcher.
    const QString ticketPath = runPath(s->name, ".ticket");
    // Written with mode 0600 before the go byte, so the grandchild never runs without its ticket.
    // When the write fails, the grandchild is killed while it is still waiting.
    if (!writeFileAtomically(ticketPath, QStringLiteral("%1 %2\n").arg(child).arg(token).toLatin1(),
                             0600)) {
        ::kill(child, SIGKILL);
        return fail(ERROR_ACCESS_DENIED, false);
    }
    // The start-pending record holds the pid and its process start time; processAlive below is
    // given both.
    StatusRecord pending;
    pending.pid = child;
    pending.startTime = processStartTime(child);
    pending.status.dwServiceType = serviceType;
    pending.status.dwCurrentState = SERVICE_START_PENDING;
    const QString statusPath = runPath(s->name, ".status");
    writeStatusFile(statusPath, pending);

    // Releases the grandchild; closing the write end afterwards leaves it nothing more to wait
    // for.
    const char go = 1;
    (void)!::write(goPipe.fd[1], &go, 1);
    goPipe.closeEnd(1);

    int execError = 0;
    // A whole errno that arrives means chdir or execve failed. With ImagePath /opt/x missing,
    // ENOENT arrives, and the status is recorded as stopped with ERROR_FILE_NOT_FOUND.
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
    // Checks the status file every 10 ms until it shows this very pid as connected, the process
    // has died, or the time is up.
    for (;;) {
        const auto record = readStatusFile(statusPath);
        if (record && record->pid == child && record->connected) {
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        // The process exited before connecting. Its status file is left as it is.
        if (!processAlive(child, pending.startTime)) {
            QFile::remove(ticketPath);
            return fail(ERROR_PROCESS_ABORTED, false);
        }
        // When the time is up, the process is killed and recorded as stopped with a timeout exit
        // code.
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
    // Maps the control to the right the handle must hold.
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
        // Only codes 128 to 255 are user-defined. 130 needs the user-defined right, while 300 is
        // an invalid parameter.
        if (control < 128 || control > 255)
            return fail(ERROR_INVALID_PARAMETER, false);
        needed = 0x0100; // SERVICE_USER_DEFINED_CONTROL
    }
    if (!(s->access & needed))
        return fail(ERROR_ACCESS_DENIED, false);
    quint32 error = 0;
    QString reason;
    if (!checkRunDir(error, &reason))
        return fail(error, reason, false);

    // status is filled in before the refusal check, so a caller that is refused still sees the
    // state.
    removeIfDeletedAndStopped(s->name);
    *status = currentStatus(s->name);
    // controlRefusal decides from the current state whether the control can be sent at all.
    if (const quint32 refusal = controlRefusal(*status, control))
        return fail(refusal, false);

    sockaddr_un addr;
    // A socket path that does not fit the address is reported as an invalid name.
    if (!fillSocketAddress(runPath(s->name, ".ctl"), addr))
        return fail(ERROR_INVALID_NAME, false);
    // One bound for the connect and the reply: a service that is stuck answers neither.
    const auto deadline = Clock::now() + controlTimeout();
    int err = 0;
    // When the timeout is 30 s and the connect takes 29 s, 1 s remains for the reply.
    FdCloser fd{connectControl(addr, deadline, err)};
    if (fd.fd < 0) {
        // Any other connect failure re-reads the status. A service that has stopped is reported as
        // not active; otherwise EACCES means access denied and any other error means the service
        // cannot accept the control.
        if (err == ETIMEDOUT)
            return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
        *status = currentStatus(s->name);
        if (status->dwCurrentState == SERVICE_STOPPED)
            return fail(ERROR_SERVICE_NOT_ACTIVE, false);
        return fail(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_CANNOT_ACCEPT_CTRL, false);
    }
    // The code is sent as a raw quint32, in host byte order.
    if (!writeFull(fd.fd, &control, sizeof control))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
    ControlReply reply;
    if (!readFull(fd.fd, &reply, sizeof reply, millisecondsLeft(deadline)))
        return fail(ERROR_SERVICE_REQUEST_TIMEOUT, false);
    *status = reply.status;
    if (reply.error)
        return fail(reply.error, false);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// Values the key lacks come back as 0 or an empty string. A key without an ImagePath reads as
// marked for deletion.
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG *config)
{
    const auto s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(s->access & SERVICE_QUERY_CONFIG))
        return fail(ERROR_ACCESS_DENIED, false);
    if (!config)
        return fail(ERROR_INVALID_PARAMETER, false);
    try {
        const QString key = serviceKeyPath(s->name);
        const auto image = RegistryStore::readValue(key, QStringLiteral("ImagePath"));
        if (!image)
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE, false);
        const auto number = [&key](const char *name) {
            const auto v = RegistryStore::readValue(key, QLatin1String(name));
            return v ? v->dword : 0u;
        };
        const auto text = [&key](const char *name) {
            const auto v = RegistryStore::readValue(key, QLatin1String(name));
            return v ? v->text : QString();
        };
        config->dwServiceType = number("Type");
        config->dwStartType = number("Start");
        config->dwErrorControl = number("ErrorControl");
        config->lpBinaryPathName = image->text;
        config->lpDisplayName = text("DisplayName");
        config->lpServiceStartName = text("ObjectName");
    } catch (const Exception &e) {
        return failRegistry(e, ERROR_REGISTRY_IO_FAILED, false);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool EnumServicesStatus(SC_HANDLE manager, QList<ENUM_SERVICE_STATUS> *services)
{
    const auto m = lookup(manager, true);
    if (!m)
        return fail(ERROR_INVALID_HANDLE, false);
    if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE))
        return fail(ERROR_ACCESS_DENIED, false);
    if (!services)
        return fail(ERROR_INVALID_PARAMETER, false);
    // Cleared first, so a failure at the run-dir check leaves an empty list. A registry error
    // later may leave the services appended before it.
    services->clear();
    quint32 error = 0;
    QString reason;
    if (!checkRunDir(error, &reason))
        return fail(error, reason, false);
    try {
        QStringList names = RegistryStore::subKeyNames(kServicesKey);
        // Sorted by name without regard to case. Services removed as deleted-and-stopped are left
        // out.
        names.sort(Qt::CaseInsensitive);
        for (const QString &name : names) {
            if (removeIfDeletedAndStopped(name) == Deletion::Removed)
                continue;
            const QString key = serviceKeyPath(name);
            if (!RegistryStore::readValue(key, QStringLiteral("ImagePath")))
                continue; // Eventlog and other keys that are no service
            const auto display = RegistryStore::readValue(key, QStringLiteral("DisplayName"));
            services->append({name, display ? display->text : name, currentStatus(name)});
        }
    } catch (const Exception &e) {
        return failRegistry(e, ERROR_REGISTRY_IO_FAILED, false);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    // Either kind of handle closes here. Closing a handle a second time fails with
    // ERROR_INVALID_HANDLE.
    std::lock_guard lock(handleMutex);
    if (handles.erase(handle) == 0)
        return fail(ERROR_INVALID_HANDLE, false);
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace vq

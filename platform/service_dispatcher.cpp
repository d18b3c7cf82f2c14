#include "platform/service_dispatcher.h"

#include "platform/event_log.h"
#include "platform/service_shared.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vq
{

using namespace scm;

namespace
{
using Clock = std::chrono::steady_clock;

// What wakes the control thread on the signal pipe.
constexpr char kTermByte = 'T';   // SIGTERM or SIGINT arrived
constexpr char kStatusByte = 'S'; // the status changed while a termination waits for the start

// A client has this long to send its code. Clients are served apart, so a silent one holds up
// no other. Beyond the bound, the one that has waited longest without sending a byte is let go
// for a new one, once it has been silent for kShedAfter: a client that sends its code as it
// connects is never let go before it arrives. While none may go yet, new ones wait in the
// socket's backlog, where their codes wait with them.
constexpr auto kControlReadLimit = std::chrono::milliseconds(2000);
constexpr auto kShedAfter = std::chrono::milliseconds(500);
constexpr size_t kMaxWaitingClients = 16;
constexpr int kAcceptsPerRound = 64; // the signal and wake pipes are looked at in between

std::atomic<int> termSignalFd{-1};

void onTermSignal(int)
{
    const int fd = termSignalFd.load();
    if (fd >= 0) {
        const int saved = errno;
        (void)!::write(fd, &kTermByte, 1);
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
    dev_t socketDev = 0; // the socket file this process bound, told apart from a later one's
    ino_t socketIno = 0;
    bool socketRemoved = false; // under mutex
    bool termWanted = false;    // under mutex: a termination waits for the start to complete
    Pipe wake;                  // tells the control thread to end
    Pipe signal;                // kTermByte, kStatusByte
    struct sigaction previousTerm {
    };
    struct sigaction previousInt {
    };
    std::thread thread;

    struct Client {
        int fd = -1;
        Clock::time_point accepted;
        quint32 control = 0;
        size_t received = 0;
    };
    std::deque<Client> clients; // control thread: connected, code not yet complete, oldest first

    void run();
    void takeSignalPipe();
    // The oldest client that may be let go for a new one; clients.end() when none.
    std::deque<Client>::iterator sheddable(Clock::time_point now);
    bool mayAccept(Clock::time_point now);
    void acceptClients();
    bool readClient(Client &client); // false once it is done with
    void answer(int client, quint32 control);
    void removeOwnSocketLocked();
};

void ServiceDispatcher::Private::answer(int client, quint32 control)
{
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

std::deque<ServiceDispatcher::Private::Client>::iterator
ServiceDispatcher::Private::sheddable(Clock::time_point now)
{
    return std::find_if(clients.begin(), clients.end(), [now](const Client &c) {
        return c.received == 0 && now >= c.accepted + kShedAfter;
    });
}

bool ServiceDispatcher::Private::mayAccept(Clock::time_point now)
{
    return clients.size() < kMaxWaitingClients || sheddable(now) != clients.end();
}

void ServiceDispatcher::Private::run()
{
    std::vector<pollfd> fds;
    for (;;) {
        const Clock::time_point start = Clock::now();
        const bool accepting = mayAccept(start);
        fds = {{wake.fd[0], POLLIN, 0},
               {signal.fd[0], POLLIN, 0},
               {listenFd, short(accepting ? POLLIN : 0), 0}};
        for (const Client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        int timeoutMs = -1;
        if (!clients.empty()) {
            // The oldest client's limit ends first; the oldest silent one may make room sooner.
            Clock::time_point next = clients.front().accepted + kControlReadLimit;
            const auto silent = std::find_if(clients.begin(), clients.end(),
                                             [](const Client &c) { return c.received == 0; });
            if (!accepting && silent != clients.end())
                next = std::min(next, silent->accepted + kShedAfter);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - start);
            timeoutMs = int(std::max<qint64>(left.count(), 0));
        }
        if (::poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN)
            takeSignalPipe();
        const Clock::time_point now = Clock::now();
        std::deque<Client> waiting;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            const bool keep =
                (fds[3 + i].revents ? readClient(c) : true) && now < c.accepted + kControlReadLimit;
            if (keep)
                waiting.push_back(c);
            else
                ::close(c.fd);
        }
        clients.swap(waiting);
        if (fds[2].revents & POLLIN)
            acceptClients();
    }
}

void ServiceDispatcher::Private::takeSignalPipe()
{
    char bytes[64];
    const ssize_t n = ::read(signal.fd[0], bytes, sizeof bytes);
    SERVICE_STATUS s;
    {
        std::lock_guard lock(mutex);
        if (n > 0 && std::memchr(bytes, kTermByte, size_t(n)))
            termWanted = true;
        // During the start it waits: it is carried out once the start has completed.
        if (!termWanted || record.status.dwCurrentState == SERVICE_START_PENDING)
            return;
        termWanted = false;
        s = record.status;
    }
    if (controlRefusal(s, SERVICE_CONTROL_SHUTDOWN) == 0)
        handler(SERVICE_CONTROL_SHUTDOWN);
}

void ServiceDispatcher::Private::acceptClients()
{
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        const Clock::time_point now = Clock::now();
        if (!mayAccept(now))
            return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (clients.size() >= kMaxWaitingClients) {
            const auto silent = sheddable(now);
            ::close(silent->fd);
            clients.erase(silent);
            reportEvent(name, EVENTLOG_WARNING_TYPE, 0, 0,
                        {QStringLiteral("Control connection closed unread: it sent nothing for "
                                        "%1 ms, and %2 were waiting")
                             .arg(kShedAfter.count())
                             .arg(kMaxWaitingClients)});
        }
        // Its code is often there already: answered at once, it takes no place.
        Client client{fd, now};
        if (readClient(client))
            clients.push_back(client);
        else
            ::close(fd);
    }
}

bool ServiceDispatcher::Private::readClient(Client &c)
{
    auto *into = reinterpret_cast<char *>(&c.control) + c.received;
    const ssize_t n = ::read(c.fd, into, sizeof c.control - c.received);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    c.received += size_t(n);
    if (c.received < sizeof c.control)
        return true;
    answer(c.fd, c.control);
    return false;
}

void ServiceDispatcher::Private::removeOwnSocketLocked()
{
    if (std::exchange(socketRemoved, true))
        return;
    // After a quick restart the path names the next process's socket: that one stays.
    const QByteArray path = QFile::encodeName(socketPath);
    struct stat st {
    };
    if (::lstat(path.constData(), &st) == 0 && st.st_dev == socketDev && st.st_ino == socketIno)
        ::unlink(path.constData());
}

std::unique_ptr<ServiceDispatcher> ServiceDispatcher::connect(const QString &serviceName,
                                                              Handler handler)
{
    const QString envName = qEnvironmentVariable(kServiceEnv);
    const QByteArray token = qgetenv(kTicketEnv);
    if (envName.isEmpty() || token.isEmpty() ||
        envName.compare(serviceName, Qt::CaseInsensitive) != 0)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);

    quint32 error = 0;
    QString reason;
    if (!checkRunDir(error, &reason))
        return fail(error, reason, nullptr);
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
    // Non-blocking: clients are accepted until none waits.
    d->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(addr.sun_path);
    // Only root (the socket's owner) may control the service: the mode is set before listen(),
    // so no other user connects while the umask's mode lasts.
    if (d->listenFd < 0 ||
        ::bind(d->listenFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0600) != 0 || ::listen(d->listenFd, 8) != 0) {
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, nullptr);
    }
    struct stat bound {
    };
    if (::lstat(addr.sun_path, &bound) == 0) {
        d->socketDev = bound.st_dev;
        d->socketIno = bound.st_ino;
    }

    termSignalFd.store(d->signal.fd[1]);
    struct sigaction sa {
    };
    sa.sa_handler = onTermSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &d->previousTerm);
    ::sigaction(SIGINT, &sa, &d->previousInt);

    if (!writeStatusFile(d->statusPath, d->record)) {
        ::close(d->listenFd);
        termSignalFd.store(-1);
        ::sigaction(SIGTERM, &d->previousTerm, nullptr);
        ::sigaction(SIGINT, &d->previousInt, nullptr);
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
    for (const Private::Client &c : d->clients)
        ::close(c.fd);
    termSignalFd.store(-1);
    ::sigaction(SIGTERM, &d->previousTerm, nullptr);
    ::sigaction(SIGINT, &d->previousInt, nullptr);
    ::close(d->listenFd);
    std::lock_guard lock(d->mutex);
    d->removeOwnSocketLocked();
}

void ServiceDispatcher::setStatus(const SERVICE_STATUS &status)
{
    {
        std::lock_guard lock(d->mutex);
        d->record.status = status;
        // The socket goes before the service reads stopped: a start that follows binds its own.
        if (status.dwCurrentState == SERVICE_STOPPED)
            d->removeOwnSocketLocked();
        writeStatusFile(d->statusPath, d->record);
        if (d->termWanted && status.dwCurrentState != SERVICE_START_PENDING)
            (void)!::write(d->signal.fd[1], &kStatusByte, 1);
    }
    if (status.dwCurrentState == SERVICE_STOPPED)
        removeIfDeletedAndStopped(d->name);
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

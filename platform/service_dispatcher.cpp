#include "platform/service_dispatcher.h"

#include "platform/service_shared.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vq
{

using namespace scm;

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
    // Only root (the socket's owner) may control the service: the mode is set before listen(),
    // so no other user connects while the umask's mode lasts.
    if (d->listenFd < 0 ||
        ::bind(d->listenFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0600) != 0 || ::listen(d->listenFd, 8) != 0) {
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
    {
        std::lock_guard lock(d->mutex);
        d->record.status = status;
        writeStatusFile(d->statusPath, d->record);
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

#include "platform/serial_port.h"

#include "platform/exceptions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vq
{

namespace
{

speed_t speedFor(int baud)
{
    switch (baud) {
    case 110:
        return B110;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

const QEvent::Type DrainEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

// The one thread that reads every open port. It hands data over at once: what a port sent, and
// what every other port ready by then sent, reaches the port's thread in one event, and news for
// a thread that has not yet taken its last event joins that one instead of posting another. Like
// a network card's interrupt moderation, it gathers a little under load: when many ports are busy
// each round of reading waits until a millisecond after the previous one, so that one wake-up of
// each thread serves many lines. Waking a thread costs far more than the lines it carries.
class SerialReader
{
public:
    static SerialReader &instance()
    {
        static SerialReader reader;
        return reader;
    }

    // In the port's thread.
    void add(SerialPort *port, int fd)
    {
        courierForThisThread();
        std::lock_guard lock(m_mutex);
        startLocked();
        // Ports are known to epoll by a number never used again, so that news collected before a
        // port went away cannot reach another that took its place.
        port->m_readerId = ++m_lastId;
        m_ports.emplace(port->m_readerId, port);
        // Edge-triggered: a port that was read is not looked at again until more arrives.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = port->m_readerId;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    // Once it returns, the reader no longer touches the port.
    void remove(SerialPort *port, int fd)
    {
        std::lock_guard lock(m_mutex);
        if (m_epoll >= 0)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_ports.erase(port->m_readerId);
        for (auto &[thread, ready] : m_threads)
            std::erase(ready.ports, port);
        port->m_queued = false;
    }

    // In a port's thread, at its courier's event: every queued port of the thread hears of its
    // data. What arrives meanwhile waits for the next hand-over.
    void drain()
    {
        QList<QPointer<SerialPort>> ports;
        {
            std::lock_guard lock(m_mutex);
            ThreadState &state = m_threads[QThread::currentThread()];
            for (SerialPort *port : state.ports) {
                port->m_queued = false;
                ports.append(port);
            }
            state.ports.clear();
        }
        for (const QPointer<SerialPort> &port : std::as_const(ports)) {
            if (port) // an earlier handler may have freed it
                emit port->dataReceived();
        }
        std::lock_guard lock(m_mutex);
        const auto it = m_threads.find(QThread::currentThread());
        if (it == m_threads.end())
            return;
        it->second.drainPosted = false;
        if (!it->second.ports.empty())
            postLocked(it->second);
    }

private:
    class Courier : public QObject
    {
    public:
        ~Courier() override
        {
            SerialReader &reader = SerialReader::instance();
            std::lock_guard lock(reader.m_mutex);
            reader.m_threads.erase(thread());
        }

    protected:
        void customEvent(QEvent *event) override
        {
            if (event->type() == DrainEvent)
                SerialReader::instance().drain();
        }
    };

    struct ThreadState {
        Courier *courier = nullptr;
        std::vector<SerialPort *> ports;
        bool drainPosted = false;
    };

    using Clock = std::chrono::steady_clock;

    // Load is the number of ports with news within a period of this length. Above HighLoad a
    // round of reading waits until HoldOff after the previous one; below LowLoad the reader hands
    // over at once again. Waking the reader and the port's thread costs as much as many lines, and
    // a millisecond gathers many lines while it stays far below what anyone would notice.
    static constexpr auto LoadPeriod = std::chrono::milliseconds(100);
    static constexpr int HighLoad = 32;
    static constexpr int LowLoad = 24;
    static constexpr auto HoldOff = std::chrono::milliseconds(1);
    // One visit reads at most this much of a port, so that one flooding port cannot hold up the
    // others.
    static constexpr qsizetype VisitBytes = 64 * 1024;
    static constexpr qsizetype ReadChunk = 4096; // a shorter read has emptied the terminal
    static constexpr int MaxEvents = 256;

    SerialReader() = default;
    ~SerialReader()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_wake);
        ::close(m_epoll);
    }

    void courierForThisThread()
    {
        thread_local std::unique_ptr<Courier> courier;
        if (courier)
            return;
        courier = std::make_unique<Courier>();
        std::lock_guard lock(m_mutex);
        m_threads[QThread::currentThread()].courier = courier.get();
    }

    void startLocked()
    {
        if (m_epoll >= 0)
            return;
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0; // no port has this number
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
        m_thread = std::thread([this] { run(); });
    }

    void postLocked(ThreadState &state)
    {
        state.drainPosted = true;
        QCoreApplication::postEvent(state.courier, new QEvent(DrainEvent));
    }

    void run()
    {
        epoll_event events[MaxEvents];
        Clock::time_point lastRound;
        Clock::time_point periodStart = Clock::now();
        quint32 period = 1;
        int busy = 0;
        bool gathering = false; // not while the load is low
        int n = 0;
        while (!m_stop) {
            // Under load, let the next round gather what the busy ports send meanwhile; a full
            // round leaves news behind, which goes at once.
            if (gathering && n < MaxEvents)
                std::this_thread::sleep_until(lastRound + HoldOff);
            n = ::epoll_wait(m_epoll, events, MaxEvents, -1);
            if (n < 0 && errno != EINTR)
                break;
            if (m_stop)
                break;
            lastRound = Clock::now();
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < n; ++i) {
                const auto it = m_ports.find(events[i].data.u64);
                if (it == m_ports.end()) // the wake-up, or a port removed meanwhile
                    continue;
                SerialPort *port = it->second;
                if (serve(port, events[i].events) && port->m_loadPeriod != period) {
                    port->m_loadPeriod = period;
                    ++busy;
                }
            }
            for (auto &[thread, state] : m_threads) {
                if (!state.ports.empty() && !state.drainPosted && state.courier)
                    postLocked(state);
            }
            const Clock::time_point now = Clock::now();
            if (now - periodStart >= LoadPeriod) {
                gathering = busy > (gathering ? LowLoad : HighLoad);
                busy = 0;
                ++period;
                periodStart = now;
            }
        }
    }

    // Whether the port had news.
    bool serve(SerialPort *port, quint32 events)
    {
        const int fd = port->m_fd.load();
        qsizetype size = 0;
        bool gone = false;
        for (;;) {
            const auto want = size_t(std::min(ReadChunk, VisitBytes - size));
            const ssize_t n = ::read(fd, m_buffer + size, want);
            if (n > 0) {
                size += n;
                // A short read has emptied the terminal; anything later wakes epoll again.
                if (size_t(n) < want)
                    break;
                if (size < VisitBytes)
                    continue;
                // Left unread for now; re-arming reports it again.
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLET;
                ev.data.u64 = port->m_readerId;
                ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
                break;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A terminal reads 0 bytes when it has none; a hang-up shows as EIO or in the events.
            gone = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                   (n == 0 && (events & (EPOLLHUP | EPOLLERR)));
            break;
        }
        // A hang-up stays readable: stop watching it, the owner closes the port.
        if (gone)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        if (size == 0 && !gone)
            return false;
        {
            std::lock_guard lock(port->m_inputMutex);
            port->m_input.append(m_buffer, size);
            const qsizetype excess = port->m_input.size() - SerialPort::InputBufferSize;
            if (excess > 0) {
                port->m_input.remove(0, excess);
                port->m_dropped += excess;
            }
            port->m_peerGone = port->m_peerGone || gone;
        }
        if (!port->m_queued) {
            port->m_queued = true;
            m_threads[port->thread()].ports.push_back(port);
        }
        return true;
    }

    std::mutex m_mutex;
    std::unordered_map<QThread *, ThreadState> m_threads;
    std::unordered_map<quint64, SerialPort *> m_ports;
    quint64 m_lastId = 0;
    int m_epoll = -1;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    char m_buffer[VisitBytes]; // the reader thread's
};

SerialPort::SerialPort(QObject *owner) : QObject(owner) {}

SerialPort::~SerialPort()
{
    close();
}

QString SerialPort::devicePath(quint16 comNumber)
{
    QString dir = qEnvironmentVariable("VQ_DOSDEVICES");
    if (dir.isEmpty())
        dir = QStringLiteral("/etc/vqwatch/dosdevices");
    const QString link = dir + QStringLiteral("/com") + QString::number(comNumber);
    const QFileInfo info(link);
    if (info.isSymLink() || info.exists())
        return link;
    return QStringLiteral("/dev/ttyS") + QString::number(int(comNumber) - 1);
}

void SerialPort::open()
{
    if (isOpen())
        return;
    const QString path = devicePath(m_comNumber);
    if (m_comNumber == 0 || !QFileInfo::exists(path))
        throw Exception(QStringLiteral("Invalid port number (COM%1)").arg(m_comNumber));
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Exception(QStringLiteral("Can't open device COM%1").arg(m_comNumber));
    // A COM port belongs to one user at a time.
    termios tio{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        throw Exception(QStringLiteral("Can't open device COM%1").arg(m_comNumber));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speedFor(m_baudRate));
    ::cfsetospeed(&tio, speedFor(m_baudRate));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        throw Exception(QStringLiteral("Can't open device COM%1").arg(m_comNumber));
    }
    // Pseudo-terminals have no modem lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);

    {
        std::lock_guard lock(m_inputMutex);
        m_input.clear();
        m_peerGone = false;
    }
    m_fd.store(fd);
    SerialReader::instance().add(this, fd);
}

void SerialPort::close()
{
    const int fd = m_fd.load();
    if (fd < 0)
        return;
    SerialReader::instance().remove(this, fd);
    m_fd.store(-1);
    ::close(fd);
    m_overflowDropped = 0;
    std::lock_guard lock(m_inputMutex);
    m_input.clear();
    m_peerGone = false;
    m_dropped = 0;
}

QByteArray SerialPort::readAll()
{
    QByteArray result;
    bool gone = false;
    qint64 dropped = 0;
    {
        std::lock_guard lock(m_inputMutex);
        result.swap(m_input);
        gone = m_peerGone;
        dropped = std::exchange(m_dropped, 0);
    }
    m_overflowDropped += dropped;
    if (dropped > 0 && !gone) // the overflow goes on until a hand-over finds nothing dropped
        QMetaObject::invokeMethod(this, &SerialPort::dataReceived, Qt::QueuedConnection);
    else
        m_droppedReport += std::exchange(m_overflowDropped, 0);
    if (gone && isOpen()) {
        // The device (or the pseudo-terminal's other end) is gone.
        close();
        emit closedByPeer();
    }
    return result;
}

void SerialPort::write(const QByteArray &data)
{
    const int fd = m_fd.load();
    if (fd < 0 || data.isEmpty())
        return;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const bool gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        if (gone)
            close();
        throw Exception(QStringLiteral("Write data error [requested: %1, free: %2]")
                            .arg(data.size())
                            .arg(done));
    }
}

} // namespace vq

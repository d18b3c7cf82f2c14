#include "platform/serial_port.h"

#include "platform/exceptions.h"
#include "platform/safe_files.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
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

// One visit reads at most this much of a port, so that one flooding port cannot hold up the
// others.
constexpr qsizetype VisitBytes = 64 * 1024;
constexpr qsizetype ReadChunk = 4096; // a shorter read has emptied the terminal

// Appends what the terminal has (at most VisitBytes) to into. True when its other end is gone.
bool readTerminal(int fd, QByteArray &into)
{
    char buffer[ReadChunk];
    for (qsizetype total = 0; total < VisitBytes;) {
        const ssize_t n = ::read(fd, buffer, size_t(ReadChunk));
        if (n > 0) {
            into.append(buffer, n);
            total += n;
            if (n < ReadChunk)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
        // A terminal reads nothing when it has nothing, and at a hang-up.
        pollfd state{fd, POLLIN, 0};
        return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR));
    }
    return false;
}

} // namespace

// Keeps held-up ports read. A port's own thread reads it as soon as the device has bytes, so a
// line goes on at once and costs one read. That thread can be held up, though (a long tick, a
// modal box): a port that has had bytes waiting at two checks in a row with no read of its thread
// in between is read here from then on, into its input buffer, until its thread reads again. So
// the device is never held back, and what the buffer cannot keep is counted.
class SerialReader
{
public:
    static SerialReader &instance()
    {
        static SerialReader reader;
        return reader;
    }

    void add(SerialPort *port)
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable()) {
            m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            m_thread = std::thread([this] { run(); });
        }
        // Ports are known by a number never used again, so that a port that went away while this
        // thread waited cannot be mistaken for another that took its place.
        port->m_readerId = ++m_lastId;
        port->m_held = port->m_wasWaiting = port->m_readerGone = false;
        port->m_checkedReads = port->m_reads.load();
        m_ports.emplace(port->m_readerId, port);
    }

    // Once it returns, the reader no longer touches the port, nor holds its device open: a poll
    // that waits on the device keeps it open (and locked) after it is closed, so such a poll is
    // cut short and waited for.
    void remove(SerialPort *port)
    {
        std::unique_lock lock(m_mutex);
        m_ports.erase(port->m_readerId);
        if (std::find(m_polling.begin(), m_polling.end(), port->m_readerId) == m_polling.end())
            return;
        wake();
        const quint64 round = m_pollRound;
        m_pollDone.wait(lock, [&] { return m_pollRound != round; });
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto CheckPeriod = std::chrono::milliseconds(50);

    SerialReader() = default;
    ~SerialReader()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        wake();
        m_thread.join();
        ::close(m_wake);
    }

    void wake()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }

    void run()
    {
        std::vector<pollfd> fds;
        Clock::time_point nextCheck = Clock::now() + CheckPeriod;
        while (!m_stop) {
            fds.assign(1, pollfd{m_wake, POLLIN, 0});
            {
                std::lock_guard lock(m_mutex);
                m_polling.assign(1, 0);
                for (const auto &[id, port] : m_ports) {
                    if (port->m_held && !port->m_readerGone) {
                        fds.push_back(pollfd{port->m_fd.load(), POLLIN, 0});
                        m_polling.push_back(id);
                    }
                }
            }
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now());
            const bool failed =
                ::poll(fds.data(), fds.size(), int(std::max<qint64>(wait.count(), 0))) < 0 &&
                errno != EINTR;
            if (fds[0].revents) {
                quint64 count = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
            }
            std::lock_guard lock(m_mutex);
            const std::vector<quint64> ids = std::exchange(m_polling, {});
            ++m_pollRound;
            m_pollDone.notify_all();
            if (failed)
                break;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                const auto it = m_ports.find(ids[i]);
                if (fds[i].revents && it != m_ports.end())
                    serve(it->second);
            }
            if (Clock::now() >= nextCheck) {
                check();
                nextCheck = Clock::now() + CheckPeriod;
            }
        }
    }

    // Which ports are held up, and which are free again.
    void check()
    {
        std::vector<pollfd> fds;
        std::vector<SerialPort *> ports;
        for (const auto &[id, port] : m_ports) {
            const quint64 reads = port->m_reads.load();
            if (port->m_held) {
                if (reads != port->m_checkedReads) {
                    port->m_held = port->m_wasWaiting = false;
                    port->m_checkedReads = reads;
                }
                continue;
            }
            fds.push_back(pollfd{port->m_fd.load(), POLLIN, 0});
            ports.push_back(port);
        }
        if (::poll(fds.data(), fds.size(), 0) < 0)
            return;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            SerialPort *port = ports[i];
            const quint64 reads = port->m_reads.load();
            const bool waiting = fds[i].revents != 0;
            if (waiting && port->m_wasWaiting && reads == port->m_checkedReads &&
                !port->m_readerGone) {
                port->m_held = true;
                serve(port);
            }
            port->m_wasWaiting = waiting;
            port->m_checkedReads = reads;
        }
    }

    void serve(SerialPort *port)
    {
        {
            std::lock_guard lock(port->m_inputMutex);
            port->fillLocked(port->m_fd.load());
            port->m_readerGone = port->m_peerGone;
        }
        if (port->m_handOverPosted.exchange(true))
            return;
        // Dropped with the port, should it go first.
        QMetaObject::invokeMethod(
            port,
            [port] {
                port->m_handOverPosted = false;
                emit port->dataReceived();
            },
            Qt::QueuedConnection);
    }

    std::mutex m_mutex;
    std::unordered_map<quint64, SerialPort *> m_ports;
    // The ports of the poll going on, and a count of the polls that have ended.
    std::vector<quint64> m_polling;
    quint64 m_pollRound = 0;
    std::condition_variable m_pollDone;
    quint64 m_lastId = 0;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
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
    if (!info.isSymLink() && !info.exists())
        return QStringLiteral("/dev/ttyS") + QString::number(int(comNumber) - 1);
    // The links steer which device root's service reads: only a folder nobody else may write
    // to holds them, as for the run dir.
    if (!untrustedDirectoryReason(dir).isEmpty())
        return QString();
    return link;
}

void SerialPort::open()
{
    if (isOpen())
        return;
    const QString path = devicePath(m_comNumber);
    if (path.isEmpty())
        throw Exception(QStringLiteral("Can't open device COM%1").arg(m_comNumber));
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
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SerialPort::readDevice);
    SerialReader::instance().add(this);
}

void SerialPort::close()
{
    const int fd = m_fd.load();
    if (fd < 0)
        return;
    SerialReader::instance().remove(this);
    delete std::exchange(m_notifier, nullptr);
    m_fd.store(-1);
    ::close(fd);
    m_overflowDropped = 0;
    std::lock_guard lock(m_inputMutex);
    m_input.clear();
    m_peerGone = false;
    m_dropped = 0;
}

void SerialPort::fillLocked(int fd)
{
    if (fd < 0 || m_peerGone)
        return;
    m_peerGone = readTerminal(fd, m_input);
    const qsizetype excess = m_input.size() - InputBufferSize;
    if (excess > 0) {
        m_input.remove(0, excess);
        m_dropped += excess;
    }
}

void SerialPort::readDevice()
{
    {
        std::lock_guard lock(m_inputMutex);
        fillLocked(m_fd.load());
        // A hang-up stays readable: nothing more to read until the owner closes the port.
        if (m_peerGone && m_notifier)
            m_notifier->setEnabled(false);
    }
    m_reads.fetch_add(1);
    emit dataReceived();
}

QByteArray SerialPort::readAll(bool *cut)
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
    if (cut)
        *cut = dropped > 0;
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

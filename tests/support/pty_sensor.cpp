#include "tests/support/pty_sensor.h"

#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace vq::test
{

PtySensor::PtySensor(const QString &dosDevicesDir, int comNumber)
    : m_dir(dosDevicesDir), m_comNumber(comNumber)
{
    QDir().mkpath(m_dir);
    plug();
}

PtySensor::~PtySensor()
{
    // The link stays, dangling into this directory: without it COMn would fall back to a
    // device of the machine.
    unplug();
}

QString PtySensor::linkPath() const
{
    return m_dir + QStringLiteral("/com") + QString::number(m_comNumber);
}

void PtySensor::plug()
{
    if (m_master >= 0)
        return;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = QString::fromLocal8Bit(name);
    if (!pointLinkAt(m_slavePath))
        throw std::runtime_error("cannot link the pseudo-terminal");
}

bool PtySensor::pointLinkAt(const QString &target)
{
    // A new link renamed over the old one: the link never names anything else meanwhile.
    const QByteArray link = QFile::encodeName(linkPath());
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    return ::symlink(QFile::encodeName(target).constData(), fresh.constData()) == 0 &&
           ::rename(fresh.constData(), link.constData()) == 0;
}

void PtySensor::unplug()
{
    if (m_master < 0)
        return;
    // Once closed, the terminal's number is free for any process to take: the link must stop
    // naming it first, or the engine would reopen someone else's terminal.
    if (!pointLinkAt(m_dir + QStringLiteral("/unplugged-com") + QString::number(m_comNumber)))
        QFile::remove(linkPath());
    ::close(m_master);
    ::close(m_slave);
    m_master = m_slave = -1;
}

void PtySensor::replug()
{
    unplug();
    plug();
}

void PtySensor::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    QElapsedTimer timer;
    timer.start();
    while (m_master >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (timer.elapsed() > 5000)
                throw std::runtime_error("pseudo-terminal write stalled");
            // The reader may be this thread's event loop: serve it while the terminal is full.
            spin(2);
        } else {
            throw std::runtime_error("pseudo-terminal write failed");
        }
    }
}

QByteArray PtySensor::read(int timeoutMs, int minBytes)
{
    QByteArray result;
    QElapsedTimer timer;
    timer.start();
    while (m_master >= 0 && result.size() < minBytes) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0)
            result.append(buffer, n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return result;
}

} // namespace vq::test

#include "tests/support/tcp_client.h"

#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test
{

TcpClient::TcpClient(quint16 port, int receiveBuffer, const char *bindAddress)
{
    // wait is true here, so the constructor returns only after connect has succeeded, or it
    // throws.
    open(port, receiveBuffer, bindAddress, true);
}

std::unique_ptr<TcpClient> TcpClient::connectInBackground(quint16 port)
{
    // Uses the private default constructor, so nothing is connected until open runs.
    std::unique_ptr<TcpClient> client(new TcpClient);
    // wait is false, so the handshake may still be in progress when the client is returned.
    client->open(port, 0, nullptr, false);
    return client;
}

void TcpClient::open(quint16 port, int receiveBuffer, const char *bindAddress, bool wait)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // local.sin_port stays 0 from the zeroing, so the kernel picks the source port and only the
    // source address is fixed.
    if (bindAddress) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, bindAddress, &local.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            throw std::runtime_error("bind failed");
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto nonBlocking = [this] {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    };
    // In background mode O_NONBLOCK is set before connect, so EINPROGRESS is accepted as a start.
    // Any other failure, or any failure in blocking mode, closes the socket and throws.
    if (!wait)
        nonBlocking();
    // Loopback: the kernel completes the handshake without the server's thread.
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0 &&
        (wait || errno != EINPROGRESS)) {
        ::close(m_fd);
        // If open throws inside connectInBackground, the unique_ptr unwinds and the destructor
        // calls close; -1 keeps it from closing the descriptor a second time.
        m_fd = -1;
        throw std::runtime_error("connect failed");
    }
    // Both modes end non-blocking, which pump relies on to return when nothing is waiting instead
    // of blocking.
    nonBlocking();
}

TcpClient::~TcpClient()
{
    close();
}

void TcpClient::pump()
{
    if (m_fd < 0 || m_eof)
        return;
    char buffer[65536];
    for (;;) {
        // Loops until recv reports nothing more, so one pump empties the whole socket queue, 64
        // KiB at a time.
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_received.append(buffer, n);
        } else if (n == 0) {
            m_eof = true;
            return;
        } else if (errno == EINTR) {
            continue;
        } else {
            // EAGAIN means everything waiting has been read. Any other error, such as a reset,
            // ends the stream as EOF does.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                m_eof = true; // reset by the server
            return;
        }
    }
}

const QByteArray &TcpClient::received()
{
    // The returned reference reflects bytes up to now and grows on later calls.
    pump();
    return m_received;
}

bool TcpClient::waitFor(int minBytes, int timeoutMs)
{
    return waitUntil(
        [&] {
            pump();
            // Counts bytes received since connecting, not since this call.
            return m_received.size() >= minBytes;
        },
        timeoutMs);
}

bool TcpClient::waitClosed(int timeoutMs)
{
    return waitUntil(
        [&] {
            pump();
            return m_eof;
        },
        timeoutMs);
}

void TcpClient::drain(int ms)
{
    waitUntil(
        [&] {
            pump();
            // The condition never holds, so this always runs the full ms while pumping.
            return false;
        },
        ms);
}

void TcpClient::write(const QByteArray &bytes)
{
    // Makes one send with no retry: a short or failed send throws. MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    if (::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
        throw std::runtime_error("send failed");
}

void TcpClient::reset()
{
    if (m_fd < 0)
        return;
    // l_onoff 1 with l_linger 0 makes close send a reset and discard unsent data.
    linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void TcpClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

quint16 freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets bind choose a free port, and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace vq::test

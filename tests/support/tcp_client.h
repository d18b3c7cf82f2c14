#pragma once

#include <QByteArray>
#include <memory>

namespace vq::test
{

// A real TCP client on loopback (plain non-blocking socket). Its waits serve the calling
// thread's Qt events, so a server in the same thread keeps running while the test waits.
class TcpClient
{
public:
    // Connects to 127.0.0.1:port (or bindAddress -> 127.0.0.1:port). receiveBuffer > 0 shrinks
    // the socket's receive buffer before connecting (a client that falls behind soon).
    explicit TcpClient(quint16 port, int receiveBuffer = 0, const char *bindAddress = nullptr);
    // Starts the handshake and returns at once, so many clients can arrive at the server
    // together, as a burst would.
    static std::unique_ptr<TcpClient> connectInBackground(quint16 port);
    ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    int fd() const { return m_fd; }

    // Everything received so far (reads what is waiting first).
    const QByteArray &received();
    // Waits up to timeoutMs until at least minBytes have been received in all.
    bool waitFor(int minBytes, int timeoutMs = 5000);
    // Waits up to timeoutMs for the server to close the connection.
    bool waitClosed(int timeoutMs = 5000);
    // Reads for the given time (what arrives in it is in received()).
    void drain(int ms);
    bool closedByPeer() const { return m_eof; }

    void write(const QByteArray &bytes);
    // Closes with a reset (SO_LINGER 0): the server's next send to it fails.
    void reset();
    void close();

private:
    TcpClient() = default;
    void open(quint16 port, int receiveBuffer, const char *bindAddress, bool wait);
    void pump();

    int m_fd = -1;
    bool m_eof = false;
    QByteArray m_received;
};

// A port that was free a moment ago (for configurations that must name one).
quint16 freeTcpPort();

} // namespace vq::test

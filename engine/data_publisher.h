#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <libxml/tree.h>
#include <memory>
#include <vector>

class TVQ;
class QTcpServer;
class QTcpSocket;

// Passes every line the sensor receives to outside parties; owned by the sensor.
class TDataPublisher : public QObject
{
    Q_OBJECT
public:
    TDataPublisher(TVQ *sensor, xmlNodePtr node);
    // One raw line with its carriage return (event thread, engine lock held).
    virtual void Publish(const QByteArray &line) = 0;

    TVQ *FSensor = nullptr;
    xmlNodePtr FNode = nullptr;
};

// A TCP server on every local IPv4 address that sends each line to its clients, refuses clients
// missing from its "IP" list when it has one, and may pass what clients send to the sensor's port.
// Lives in the event thread; its socket events take the engine lock.
class TdpTcpServer : public TDataPublisher
{
    Q_OBJECT
public:
    TdpTcpServer(TVQ *sensor, xmlNodePtr node);
    ~TdpTcpServer() override;
    void Publish(const QByteArray &line) override;

    // Bytes that may wait for a client: a line that would go beyond is dropped for that client,
    // but a client with nothing waiting always takes a whole line.
    static constexpr qint64 MaxPendingBytes = 64 * 1024;
    static constexpr int DefaultPort = 10001;
    // Connections the system may hold for accepting: its maximum, so a burst of clients is
    // served, not left connected but never accepted.
    static int Backlog();

    bool IsActive() const;
    quint16 ListeningPort() const; // 0 while inert
    int ClientCount() const;       // clients that get lines

    std::unique_ptr<QTcpServer> FServer;
    bool FFullDirection = false;

private:
    struct Client {
        QPointer<QTcpSocket> socket;
        QString address;
        bool accepted = false; // false while its address check is pending
    };

    void createFailed(const QString &message);
    void ClientAccept(QTcpSocket *socket);
    void ClientRead(QTcpSocket *socket);
    void CheckName(QTcpSocket *socket, const QStringList &hosts);
    void Admit(QTcpSocket *socket);
    void Refuse(QTcpSocket *socket);
    void sendLine(QTcpSocket *socket, const QByteArray &line);
    Client *find(QTcpSocket *socket);
    void prune();
    QString caption() const;

    std::vector<Client> FClients;
};

namespace vq
{

// The name lookups behind the publisher's address check. Each answers later, in the event
// thread, through the callback, unless the context object is gone first. Empty members use
// the system resolver (QHostInfo, which runs the lookups off the event thread). A verdict that
// has not come after timeoutMs refuses the client.
struct PublisherResolver {
    // The address's host name; "" when it has none.
    std::function<void(const QHostAddress &address, QObject *context,
                       std::function<void(const QString &name)> done)>
        reverseLookup;
    // The addresses the name resolves to.
    std::function<void(const QString &name, QObject *context,
                       std::function<void(const QList<QHostAddress> &addresses)> done)>
        forwardLookup;
    int timeoutMs = 10000;
};
void setPublisherResolver(PublisherResolver resolver);
void resetPublisherResolver();

} // namespace vq

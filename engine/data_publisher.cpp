#include "engine/data_publisher.h"

#include "engine/config_document.h"
#include "engine/engine_events.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "support/logger.h"
#include "support/utils.h"

#include <QFile>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace vq
{

namespace
{

PublisherResolver &resolverSetting()
{
    static PublisherResolver value;
    return value;
}

void systemReverseLookup(const QHostAddress &address, QObject *context,
                         std::function<void(const QString &)> done)
{
    const QString dotted = address.toString();
    QHostInfo::lookupHost(dotted, context, [dotted, done](const QHostInfo &info) {
        // A failed reverse lookup reports the address itself as the name.
        const QString name = info.hostName();
        done(info.error() == QHostInfo::NoError && name != dotted ? name : QString());
    });
}

void systemForwardLookup(const QString &name, QObject *context,
                         std::function<void(const QList<QHostAddress> &)> done)
{
    QHostInfo::lookupHost(name, context, [done](const QHostInfo &info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

PublisherResolver currentResolver()
{
    PublisherResolver r = resolverSetting();
    if (!r.reverseLookup)
        r.reverseLookup = systemReverseLookup;
    if (!r.forwardLookup)
        r.forwardLookup = systemForwardLookup;
    return r;
}

} // namespace

void setPublisherResolver(PublisherResolver resolver)
{
    resolverSetting() = std::move(resolver);
}

void resetPublisherResolver()
{
    resolverSetting() = PublisherResolver();
}

} // namespace vq

TDataPublisher::TDataPublisher(TVQ *sensor, xmlNodePtr node)
    : QObject(sensor), FSensor(sensor), FNode(node)
{
}

TdpTcpServer::TdpTcpServer(TVQ *sensor, xmlNodePtr node) : TDataPublisher(sensor, node)
{
    if (!node)
        return;
    try {
        FServer = std::make_unique<QTcpServer>();
        connect(FServer.get(), &QTcpServer::newConnection, this, [this] {
            vq::runEngineEvent(vq::EngineEventKind::Socket, [this] {
                while (FServer && FServer->hasPendingConnections())
                    ClientAccept(FServer->nextPendingConnection());
            });
        });

        const int port =
            vq::toInteger(vq::ReadXmlAttribute(node, QStringLiteral("port"), DefaultPort));
        FFullDirection =
            vq::toBoolean(vq::ReadXmlAttribute(node, QStringLiteral("fulldirection"), false));
        // Qt takes the port as 16 bits: a larger number must not end up on another port.
        if (port < 0 || port > 65535)
            throw vq::Exception(QStringLiteral("Port %1 out of range").arg(port));

        FServer->setListenBacklogSize(Backlog());
        if (!FServer->listen(QHostAddress::AnyIPv4, quint16(port)))
            throw vq::Exception(FServer->errorString());

        if (DebugMode) {
            if (IsActive())
                vq::WriteLog(u'[' + caption() + QStringLiteral("] TcpServer created - port:") +
                             QString::number(FServer->serverPort()));
            else
                vq::WriteLog(u'[' + caption() +
                             QStringLiteral("] TcpServer created - not active !"));
        }
    } catch (const vq::Exception &e) {
        createFailed(e.message());
    } catch (const std::exception &e) {
        createFailed(QString::fromLocal8Bit(e.what()));
    }
}

void TdpTcpServer::createFailed(const QString &message)
{
    // The publisher stays, inert; the sensor runs on.
    if (FServer)
        FServer->close();
    if (DebugMode)
        vq::WriteLog(u'[' + caption() + QStringLiteral("] TcpServer create - ! Exception: ") +
                     message);
}

TdpTcpServer::~TdpTcpServer()
{
    if (FServer) {
        FServer->close();
        // The client sockets are the server's children and go with it.
        FServer.reset();
    }
}

int TdpTcpServer::Backlog()
{
    static const int value = [] {
        QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
        bool ok = false;
        const int max = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
        return ok && max > 0 ? max : SOMAXCONN;
    }();
    return value;
}

bool TdpTcpServer::IsActive() const
{
    return FServer && FServer->isListening();
}

quint16 TdpTcpServer::ListeningPort() const
{
    return IsActive() ? FServer->serverPort() : 0;
}

int TdpTcpServer::ClientCount() const
{
    return int(std::count_if(FClients.begin(), FClients.end(), [](const Client &c) {
        return c.accepted && c.socket && c.socket->state() == QAbstractSocket::ConnectedState;
    }));
}

QString TdpTcpServer::caption() const
{
    return FSensor ? FSensor->GetCaption() : QString();
}

TdpTcpServer::Client *TdpTcpServer::find(QTcpSocket *socket)
{
    for (Client &c : FClients) {
        if (c.socket == socket)
            return &c;
    }
    return nullptr;
}

void TdpTcpServer::prune()
{
    std::erase_if(FClients, [](const Client &c) { return c.socket.isNull(); });
}

void TdpTcpServer::ClientAccept(QTcpSocket *socket)
{
    if (!socket)
        return;
    prune();
    const QString address = socket->peerAddress().toString();
    FClients.push_back(Client{socket, address, false});
    // A client under check is not read: what it sends then waits in the system's buffers.
    socket->setReadBufferSize(MaxPendingBytes);

    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        vq::runEngineEvent(vq::EngineEventKind::Socket, [this, socket] { ClientRead(socket); });
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    // The list is read anew for every connection.
    bool hasList = false;
    QStringList hosts;
    for (xmlNodePtr child : vq::childNodes(FNode)) {
        if (!vq::hasNameAnyCase(child, "IP"))
            continue;
        hasList = true;
        hosts << vq::upperAscii(
            vq::ReadXmlAttribute(child, QStringLiteral("host"), QStringLiteral("~")).toString());
    }

    if (!hasList || hosts.contains(vq::upperAscii(address))) {
        Admit(socket);
        return;
    }
    // Only a host that may be a name needs the resolver; "~" and "" match nobody.
    hosts.removeAll(QStringLiteral("~"));
    hosts.removeAll(QString());
    if (hosts.isEmpty()) {
        Refuse(socket);
        return;
    }
    CheckName(socket, hosts);
}

void TdpTcpServer::CheckName(QTcpSocket *socket, const QStringList &hosts)
{
    // A name from the reverse zone counts only when it resolves back to the client: whoever
    // controls the reverse zone of an address must not be able to claim a listed name. The
    // lookups run off the event thread; the client waits, getting nothing, for the verdict.
    const vq::PublisherResolver resolver = vq::currentResolver();
    const QHostAddress peer = socket->peerAddress();
    const QPointer<TdpTcpServer> self(this);

    auto decide = [self, socket](bool allowed) {
        if (!self)
            return;
        vq::runEngineEvent(vq::EngineEventKind::Socket, [&] {
            Client *client = self->find(socket);
            if (!client || client->accepted)
                return;
            if (allowed)
                self->Admit(socket);
            else
                self->Refuse(socket);
        });
    };

    QTimer::singleShot(resolver.timeoutMs, socket, [decide] { decide(false); });
    resolver.reverseLookup(peer, socket, [=](const QString &name) {
        const QString upper = vq::upperAscii(name);
        if (upper.isEmpty() || !hosts.contains(upper)) {
            decide(false);
            return;
        }
        resolver.forwardLookup(name, socket, [=](const QList<QHostAddress> &addresses) {
            const bool back = std::any_of(addresses.begin(), addresses.end(),
                                          [&](const QHostAddress &a) { return a.isEqual(peer); });
            decide(back);
        });
    });
}

void TdpTcpServer::Admit(QTcpSocket *socket)
{
    Client *client = find(socket);
    if (!client)
        return;
    client->accepted = true;
    if (DebugMode)
        vq::WriteLog(u'[' + caption() + QStringLiteral("] > Client socket ") + client->address +
                     QStringLiteral(" accept"));
    // What it sent while its check was pending.
    if (socket->bytesAvailable() > 0)
        ClientRead(socket);
}

void TdpTcpServer::Refuse(QTcpSocket *socket)
{
    Client *client = find(socket);
    if (!client)
        return;
    if (DebugMode)
        vq::WriteLog(u'[' + caption() + QStringLiteral("] > Client socket ") + client->address +
                     QStringLiteral(" refused"));
    // Closed once the reply is out; the pending-check timer and lookups die with the socket.
    socket->disconnect(this);
    socket->write("refused\r");
    socket->disconnectFromHost();
    client->socket.clear();
    prune();
}

void TdpTcpServer::ClientRead(QTcpSocket *socket)
{
    Client *client = find(socket);
    // A client under check keeps its bytes until it is let in.
    if (!client || !client->accepted)
        return;
    const QByteArray text = socket->readAll();
    if (FFullDirection && FSensor) {
        FSensor->WriteToPort(text);
        if (DebugMode)
            vq::WriteLog(u'[' + caption() + QStringLiteral("] > Client socket ") + client->address +
                         QStringLiteral(" redirect data: ") +
                         QString::fromLatin1(vq::EscapeNonPrintable(text)));
    }
}

void TdpTcpServer::Publish(const QByteArray &line)
{
    if (!IsActive())
        return;
    // Never waits, never raises: a client that has gone is closed and the others still get the
    // line; a client that does not read loses whole lines beyond its cap.
    bool gone = false;
    for (std::size_t i = 0; i < FClients.size() && FServer->isListening(); ++i) {
        QTcpSocket *socket = FClients[i].socket;
        gone = gone || !socket;
        if (socket && FClients[i].accepted && socket->state() == QAbstractSocket::ConnectedState)
            sendLine(socket, line);
    }
    if (gone)
        prune();
}

void TdpTcpServer::sendLine(QTcpSocket *socket, const QByteArray &line)
{
    // A client with nothing waiting takes any whole line: lines are as long as the sensor lets
    // them be, which may be more than the cap.
    const qint64 waiting = socket->bytesToWrite();
    if (waiting > 0 && waiting + line.size() > MaxPendingBytes)
        return;
    qsizetype sent = 0;
    if (waiting == 0) {
        // Straight to the system with one non-blocking send: Qt's buffer and its notifier
        // round cost several times that, per line and client.
        const ssize_t n = ::send(int(socket->socketDescriptor()), line.constData(),
                                 size_t(line.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            socket->abort(); // the client has gone
            return;
        }
        sent = std::max<qsizetype>(n, 0);
    }
    // What the system did not take waits in the socket's buffer, after what waits already.
    if (sent < line.size())
        socket->write(line.constData() + sent, line.size() - sent);
}

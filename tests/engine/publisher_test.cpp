// The TCP data publisher against real TCP clients on loopback and sensors on pseudo-terminals.

#include "engine/data_publisher.h"
#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/event_log.h"
#include "support/logger.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/tcp_client.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <random>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace vq::test
{
namespace
{

// Each test builds a platform from a generated configuration, with one pseudo-terminal sensor per
// body. TearDown destroys the platform before the pseudo-terminal sensors. It then restores the
// default resolver, turns the debug flag off and returns to the previous working directory.
class PublisherTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        SandboxTest::SetUp();
        // The logger writes its files to the working directory.
        previousDir = QDir::currentPath();
        QDir::setCurrent(sandbox->path());
    }

    void TearDown() override
    {
        platform.reset();
        sensors.clear();
        resetPublisherResolver();
        DebugMode = false;
        QDir::setCurrent(previousDir);
        SandboxTest::TearDown();
    }

    // One sensor per body, on COM1, COM2, ... with the captions S1, S2, ...
    void start(const QList<QByteArray> &bodies)
    {
        // For example, bodies {"a", "b"} give <config><VQ comport="1" caption="S1">a</VQ><VQ
        // comport="2" caption="S2">b</VQ></config>.
        QByteArray xml = "<config>";
        for (int i = 0; i < bodies.size(); ++i) {
            // Each pseudo-terminal is made before the platform, so its device already exists when
            // the sensor opens it.
            sensors.push_back(std::make_unique<PtySensor>(sandbox->dosDevices(), i + 1));
            xml += "<VQ comport=\"" + QByteArray::number(i + 1) + "\" caption=\"S" +
                   QByteArray::number(i + 1) + "\">" + bodies[i] + "</VQ>";
        }
        xml += "</config>";
        installConfig(*sandbox, xml);
        platform = std::make_unique<TVQPlatform>(nullptr);
        // This ASSERT leaves only start itself, so the calling test goes on even after a mismatch.
        ASSERT_EQ(platform->Sensors().size(), bodies.size());
    }

    TdpTcpServer *publisher(int sensor = 0, int index = 0)
    {
        // Only publishers that are direct children of the sensor count. An index past the end
        // gives nullptr, not a failure.
        const auto list = platform->Sensors().at(sensor)->findChildren<TdpTcpServer *>(
            QString(), Qt::FindDirectChildrenOnly);
        return index < list.size() ? list.at(index) : nullptr;
    }

    quint16 port(int sensor = 0)
    {
        TdpTcpServer *p = publisher(sensor);
        // With no publisher the port is 0, which the tests reject with ASSERT_NE.
        return p ? p->ListeningPort() : 0;
    }

    // Connects and waits until the publisher hands it lines.
    std::unique_ptr<TcpClient> connectAccepted(int sensor = 0, int receiveBuffer = 0)
    {
        // The count is taken before connecting, so clients accepted earlier cannot satisfy the
        // wait.
        const int before = publisher(sensor)->ClientCount();
        auto client = std::make_unique<TcpClient>(port(sensor), receiveBuffer);
        EXPECT_TRUE(waitUntil([&] { return publisher(sensor)->ClientCount() == before + 1; }));
        return client;
    }

    // Members are destroyed in reverse order, so the engine timing outlives the platform and the
    // sensors.
    ScopedEngineTiming timing;
    std::vector<std::unique_ptr<PtySensor>> sensors;
    std::unique_ptr<TVQPlatform> platform;
    QString previousDir;
};

// Collects the debug log through the logger's display callback.
class DebugLog
{
public:
    DebugLog()
    {
        // The callback may run away from the test thread, so the lines are collected under the
        // mutex and handed out as copies.
        DebugMode = true;
        SetLogCallback([this](const QString &text, int, TDateTime) {
            QMutexLocker lock(&m_mutex);
            m_lines << text;
        });
    }
    // The callback is cleared in the destructor body, which runs before the m_logger member is
    // destroyed, so no late line reaches a dead object.
    ~DebugLog() { SetLogCallback({}); }

    bool waitFor(const QString &line, int timeoutMs = 5000)
    {
        return waitUntil([&] { return lines().contains(line); }, timeoutMs);
    }
    QStringList lines()
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    // As a member, the logger lifetime is constructed before the constructor body installs the
    // callback.
    LoggerLifetime m_logger;
    QMutex m_mutex;
    QStringList m_lines;
};

// What the engine wrote to the sensor's port within timeoutMs, serving the engine meanwhile.
QByteArray portBytes(PtySensor &sensor, int minBytes, int timeoutMs)
{
    QByteArray got;
    // Whatever arrived is returned even when it falls short of minBytes by the timeout. With
    // minBytes 1 and a short timeout, an empty result shows that nothing was written at all.
    waitUntil(
        [&] {
            got += sensor.read(1, 1);
            return got.size() >= minBytes;
        },
        timeoutMs);
    return got;
}

// Raises the soft limit on open files to at least wanted when the hard limit allows it.
bool ensureFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // If the soft limit is already high enough, it is left alone.
    if (limit.rlim_cur >= wanted) // RLIM_INFINITY is the largest value
        return true;
    // When the hard limit is below wanted, the soft limit is still raised to the hard limit, but
    // the result is false. For 200 clients, wanted is 2 * 200 + 256 = 656.
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// True once nothing that the publisher sent waits on its side: on loopback it has all reached
// the clients' receive buffers.
bool allSent(const TdpTcpServer &publisher)
{
    for (QTcpSocket *socket : publisher.FServer->findChildren<QTcpSocket *>()) {
        int queued = 0;
        // A socket counts as still sending while Qt holds bytes for it or the kernel reports
        // unsent bytes through SIOCOUTQ. A failed ioctl also counts as not yet sent.
        if (socket->bytesToWrite() > 0 ||
            ::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &queued) != 0 || queued > 0)
            return false;
    }
    return true;
}

// Port 0 lets the system pick a free port, which the tests read back through ListeningPort().
constexpr const char *kOpen = "<DATAPUBLISHER type=\"TcpServer\" port=\"0\">";
constexpr const char *kClose = "</DATAPUBLISHER>";

TEST_F(PublisherTest, WithoutListEveryClientGetsEveryLaterLineAsHandedOver)
{
    start({QByteArray(kOpen) + kClose});
    ASSERT_NE(port(), 0);

    auto first = connectAccepted();
    // The sensor's first line goes out too, with its prefix cut and its carriage return kept.
    sensors[0]->writeLine("*B1E1+21.5C");
    ASSERT_TRUE(first->waitFor(7));

    auto second = connectAccepted();
    sensors[0]->write("garbage\r-3,5C\r*B1E1x\r");
    // The line "*B1E1x" loses its prefix just as the reading did, and lines that are not readings
    // pass through unchanged: 16 bytes in all.
    const QByteArray later = "garbage\r-3,5C\rx\r";
    ASSERT_TRUE(first->waitFor(7 + later.size()));
    ASSERT_TRUE(second->waitFor(later.size()));
    // Draining for a further 100 ms catches any extra bytes before the exact comparison.
    second->drain(100);
    EXPECT_EQ(first->received(), "+21.5C\r" + later);
    EXPECT_EQ(second->received(), later); // nothing from before, no greeting
}

TEST_F(PublisherTest, BurstOfClientsConnectingAtOnceAllGetEveryLaterLine)
{
    // Both ends of every connection live in this process.
    constexpr int count = 200;
    // Every connection has both its ends in this process, so each client uses two descriptors; 256
    // more are left for everything else.
    ASSERT_TRUE(ensureFileLimit(2 * count + 256));
    start({QByteArray(kOpen) + kClose});
    ASSERT_NE(port(), 0);

    // All of them knock before the server's thread gets to accept one.
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(TcpClient::connectInBackground(port()));
    ASSERT_TRUE(waitUntil([&] { return publisher()->ClientCount() == count; }, 30000))
        << publisher()->ClientCount() << " of " << count << " accepted";

    const QByteArray lines = "+1.0C\r-2,5C\rgarbage\r";
    sensors[0]->write(lines);
    for (auto &client : clients)
        ASSERT_TRUE(client->waitFor(int(lines.size()), 10000)) << client->received().size();
    // Spinning before the exact comparison lets duplicated or late bytes show up.
    spin(100);
    for (auto &client : clients)
        EXPECT_EQ(client->received(), lines);
}

struct ListCase {
    const char *name;
    const char *children;
    bool accepted;
};

class PublisherListTest : public PublisherTest, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(PublisherListTest, AcceptsListedClientsAndRefusesOthers)
{
    start({QByteArray(kOpen) + GetParam().children + kClose});
    TcpClient client(port());
    // An accepted client gets readings and stays connected. A refused one gets "refused\r", is
    // closed and is never counted as a client.
    if (GetParam().accepted) {
        ASSERT_TRUE(waitUntil([&] { return publisher()->ClientCount() == 1; }));
        sensors[0]->writeLine("+1.0C");
        ASSERT_TRUE(client.waitFor(6));
        EXPECT_EQ(client.received(), "+1.0C\r");
        EXPECT_FALSE(client.closedByPeer());
    } else {
        ASSERT_TRUE(client.waitClosed());
        EXPECT_EQ(client.received(), "refused\r");
        EXPECT_EQ(publisher()->ClientCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PublisherListTest,
    ::testing::Values(ListCase{"Address", "<IP host=\"127.0.0.1\"/>", true},
                      ListCase{"LowerCaseElementsAddressLater",
                               "<ip host=\"10.1.2.3\"/><!-- x --><Ip host=\"127.0.0.1\"/>", true},
                      ListCase{"NameResolvingBack", "<IP host=\"localhost\"/>", true},
                      ListCase{"NameAnyCase", "<IP host=\"LocalHost\"/>", true},
                      ListCase{"OtherAddressOnly", "<IP host=\"10.1.2.3\"/>", false},
                      ListCase{"NoHostAttribute", "<IP/><ip/>", false},
                      ListCase{"EmptyHost", "<IP host=\"\"/>", false},
                      ListCase{"HostAttributeNameIsExact", "<IP HOST=\"127.0.0.1\"/>", false},
                      ListCase{"NoWildcardOrPrefix",
                               "<IP host=\"127.0.0.*\"/><IP host=\"127.0.0\"/>", false},
                      ListCase{"OtherNameOnly", "<IP host=\"nosuchhost.invalid\"/>", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A resolver whose answers the test gives, counting what is asked.
struct ScriptedResolver {
    QString reverseName;
    QList<QHostAddress> forward;
    bool answerReverse = true;
    int reverseCalls = 0;
    int forwardCalls = 0;

    // The publisher's lookups are replaced. Answers are posted queued to the context object, so
    // they arrive later on that object's thread, as an asynchronous lookup would. When
    // answerReverse is false the reverse callback never fires, and only the timeout decides.
    void install(int timeoutMs = 10000)
    {
        PublisherResolver r;
        r.reverseLookup = [this](const QHostAddress &, QObject *context,
                                 std::function<void(const QString &)> done) {
            ++reverseCalls;
            if (answerReverse)
                QMetaObject::invokeMethod(
                    context, [=, this] { done(reverseName); }, Qt::QueuedConnection);
        };
        r.forwardLookup = [this](const QString &, QObject *context,
                                 std::function<void(const QList<QHostAddress> &)> done) {
            ++forwardCalls;
            QMetaObject::invokeMethod(
                context, [=, this] { done(forward); }, Qt::QueuedConnection);
        };
        r.timeoutMs = timeoutMs;
        setPublisherResolver(r);
    }
};

TEST_F(PublisherTest, NameFromReverseZoneCountsOnlyWhenItResolvesBack)
{
    ScriptedResolver resolver;
    resolver.reverseName = QStringLiteral("trusted.example");
    resolver.forward = {QHostAddress(QStringLiteral("192.0.2.7"))};
    resolver.install();
    start({QByteArray(kOpen) + "<IP host=\"TRUSTED.example\"/>" + kClose});

    TcpClient liar(port());
    ASSERT_TRUE(liar.waitClosed());
    EXPECT_EQ(liar.received(), "refused\r");
    EXPECT_EQ(resolver.forwardCalls, 1);

    // Once the forward answer includes the loopback address, the next client is accepted.
    resolver.forward.append(QHostAddress(QStringLiteral("127.0.0.1")));
    auto honest = connectAccepted();
    sensors[0]->writeLine("+2.0C");
    EXPECT_TRUE(honest->waitFor(6));
}

TEST_F(PublisherTest, AddressMatchOrEmptyListNeedsNoLookup)
{
    ScriptedResolver resolver;
    resolver.install();
    start({QByteArray(kOpen) + "<IP host=\"localhost\"/><IP host=\"127.0.0.1\"/>" + kClose,
           QByteArray(kOpen) + kClose});
    auto listed = connectAccepted(0);
    auto open = connectAccepted(1);
    EXPECT_EQ(resolver.reverseCalls, 0);
    EXPECT_EQ(resolver.forwardCalls, 0);
}

TEST_F(PublisherTest, SlowResolverStallsNoSensorAndTimesOutToRefusal)
{
    ScriptedResolver resolver;
    resolver.answerReverse = false; // never answers
    // The reverse lookup never answers, so the check ends only when the 1500 ms timeout gives a
    // refusal.
    resolver.install(1500);
    start({QByteArray(kOpen) + "<IP host=\"localhost\"/>" + kClose, QByteArray(kOpen) + kClose});

    TcpClient waiting(port(0));
    ASSERT_TRUE(waitUntil([&] { return resolver.reverseCalls == 1; }));
    auto other = connectAccepted(1);

    // Both sensors keep flowing while the check waits; the waiting client gets nothing yet.
    sensors[0]->writeLine("+1.0C");
    sensors[1]->writeLine("+2.0C");
    ASSERT_TRUE(other->waitFor(6, 1000));
    // Sensor 0 parses its reading while its publisher's check is still pending.
    EXPECT_EQ(platform->Sensors().at(0)->FTemperature, 1.0f);
    EXPECT_EQ(waiting.received(), "");

    ASSERT_TRUE(waiting.waitClosed(5000));
    EXPECT_EQ(waiting.received(), "refused\r");
}

struct DirectionCase {
    const char *name;
    const char *attribute;
    bool passes;
};

class PublisherDirectionTest : public PublisherTest,
                               public ::testing::WithParamInterface<DirectionCase>
{
};

TEST_P(PublisherDirectionTest, ClientBytesReachTheSensorOnlyWithFullDirection)
{
    // The type value is written in uppercase here, unlike elsewhere in the file.
    start({QByteArray("<DATAPUBLISHER type=\"TCPSERVER\" port=\"0\" ") + GetParam().attribute +
           "/>"});
    ASSERT_NE(port(), 0);
    auto client = connectAccepted();
    const QByteArray bytes("AT\r\x01\x02 no framing");
    client->write(bytes);
    if (GetParam().passes) {
        // With full direction, the client's bytes reach the port raw and in full: control bytes, a
        // carriage return and text with no line ending.
        EXPECT_EQ(portBytes(*sensors[0], int(bytes.size()), 3000), bytes);
    } else {
        // Within a 300 ms window not a single byte may arrive, and the client stays connected.
        EXPECT_EQ(portBytes(*sensors[0], 1, 300), QByteArray());
        EXPECT_FALSE(client->closedByPeer());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, PublisherDirectionTest,
                         ::testing::Values(DirectionCase{"True", "fulldirection=\"true\"", true},
                                           DirectionCase{"Number", "fulldirection=\"1\"", true},
                                           DirectionCase{"False", "fulldirection=\"FALSE\"", false},
                                           DirectionCase{"Missing", "", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PublisherTest, SecondPublisherOnTheSamePortStaysInert)
{
    // Both sensors get a publisher on the same fixed port, so only one of them can listen on it.
    const QByteArray portText = QByteArray::number(freeTcpPort());
    const QByteArray element = "<DataPublisher type=\"tcpserver\" port=\"" + portText + "\"/>";
    start({element, element});
    ASSERT_TRUE(publisher(0)->IsActive());
    EXPECT_FALSE(publisher(1)->IsActive());

    auto client = connectAccepted(0);
    sensors[1]->writeLine("+9.0C");
    sensors[0]->writeLine("+1.0C");
    ASSERT_TRUE(client->waitFor(6));
    client->drain(100);
    // Sensor 2's "+9.0C" never reaches the client of the first publisher.
    EXPECT_EQ(client->received(), "+1.0C\r");
    // The sensor behind the inert publisher runs on.
    EXPECT_TRUE(waitUntil([&] { return platform->Sensors().at(1)->FTemperature == 9.0f; }));
}

struct BadAttributeCase {
    const char *name;
    const char *attributes;
    const char *message;
};

class PublisherBadAttributeTest : public PublisherTest,
                                  public ::testing::WithParamInterface<BadAttributeCase>
{
};

TEST_P(PublisherBadAttributeTest, LeavesAnInertPublisherAndARunningSensor)
{
    DebugLog log;
    start({QByteArray("<DATAPUBLISHER type=\"TCPSERVER\" ") + GetParam().attributes + "/>"});
    ASSERT_NE(publisher(), nullptr);
    EXPECT_FALSE(publisher()->IsActive());
    // The debug line carries the exception text, while the publisher object stays in place but
    // inactive.
    EXPECT_TRUE(log.waitFor(QStringLiteral("[S1] TcpServer create - ! Exception: ") +
                            QString::fromUtf8(GetParam().message)));
    sensors[0]->writeLine("+4.0C");
    EXPECT_TRUE(waitUntil([&] { return platform->Sensors().at(0)->FTemperature == 4.0f; }));
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, PublisherBadAttributeTest,
    ::testing::Values(BadAttributeCase{"PortText", "port=\"abc\"",
                                       "'abc' is not a valid integer value"},
                      BadAttributeCase{"PortEmpty", "port=\"\"", "'' is not a valid integer value"},
                      BadAttributeCase{"PortTooLarge", "port=\"65536\"", "Port 65536 out of range"},
                      BadAttributeCase{"FullDirection", "port=\"0\" fulldirection=\"yes\"",
                                       "'yes' is not a valid boolean value"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PublisherTest, ClientThatStopsReadingLosesWholeLinesWhileOthersGetAll)
{
    start({QByteArray(kOpen) + kClose});
    auto stalled = connectAccepted(0, 4096);
    auto reader = connectAccepted();

    // Far more than the stalled client's buffers and its cap hold. The bulk is handed to the
    // publisher as the sensor would (the serial line is slower than the test needs); the last
    // line comes through the terminal.
    const QByteArray line = QByteArray("+12.5C") + QByteArray(1993, '.') + '\r';
    const int lines = 2500;
    for (int i = 0; i < lines - 1; ++i) {
        {
            EngineLocker lock;
            // Publish is called under the engine lock, as the engine would call it.
            publisher()->Publish(line);
        }
        // Processing events lets the sockets write, and reading each pass keeps the reading
        // client's buffers from filling.
        QCoreApplication::processEvents();
        reader->received();
    }
    sensors[0]->write(line);
    ASSERT_TRUE(reader->waitFor(lines * int(line.size()), 20000));
    EXPECT_EQ(reader->received().size(), lines * line.size());

    // What waits for the stalled client stays within the cap.
    for (QTcpSocket *socket : publisher()->FServer->findChildren<QTcpSocket *>())
        EXPECT_LE(socket->bytesToWrite(), TdpTcpServer::MaxPendingBytes);

    // Once it reads again it finds whole lines only, fewer than were sent.
    ASSERT_TRUE(waitUntil(
        [&] {
            stalled->received();
            return allSent(*publisher());
        },
        10000));
    const QByteArray got = stalled->received();
    EXPECT_GT(got.size(), 0);
    EXPECT_LT(got.size(), lines * line.size());
    // The total must be a whole number of 2000-byte lines, and counting full copies of the line
    // shows that no line was cut.
    EXPECT_EQ(got.size() % line.size(), 0);
    EXPECT_EQ(got.count(line), got.size() / line.size());
    EXPECT_FALSE(stalled->closedByPeer());
}

TEST_F(PublisherTest, ReadingAfterALongRunWithoutCarriageReturnReachesAReadingClient)
{
    start({QByteArray(kOpen) + kClose});
    auto reader = connectAccepted();

    const QByteArray run(64 * 1024, 'x');
    // 160 runs of 64 KiB make 10 MiB of 'x' with no carriage return before the reading.
    for (int i = 0; i < 160; ++i) // 10 MB
        sensors[0]->write(run);
    sensors[0]->writeLine("+1.0C");

    ASSERT_TRUE(waitUntil([&] { return platform->Sensors().at(0)->FTemperature == 1.0f; }, 60000));
    // The sensor handed over the run's end with the reading as one line; the client takes it.
    ASSERT_TRUE(waitUntil([&] { return reader->received().endsWith("+1.0C\r"); }, 10000))
        << reader->received().size() << " bytes received";
    const QByteArray got = reader->received();
    EXPECT_EQ(got.count('\r'), 1);
    // The client gets exactly one carriage return, nothing but 'x' before the reading, and
    // "+1.0C\r" at the end.
    EXPECT_EQ(got.chopped(6), QByteArray(got.size() - 6, 'x'));
}

TEST_F(PublisherTest, ClientGoneMidStreamIsClosedAndTheOthersGoOn)
{
    start({QByteArray(kOpen) + kClose});
    auto leaving = connectAccepted();
    auto staying = connectAccepted();
    auto last = connectAccepted();

    sensors[0]->writeLine("+1.0C");
    ASSERT_TRUE(leaving->waitFor(6));
    // reset drops the client's end after the first line.
    leaving->reset();
    for (int i = 2; i <= 20; ++i)
        sensors[0]->writeLine("+" + QByteArray::number(i) + ".0C");

    // The 9 lines from +1.0C to +9.0C are 6 bytes each, and the 11 lines from +10.0C to +20.0C are
    // 7 bytes each.
    const int total = 9 * 6 + 11 * 7;
    ASSERT_TRUE(staying->waitFor(total));
    ASSERT_TRUE(last->waitFor(total));
    EXPECT_TRUE(last->received().endsWith("+20.0C\r"));
    EXPECT_EQ(staying->received(), last->received());
    EXPECT_TRUE(waitUntil([&] { return publisher()->ClientCount() == 2; }));
    EXPECT_EQ(platform->Sensors().at(0)->FTemperature, 20.0f);
    // The lost client leaves nothing in the event log.
    EXPECT_TRUE(sandbox->eventLog().empty());
}

TEST_F(PublisherTest, FloodOfFailingReadEventsLeavesABoundedEventLogWithCounts)
{
    // Service mode: socket event errors go to the event log.
    TEventLogger service(QStringLiteral("ZAvud"));
    ServiceEventLogger = &service;
    // The scope guard clears the global even when an ASSERT leaves the test early.
    const auto restore = qScopeGuard([] { ServiceEventLogger = nullptr; });
    start({"<DATAPUBLISHER type=\"TCPSERVER\" port=\"0\" fulldirection=\"true\"/>"});
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(connectAccepted());

    // The device reads nothing: once its terminal is full, every read event fails to write, each
    // with the size of its chunk in its text.
    std::mt19937 random(21);
    std::uniform_int_distribution<int> size(1, 65536);
    const QByteArray data(65536, 'a');
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 3000) {
        for (auto &client : clients)
            ::send(client->fd(), data.constData(), size_t(size(random)), MSG_DONTWAIT);
        QCoreApplication::processEvents();
    }
    spin(100);
    const qint64 seconds = elapsed.elapsed() / 1000;
    // What is still held back goes out with its count.
    flushHeldEvents();

    // At most the burst a second, each text at most once a second, the original text first, and
    // a later entry says how many others were held back.
    QHash<QString, int> perText;
    qint64 held = 0;
    const auto entries = sandbox->eventLog();
    for (const EventLogEntry &e : entries) {
        ASSERT_TRUE(e.strings.value(0).startsWith(QLatin1String("Write data error [requested: ")))
            << e.text().toStdString();
        ++perText[e.strings[0]];
        ASSERT_LE(e.strings.size(), 2);
        ASSERT_TRUE(e.strings.size() == 1 || e.late()) << e.text().toStdString();
        // A late entry stands for the occurrences held back since the first one, so represents() -
        // 1 adds the ones it hides.
        held += e.represents() - 1;
    }
    // The limits leave room for a partial second at each end of the flood.
    EXPECT_LE(qint64(entries.size()), EventBurst * (seconds + 2));
    for (auto it = perText.cbegin(); it != perText.cend(); ++it)
        EXPECT_LE(it.value(), seconds + 1) << it.key().toStdString();
    EXPECT_GT(perText.size(), 1);            // the texts vary
    EXPECT_GT(held, qint64(entries.size())); // it was a flood
}

TEST_F(PublisherTest, DebugLinesAsWritten)
{
    DebugLog log;
    start({QByteArray("<DATAPUBLISHER type=\"TCPSERVER\" port=\"0\" fulldirection=\"true\">"
                      "<IP host=\"127.0.0.1\"/></DATAPUBLISHER>"),
           QByteArray(kOpen) + "<IP/>" + kClose});
    const QString created =
        QStringLiteral("[S1] TcpServer created - port:") + QString::number(port(0));
    EXPECT_TRUE(log.waitFor(created));

    auto client = connectAccepted();
    client->write("A\r");
    EXPECT_EQ(portBytes(*sensors[0], 2, 3000), "A\r");
    TcpClient refused(port(1));
    ASSERT_TRUE(refused.waitClosed());

    EXPECT_TRUE(log.waitFor(QStringLiteral("[S1] > Client socket 127.0.0.1 accept")));
    // In the debug line the client's carriage return is shown as {$0D}.
    EXPECT_TRUE(
        log.waitFor(QStringLiteral("[S1] > Client socket 127.0.0.1 redirect data: A{$0D}")));
    EXPECT_TRUE(log.waitFor(QStringLiteral("[S2] > Client socket 127.0.0.1 refused")));
}

} // namespace
} // namespace vq::test

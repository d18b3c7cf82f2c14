// Supervision goes on whatever a peer or a part of a sensor does: silent web and mail servers,
// and data files whose opening waits for ever, delay no line, no shut-down and no stop; a saver
// that fails at every tick hides no silence.

#include "engine/data_publisher.h"
#include "engine/engine_lock.h"
#include "engine/peer_worker.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/regional_settings.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/log_files.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/smtp_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

// The engine's clock, moved by the test: interval items are due 15 s after their creation.
std::atomic<double> now{46000.5};

EngineTiming timingWithClock(int drainMs = 10000)
{
    EngineTiming timing = ScopedEngineTiming::fast(200, 50);
    timing.clock = [] { return now.load(); };
    timing.shutdownDrainMs = drainMs;
    return timing;
}

// The root's "SMTP" element for the test's mail server.
QByteArray smtpElement(const SmtpServer &smtp)
{
    return "<SMTP address=\"127.0.0.1\" port=\"" + QByteArray::number(smtp.port()) +
           "\" from=\"vq@example.org\"/>";
}

// The engine of the sandbox's configuration: one sensor on the device, and a TCP client of the
// sensor's publisher.
class PublishingEngine
{
public:
    explicit PublishingEngine(PtySensor &device) : m_device(device) {}

    void start()
    {
        platform = std::make_unique<TVQPlatform>(nullptr);
        ASSERT_EQ(platform->Sensors().size(), 1);
        auto *publisher = platform->Sensors().first()->findChild<TdpTcpServer *>();
        ASSERT_NE(publisher, nullptr);
        client = std::make_unique<TcpClient>(publisher->ListeningPort());
        ASSERT_TRUE(waitUntil([&] { return publisher->ClientCount() == 1; }));
    }

    // The device sends the line; true once the client has every line sent so far.
    bool lineThrough(const QByteArray &line)
    {
        m_device.writeLine(line);
        m_sent += line + '\r';
        return client->waitFor(int(m_sent.size()), 5000);
    }

    // Lines for a second or so: each reaches the client at once, and ticks go on meanwhile.
    void linesWhileTicking(const QByteArray &line)
    {
        const int ticks = platform->TickCount();
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(lineThrough(line)) << i;
            spin(50);
        }
        EXPECT_GE(platform->TickCount(), ticks + 5);
        EXPECT_EQ(client->received(), m_sent);
    }

    // Enters "off" (its wait is 1.2 s): the milliseconds until the shut-down command has run, -1
    // after 30 s.
    qint64 offToShutDown(const Sandbox &sandbox)
    {
        QElapsedTimer sinceOff;
        sinceOff.start();
        if (!lineThrough("+65.0C"))
            return -1;
        const bool ran = waitUntil(
            [&] {
                if (m_device.isPlugged() && sinceOff.elapsed() < 1000)
                    m_device.writeLine("+65.0C"); // keeps the sensor connected
                spin(50);
                return !sandbox.shutdownCalls().isEmpty();
            },
            30000);
        return ran ? sinceOff.elapsed() : -1;
    }

    // The milliseconds the engine takes to stop.
    qint64 stop()
    {
        QElapsedTimer stopping;
        stopping.start();
        platform.reset();
        return stopping.elapsed();
    }

    std::unique_ptr<TVQPlatform> platform;
    std::unique_ptr<TcpClient> client;

private:
    PtySensor &m_device;
    QByteArray m_sent;
};

} // namespace

// A web server and a mail server that accept and never answer, for a sensor's poster (at every
// tick) and its e-mail item: the TCP client still gets every line at once, the "off" state
// still shuts down after its wait and a short drain, and the engine stops promptly.
TEST(Supervision, SilentPeersDelayNothing)
{
    ensureCoreApplication();
    RegionalSettings::setCurrent(RegionalSettings{});
    Sandbox sandbox;
    SmtpServerOptions silent;
    silent.silent = true;
    SmtpServer smtp(silent);
    HttpServer http;
    ASSERT_TRUE(smtp.isRunning());
    ASSERT_TRUE(http.isRunning());
    PtySensor device(sandbox.dosDevices(), 8);
    ScopedEngineTiming timing(timingWithClock(1500));

    installConfig(sandbox, "<config>" + smtpElement(smtp) +
                               "<VQ comport=\"8\" caption=\"Kotelna\">"
                               "<DATAPUBLISHER type=\"TCPSERVER\" port=\"0\"/>"
                               "<HTMLPOST interval=\"0\"><![CDATA[" +
                               http.url("/hang?v=%VALUE%").toUtf8() +
                               "]]></HTMLPOST>"
                               "<CONDITION><max value=\"30\">Hot</max>"
                               "<off value=\"60\" wait=\"0.02\">Switching off</off>"
                               "<email address=\"boss@example.org\"/></CONDITION>"
                               "</VQ></config>");
    PublishingEngine engine(device);
    ASSERT_NO_FATAL_FAILURE(engine.start());
    now = now + 20.0 / 86400; // the poster is due at every tick from now on

    // Every line reaches the client within a bounded time, while the GETs and the max mail
    // hang; before, a GET held the engine for its whole time-out.
    ASSERT_TRUE(engine.lineThrough("+20.0C"));
    ASSERT_TRUE(engine.lineThrough("+35.0C")); // max: the mail goes to the silent server
    ASSERT_TRUE(waitUntil([&] { return smtp.exchange().contains(QStringLiteral("connected")); }));
    ASSERT_TRUE(http.waitForRequests(1));
    ASSERT_NO_FATAL_FAILURE(engine.linesWhileTicking("+35.5C"));

    // Off: the shut-down follows its wait of 1.2 s and a drain of 1.5 s, though the max mail
    // still hangs and the off mail waits behind it.
    const qint64 shutDownMs = engine.offToShutDown(sandbox);
    EXPECT_GE(shutDownMs, 1100);
    EXPECT_LT(shutDownMs, 15000); // before, the mail held the event thread 60 s and more
    EXPECT_EQ(sandbox.shutdownCalls(), QStringList{QStringLiteral("12")});
    EXPECT_TRUE(engine.platform->Sensors().isEmpty());

    // The stop cuts the hanging conversations short.
    EXPECT_LT(engine.stop(), 8000); // the peers would hold them a minute
}

// A mail server slow enough that a sensor flapping between max and normal fills the item's
// queue: the stale mails make room for the newest, the "off" mail goes ahead of all of them and
// reaches the server before the shut-down command runs, and the drain that runs out says what
// it discarded.
TEST(Supervision, OffAlarmOvertakesAFloodedQueue)
{
    ensureCoreApplication();
    RegionalSettings::setCurrent(RegionalSettings{});
    Sandbox sandbox;
    ScopedLogger log(sandbox.filePath("logs"));
    SmtpServerOptions slow;
    slow.replyDelayMs = 100; // a mail takes more than a second
    SmtpServer smtp(slow);
    ASSERT_TRUE(smtp.isRunning());
    PtySensor device(sandbox.dosDevices(), 7);
    ScopedEngineTiming timing(timingWithClock());

    installConfig(sandbox, "<config>" + smtpElement(smtp) +
                               "<VQ comport=\"7\" caption=\"Hot\">"
                               "<CONDITION><max value=\"30\">Warm</max>"
                               "<off value=\"60\" wait=\"0.01\">Overheat</off>"
                               "<email address=\"boss@example.org\"/></CONDITION>"
                               "</VQ></config>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    ASSERT_EQ(platform->Sensors().size(), 1);
    RecordingPublisher *published = nullptr;
    {
        EngineLocker lock;
        published = new RecordingPublisher(platform->Sensors().first());
    }
    auto linesHandled = [&] {
        EngineLocker lock;
        return published->lines.size();
    };

    const int flaps = PeerWorker::MaxPending + 20;
    device.writeLine("+20.0C");
    for (int i = 0; i < flaps; ++i) {
        device.writeLine("+35.0C");
        device.writeLine("+20.0C");
    }
    ASSERT_TRUE(waitUntil([&] { return linesHandled() == 1 + 2 * flaps; }, 20000));
    device.writeLine("+65.0C");
    ASSERT_TRUE(waitUntil([&] { return !sandbox.shutdownCalls().isEmpty(); }, 60000));

    QStringList bodies;
    for (const auto &mail : smtp.mails())
        bodies.append(mail.text.trimmed());
    ASSERT_TRUE(bodies.contains(QStringLiteral("Overheat"))) << bodies.join(u',').toStdString();
    // Behind no more than the mails under way when it fired.
    EXPECT_LE(bodies.indexOf(QStringLiteral("Overheat")), 3);
    EXPECT_EQ(sandbox.shutdownCalls(), QStringList{QStringLiteral("12")});
    platform.reset();

    const QStringList texts = log.texts();
    EXPECT_GE(texts.count(QStringLiteral("[Hot] ! EMAIL dropped - oldest of 100 waiting")), 10);
    static const QRegularExpression discarded(
        QStringLiteral(R"(^\[Hot\] ! waiting actions discarded: (\d+) EMAIL$)"));
    const QStringList discards = texts.filter(discarded);
    ASSERT_EQ(discards.size(), 1) << texts.join(u'\n').toStdString();
    EXPECT_GT(discarded.match(discards.first()).captured(1).toInt(), 50);
}

// A saver that fails at every tick, before the condition in document order: the sensor still
// counts its silent ticks, and the "error" net send comes 20 silent ticks after the last line.
TEST(Supervision, FailingSaverHidesNoSilence)
{
    ensureCoreApplication();
    RegionalSettings::setCurrent(RegionalSettings{});
    Sandbox sandbox;
    const QString netsendLog = sandbox.filePath("netsend.log");
    const QString recorder = sandbox.filePath("netsend-recorder");
    {
        QFile script(recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n{ printf '%s|' \"$@\"; cat; echo; } >> '" + netsendLog.toUtf8() +
                     "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("VQ_NETSEND_COMMAND", recorder.toUtf8());
    PtySensor device(sandbox.dosDevices(), 9);
    EngineTiming t = timingWithClock();
    t.tickPauseMs = 100;
    ScopedEngineTiming timing(t);

    installConfig(sandbox, "<config><VQ comport=\"9\" caption=\"Hall\">"
                           "<SAVE interval=\"0\" directory=\"" +
                               sandbox.filePath("missing/data/").toUtf8() +
                               "\"/>"
                               "<CONDITION><error>Hall lost</error>"
                               "<netmessage address=\"ops-pc\" message=\"error\"/></CONDITION>"
                               "</VQ></config>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    ASSERT_EQ(platform->Sensors().size(), 1);
    TVQ *sensor = platform->Sensors().first();
    RecordingPublisher *published = nullptr;
    {
        EngineLocker lock;
        published = new RecordingPublisher(sensor);
    }
    now = now + 20.0 / 86400; // the saver is due, and fails, at every tick from now on

    int lastLineTick = 0;
    for (int i = 0; i < 5; ++i) {
        lastLineTick = platform->TickCount(); // taken before the line: never after its tick
        device.writeLine("+20.0C");
        ASSERT_TRUE(waitUntil([&] {
            EngineLocker lock;
            return published->lines.size() == i + 1;
        }));
        spin(100);
    }
    auto netSent = [&] { return QFile::exists(netsendLog); };
    ASSERT_TRUE(waitUntil(netSent, 20000));
    const int sendTick = platform->TickCount();
    EXPECT_GE(sendTick - lastLineTick, 20);
    EXPECT_LE(sendTick - lastLineTick, 24);
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile f(netsendLog);
            return f.open(QIODevice::ReadOnly) && f.readAll() == "-N|-M|ops-pc|Hall lost\n";
        },
        5000));
    platform.reset();
    qunsetenv("VQ_NETSEND_COMMAND");
}

// A "TXT" and an "XML" saver, due at every tick, whose data files are FIFOs nobody opens (as a
// hung network mount would hold them): every line still reaches the TCP client at once, ticks go
// on, the "off" shut-down comes after its wait, and the stop leaves the waiting saves behind
// promptly. The save it abandoned writes nothing when its file opens at last.
TEST(Supervision, WaitingDataFileDelaysNothing)
{
    ensureCoreApplication();
    RegionalSettings::setCurrent(RegionalSettings{});
    Sandbox sandbox;
    const QByteArray txtFifo = QFile::encodeName(sandbox.filePath("day.txt"));
    ASSERT_EQ(::mkfifo(txtFifo.constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(sandbox.filePath("day.xml")).constData(), 0600), 0);
    PtySensor device(sandbox.dosDevices(), 10);
    ScopedEngineTiming timing(timingWithClock(1500));

    const QByteArray dir = QFile::encodeName(sandbox.path()) + '/';
    installConfig(sandbox, "<config><VQ comport=\"10\" caption=\"Hall\">"
                           "<DATAPUBLISHER type=\"TCPSERVER\" port=\"0\"/>"
                           "<SAVE interval=\"0\" type=\"TXT\" filename=\"day\" directory=\"" +
                               dir +
                               "\"/>"
                               "<SAVE interval=\"0\" filename=\"day\" directory=\"" +
                               dir +
                               "\"/>"
                               "<CONDITION><off value=\"60\" wait=\"0.02\">Switching off</off>"
                               "</CONDITION></VQ></config>");
    PublishingEngine engine(device);
    ASSERT_NO_FATAL_FAILURE(engine.start());
    now = now + 20.0 / 86400; // both savers are due at every tick from now on

    ASSERT_NO_FATAL_FAILURE(engine.linesWhileTicking("+20.5C"));
    const qint64 shutDownMs = engine.offToShutDown(sandbox);
    EXPECT_GE(shutDownMs, 1100);
    EXPECT_LT(shutDownMs, 15000);
    EXPECT_LT(engine.stop(), 8000);

    // The reader lets the abandoned save's open() return: it closes the FIFO unwritten.
    const int reader = ::open(txtFifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ssize_t got = -1;
    EXPECT_TRUE(waitUntil([&] {
        char byte;
        got = ::read(reader, &byte, 1); // -1 (EAGAIN) while the writer holds it open
        return got >= 0;
    }));
    EXPECT_EQ(got, 0);
    ::close(reader);
}

// Supervision goes on whatever a peer or a part of a sensor does: silent web and mail servers
// delay no line, no shut-down and no stop; a saver that fails at every tick hides no silence.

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
#include <gtest/gtest.h>
#include <memory>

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
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    ASSERT_EQ(platform->Sensors().size(), 1);
    auto *publisher = platform->Sensors().first()->findChild<TdpTcpServer *>();
    ASSERT_NE(publisher, nullptr);
    TcpClient client(publisher->ListeningPort());
    ASSERT_TRUE(waitUntil([&] { return publisher->ClientCount() == 1; }));
    now = now + 20.0 / 86400; // the poster is due at every tick from now on

    // Every line reaches the client within a bounded time, while the GETs and the max mail
    // hang; before, a GET held the engine for its whole time-out.
    QByteArray sent;
    auto lineThrough = [&](const QByteArray &line) {
        device.writeLine(line);
        sent += line + '\r';
        return client.waitFor(int(sent.size()), 5000);
    };
    ASSERT_TRUE(lineThrough("+20.0C"));
    ASSERT_TRUE(lineThrough("+35.0C")); // max: the mail goes to the silent server
    ASSERT_TRUE(waitUntil([&] { return smtp.exchange().contains(QStringLiteral("connected")); }));
    ASSERT_TRUE(http.waitForRequests(1));
    const int ticks = platform->TickCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(lineThrough("+35.5C")) << i;
        spin(50);
    }
    EXPECT_GE(platform->TickCount(), ticks + 5); // ticks went on meanwhile
    EXPECT_EQ(client.received(), sent);

    // Off: the shut-down follows its wait of 1.2 s and a drain of 1.5 s, though the max mail
    // still hangs and the off mail waits behind it.
    QElapsedTimer sinceOff;
    sinceOff.start();
    ASSERT_TRUE(lineThrough("+65.0C"));
    ASSERT_TRUE(waitUntil(
        [&] {
            if (device.isPlugged() && sinceOff.elapsed() < 1000)
                device.writeLine("+65.0C"); // keeps the sensor connected
            spin(50);
            return !sandbox.shutdownCalls().isEmpty();
        },
        30000));
    EXPECT_GE(sinceOff.elapsed(), 1100);
    EXPECT_LT(sinceOff.elapsed(), 15000); // before, the mail held the event thread 60 s and more
    EXPECT_EQ(sandbox.shutdownCalls(), QStringList{QStringLiteral("12")});
    EXPECT_TRUE(platform->Sensors().isEmpty());

    // The stop cuts the hanging conversations short.
    QElapsedTimer stopping;
    stopping.start();
    platform.reset();
    EXPECT_LT(stopping.elapsed(), 8000); // the peers would hold them a minute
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

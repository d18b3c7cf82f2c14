#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/serial_port.h"
#include "support/logger.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/log_files.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace
{

class SensorTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        SandboxTest::SetUp();
    }
    void TearDown() override
    {
        platform.reset();
        SandboxTest::TearDown();
    }

    // One platform with one sensor per COM number given, each on its own pseudo-terminal.
    void start(const QByteArray &xml)
    {
        installConfig(*sandbox, xml);
        platform = std::make_unique<TVQPlatform>(nullptr);
        for (TVQ *s : platform->Sensors())
            publishers.append(new RecordingPublisher(s));
    }
    TVQ *sensor(int i = 0) const { return platform->Sensors().at(i); }

    // Sends one chunk and waits until the sensor has published `lines` lines in total.
    bool sendAndWait(PtySensor &pty, const QByteArray &bytes, int lines, int i = 0)
    {
        pty.write(bytes);
        return waitUntil([&] {
            EngineLocker lock;
            return publishers.at(i)->lines.size() >= lines;
        });
    }

    void tick(TVQ *s)
    {
        EngineLocker lock;
        s->Tick();
    }

    ScopedDecimalSeparator separator{u'.'};
    ScopedEngineTiming timing;
    std::unique_ptr<TVQPlatform> platform;
    QList<RecordingPublisher *> publishers;
};

struct LineCase {
    const char *received;
    bool comma;
    float value; // NAN: does not convert
    const char *published;
};

} // namespace

TEST_F(SensorTest, LineTableThroughPseudoTerminal)
{
    const LineCase cases[] = {
        {"*B1E1-012.5C\r", false, -12.5f, "-012.5C\r"},
        {"+025.1C\r", false, 25.1f, "+025.1C\r"},
        {"25.1C\r", false, 5.1f, "25.1C\r"},
        {"-012,5C\r", false, -12.5f, "-012,5C\r"},
        {"-012,5C\r", true, -12.5f, "-012,5C\r"},
        {"+012.5C\r", true, 12.5f, "+012.5C\r"},
        {"+20.0\r", false, 20.0f, "+20.0\r"},
        {"+20.0c\r", false, NAN, "+20.0c\r"},
        {"C\r", false, NAN, "C\r"},
        {"\r", false, NAN, "\r"},
        {"xy*B1E1-3.5C\r", false, -3.5f, "xy*B1E1-3.5C\r"},
        {"*B1E1+ 7.25C\r", false, 7.25f, "+ 7.25C\r"},
        {"+1e2C\r", false, 100.0f, "+1e2C\r"},
        {"+abcC\r", false, NAN, "+abcC\r"},
    };
    PtySensor pty(sandbox->dosDevices(), 3);
    start("<root><VQ comport=\"3\"/></root>");
    TVQ *s = sensor();
    ASSERT_TRUE(s->FPort->isOpen());
    EXPECT_FALSE(s->IsConnected()); // not connected before a line

    int published = 0;
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.received);
        separator.set(c.comma ? u',' : u'.');

        const float before = s->FTemperature;
        ASSERT_TRUE(sendAndWait(pty, c.received, ++published));
        EXPECT_EQ(publishers[0]->lines.last(), QByteArray(c.published));
        if (std::isnan(c.value)) {
            EXPECT_FALSE(s->IsConnected());
            EXPECT_EQ(s->FTemperature, before); // the last value stays
        } else {
            EXPECT_TRUE(s->IsConnected());
            EXPECT_FLOAT_EQ(s->FTemperature, c.value);
        }
    }
    EXPECT_FALSE(s->FFirstLine);
    EXPECT_TRUE(s->FRxBuffer.isEmpty());
}

// A value that a single cannot hold does not convert: the last value stays and the sensor is
// not connected for that line; the largest single still converts.
TEST_F(SensorTest, ValuesBeyondSinglePrecisionDoNotConvert)
{
    const struct {
        const char *received;
        bool converts;
        float value;
    } cases[] = {
        {"+1e40C\r", false, 0},
        {"-1e39\r", false, 0},
        {"*B1E1+3.5e38C\r", false, 0},
        {"-340282350000000000000000000000000000001C\r", false, 0},
        {"+1e400C\r", false, 0},
        {"+3.4e38C\r", true, 3.4e38f},
        {"-340282346638528859811704183484516925440C\r", true, -3.40282346638528859e38f},
    };
    PtySensor pty(sandbox->dosDevices(), 4);
    start("<root><VQ comport=\"4\"/></root>");
    TVQ *s = sensor();
    int published = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.received);
        ASSERT_TRUE(sendAndWait(pty, "+21.5C\r", ++published));
        ASSERT_TRUE(s->IsConnected());
        ASSERT_TRUE(sendAndWait(pty, c.received, ++published));
        EXPECT_EQ(s->IsConnected(), c.converts);
        EXPECT_EQ(s->FTemperature, c.converts ? c.value : 21.5f);
    }
}

TEST_F(SensorTest, SplitAndBatchedLines)
{
    PtySensor pty(sandbox->dosDevices(), 5);
    start("<root><vq comport=\"5\"/></root>");
    TVQ *s = sensor();

    // Split over two data events: one line; each event resets the silence counter.
    {
        EngineLocker lock;
        s->FTicksSinceData = 7;
    }
    pty.write("+20.");
    ASSERT_TRUE(waitUntil([&] {
        EngineLocker lock;
        return s->FRxBuffer == "+20.";
    }));
    {
        EngineLocker lock;
        EXPECT_EQ(s->FTicksSinceData, 0);
        EXPECT_TRUE(publishers[0]->lines.isEmpty());
        s->FTicksSinceData = 7;
    }
    ASSERT_TRUE(sendAndWait(pty, "5C\r", 1));
    EXPECT_FLOAT_EQ(s->FTemperature, 20.5f);
    EXPECT_EQ(s->FTicksSinceData, 0);
    EXPECT_TRUE(s->IsConnected());

    // Many lines in one data event, in order; a trailing part waits for its carriage return.
    QByteArray burst;
    for (int i = 0; i < 200; ++i)
        burst += "+0" + QByteArray::number(10 + i % 50) + ".0C\r";
    burst += "-00";
    ASSERT_TRUE(sendAndWait(pty, burst, 201));
    EXPECT_EQ(publishers[0]->lines.size(), 201);
    EXPECT_EQ(publishers[0]->lines.at(1), "+010.0C\r");
    EXPECT_EQ(publishers[0]->lines.at(200), "+059.0C\r");
    EXPECT_FLOAT_EQ(s->FTemperature, 59.0f);
    ASSERT_TRUE(sendAndWait(pty, "1.5C\r", 202));
    EXPECT_FLOAT_EQ(s->FTemperature, -1.5f);
}

TEST_F(SensorTest, FloodWithoutCarriageReturnIsBounded)
{
    PtySensor pty(sandbox->dosDevices(), 6);
    start("<root><VQ comport=\"6\"/></root>");
    TVQ *s = sensor();
    const QByteArray junk(300 * 1024, 'x');
    for (qsizetype at = 0; at < junk.size(); at += 16 * 1024) {
        pty.write(junk.mid(at, 16 * 1024));
        test::spin(5);
        EngineLocker lock;
        EXPECT_LE(s->FRxBuffer.size(), TVQ::MaxRxBuffer + 16 * 1024 + 4096);
    }
    ASSERT_TRUE(sendAndWait(pty, "+021.5C\r+022.5C\r", 2));
    EXPECT_EQ(publishers[0]->lines.at(1), "+022.5C\r");
    EXPECT_EQ(publishers[0]->lines.at(0).size(), TVQ::MaxRxBuffer + 1);
    EXPECT_TRUE(publishers[0]->lines.at(0).endsWith("x+021.5C\r"));
    EXPECT_FLOAT_EQ(s->FTemperature, 22.5f);
    EXPECT_TRUE(s->IsConnected());
    EXPECT_TRUE(s->FRxBuffer.isEmpty());
}

TEST_F(SensorTest, SilenceRuleAndTickCounter)
{
    PtySensor pty(sandbox->dosDevices(), 7);
    start("<root><VQ comport=\"7\"/></root>");
    TVQ *s = sensor();
    ASSERT_TRUE(sendAndWait(pty, "+020.0C\r", 1));
    for (int i = 0; i < 19; ++i)
        tick(s);
    EXPECT_EQ(s->FTicksSinceData, 19);
    EXPECT_TRUE(s->IsConnected());
    tick(s);
    EXPECT_FALSE(s->IsConnected());
    // Bytes alone do not reconnect once the silence was seen; a line that converts does.
    ASSERT_TRUE(sendAndWait(pty, "+02", 1));
    ASSERT_TRUE(waitUntil([&] { return s->FTicksSinceData == 0; }));
    EXPECT_FALSE(s->IsConnected());
    ASSERT_TRUE(sendAndWait(pty, "1.0C\r", 2));
    EXPECT_TRUE(s->IsConnected());
    EXPECT_FLOAT_EQ(s->FTemperature, 21.0f);
}

TEST_F(SensorTest, PortThatDisappearsAndComesBack)
{
    PtySensor pty(sandbox->dosDevices(), 8);
    start("<root><VQ comport=\"8\"/></root>");
    TVQ *s = sensor();
    ASSERT_TRUE(sendAndWait(pty, "+020.0C\r", 1));

    pty.unplug();
    ASSERT_TRUE(waitUntil([&] { return !s->FPort->isOpen(); }));
    // Another test's terminal, likely under the number just freed: never the sensor's.
    PtySensor stranger(sandbox->filePath(QStringLiteral("elsewhere")), 8);
    tick(s); // re-open fails quietly: the link dangles
    test::spin(50);
    EXPECT_FALSE(s->FPort->isOpen());
    s->WriteToPort("dropped"); // a closed port drops data without a trace

    pty.replug();
    tick(s);
    ASSERT_TRUE(waitUntil([&] { return s->FPort->isOpen(); }));
    ASSERT_TRUE(sendAndWait(pty, "-001.5C\r", 2));
    EXPECT_FLOAT_EQ(s->FTemperature, -1.5f);

    // Data the engine writes reaches the device.
    {
        EngineLocker lock;
        s->WriteToPort("*Q\r");
        s->WriteToPort("");
    }
    EXPECT_EQ(pty.read(2000, 3), "*Q\r");
}

// A flood while the event thread serves nothing overflows the port's input buffer: the log (the
// service's file, DebugMode off) gets one line for it with the count, and readings go on.
TEST_F(SensorTest, InputBufferOverflowIsLoggedOnce)
{
    const QString oldDir = QDir::currentPath();
    const QString logDir = sandbox->filePath(QStringLiteral("log"));
    QDir().mkpath(logDir);
    ASSERT_TRUE(QDir::setCurrent(logDir));
    StartLogger();
    PtySensor pty(sandbox->dosDevices(), 9);
    start("<root><VQ comport=\"9\" caption=\"Hall\"/></root>");
    const QByteArray flood(2 * SerialPort::InputBufferSize, 'x');
    std::thread writer([&] { pty.write(flood); });
    writer.join();                           // the event thread served nothing meanwhile
    const QByteArray reading = "\r+21.5C\r"; // the first carriage return ends the cut line
    const bool arrived = sendAndWait(pty, reading, 1);
    test::spin(100); // the hand-over that ends the overflow
    StopLogger();
    QDir::setCurrent(oldDir);
    ASSERT_TRUE(arrived);
    EXPECT_FLOAT_EQ(sensor()->FTemperature, 21.5f);
    const QStringList logged = allLogTexts(logDir).filter(QStringLiteral("input buffer"));
    ASSERT_EQ(logged.size(), 1) << logged.join(u'|').toStdString();
    static const QRegularExpression form(
        QStringLiteral(R"(^\[Hall\] serial input buffer overflow: (\d+) bytes dropped$)"));
    const QRegularExpressionMatch match = form.match(logged[0]);
    ASSERT_TRUE(match.hasMatch()) << logged[0].toStdString();
    EXPECT_GT(match.captured(1).toLongLong(), 0);
    EXPECT_LE(match.captured(1).toLongLong(),
              flood.size() + reading.size() - SerialPort::InputBufferSize);
}

// While the event thread serves nothing, more than the port's input buffer of lines arrives: the
// port keeps its newest bytes, so the cut lands inside a line (the stream's length puts it there,
// give or take what the terminal still holds), in one round after an unfinished line that waits
// in the sensor. Neither the cut line's tail nor that head becomes a reading: every line
// published and every value read is one the device sent.
TEST_F(SensorTest, LinesCutByAnInputBufferOverflowAreNoReadings)
{
    PtySensor pty(sandbox->dosDevices(), 10);
    start("<root><VQ comport=\"10\"/></root>");
    TVQ *s = sensor();
    const QByteArray warm = "+12.5C\r", cold = "-18.0C\r", marker = "+21.5C\r";
    const QList<float> sentValues{12.5f, -18.0f, 21.5f};
    auto published = [&] {
        EngineLocker lock;
        return publishers[0]->lines.size();
    };

    const struct {
        QByteArray waiting; // sent before, while the event thread serves
        QByteArray first;   // its rest
        QByteArray last;    // moves the cut
    } rounds[] = {
        {"", "", ""},           // the newest bytes begin ".5C"
        {"+12", ".5C\r", cold}, // they begin ".0C"
        {"", "", warm + cold + warm},
    };
    qsizetype markers = 0;
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.waiting.toStdString());
        if (!round.waiting.isEmpty()) {
            pty.write(round.waiting);
            ASSERT_TRUE(waitUntil([&] {
                EngineLocker lock;
                return s->FRxBuffer == round.waiting;
            }));
        }
        QByteArray flood = round.first;
        while (flood.size() < SerialPort::InputBufferSize * 3 / 2)
            flood += cold + warm;
        flood += round.last;
        const qsizetype before = published();
        std::thread writer([&] { pty.write(flood); });
        writer.join(); // the event thread served nothing meanwhile
        pty.write(marker);
        ++markers;
        ASSERT_TRUE(waitUntil(
            [&] {
                EngineLocker lock;
                return publishers[0]->lines.count(marker) == markers;
            },
            20000));
        EXPECT_GT(published() - before, SerialPort::InputBufferSize / warm.size() - 10);
    }

    EngineLocker lock;
    const RecordingPublisher &got = *publishers[0];
    QByteArrayList notSent;
    for (qsizetype i = 0; i < got.lines.size(); ++i) {
        const bool sent = got.lines[i] == warm || got.lines[i] == cold || got.lines[i] == marker;
        if (!sent || !sentValues.contains(got.readings[i]))
            notSent << got.lines[i].trimmed() + " read as " + QByteArray::number(got.readings[i]);
    }
    EXPECT_TRUE(notSent.isEmpty()) << notSent.join(" | ").toStdString();
}

// Settings that fail where they are used: a threshold with a decimal comma under a point locale
// fails every line; a state message with a comment fails the error entry and every repeat of the
// tick. In service mode each is an error entry with the sensor's caption and the reason, once
// while it lasts; window mode (no service module) writes none.
TEST_F(SensorTest, FailuresOfLinesAndTicksAreErrorEntriesInServiceMode)
{
    ScopedEngineTiming ticking(ScopedEngineTiming::fast(0, 20));
    PtySensor pty(sandbox->dosDevices(), 11);
    TEventLogger service(QStringLiteral("ZAvud"));
    const auto restore = qScopeGuard([] { ServiceEventLogger = nullptr; });
    for (const bool serviceMode : {true, false}) {
        SCOPED_TRACE(serviceMode);
        forgetRepeatedEvents();
        QFile::remove(sandbox->eventLogFile());
        ServiceEventLogger = serviceMode ? &service : nullptr;
        start("<root><VQ comport=\"11\" caption=\"Hall\">"
              "<CONDITION><min value=\"28,5\"/></CONDITION></VQ>"
              "<VQ comport=\"300\" caption=\"Attic\"><CONDITION><error>lost<!-- why --></error>"
              "<netmessage repeatinterval=\"1\"/></CONDITION></VQ></root>");
        for (int value = 20; value < 25; ++value) {
            pty.writeLine("+" + QByteArray::number(value) + ".0C");
            ASSERT_TRUE(waitUntil([&] {
                EngineLocker lock;
                return sensor(0)->FTemperature == float(value);
            }));
        }
        const int ticks = platform->TickCount();
        ASSERT_TRUE(waitUntil([&] { return platform->TickCount() >= ticks + 10; }));
        platform.reset();
        publishers.clear();

        QStringList entries;
        for (const EventLogEntry &e : sandbox->eventLog()) {
            if (!e.text().startsWith(QLatin1String("Error: [")))
                continue;
            EXPECT_EQ(e.source, "ZAvud");
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
            entries << e.text();
        }
        entries.sort();
        if (serviceMode)
            EXPECT_EQ(entries,
                      (QStringList{"Error: [Attic] Element does not contain a single text node",
                                   "Error: [Hall] '28,5' is not a valid floating point value"}));
        else
            EXPECT_TRUE(entries.isEmpty()) << entries.join(u'|').toStdString();
    }
}

// A mistyped threshold makes every line raise, so each data event takes one line and leaves the
// rest waiting. With many lines to a read they pile up: the newest that fit the buffer's bound
// wait, the oldest are dropped, and the log says how many.
TEST_F(SensorTest, LinesWaitingBehindRaisingLinesStayWithinTheBound)
{
    ScopedLogger logger(sandbox->filePath(QStringLiteral("log")));
    PtySensor pty(sandbox->dosDevices(), 12);
    start("<root><VQ comport=\"12\" caption=\"Hall\">"
          "<CONDITION><min value=\"28,5\"/></CONDITION></VQ></root>");
    TVQ *s = sensor();
    constexpr int kReads = 600, kLinesPerRead = 20;
    QByteArray newest;
    qsizetype largest = 0;
    for (int read = 0; read < kReads; ++read) {
        QByteArray bytes;
        for (int i = 0; i < kLinesPerRead; ++i) {
            newest = QByteArray::number(read).rightJustified(3, '0');
            newest = "+" + newest + "." + QByteArray::number(i % 10) + "C\r";
            bytes += newest;
        }
        pty.write(bytes);
        ASSERT_TRUE(waitUntil([&] {
            EngineLocker lock;
            return s->FRxBuffer.endsWith(newest);
        })) << read;
        EngineLocker lock;
        largest = std::max(largest, s->FRxBuffer.size());
    }
    EXPECT_LE(largest, TVQ::MaxRxBuffer);
    EXPECT_GT(largest, TVQ::MaxRxBuffer - 8 * kLinesPerRead);
    {
        EngineLocker lock;
        EXPECT_EQ(publishers[0]->lines.size(), 1); // the first line alone is not evaluated
    }
    const QStringList overflows =
        logger.texts().filter(QStringLiteral("[Hall] rcv buffer overflow: "));
    ASSERT_FALSE(overflows.isEmpty());
    static const QRegularExpression form(
        QStringLiteral(R"(^\[Hall\] rcv buffer overflow: (\d+) lines \((\d+) bytes\) dropped$)"));
    for (const QString &line : overflows) {
        const QRegularExpressionMatch match = form.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_EQ(match.captured(2).toLongLong(), 8 * match.captured(1).toLongLong());
    }
}

TEST_F(SensorTest, PortOpenFailuresAtCreation)
{
    // COM300: no link, no /dev/ttyS299. COM301: a link to something that is not a terminal.
    QFile plain(sandbox->filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(QFile::link(plain.fileName(), sandbox->dosDevices() + "/com301"));
    start("<root><VQ comport=\"300\"/><VQ comport=\"301\" caption=\"Hall\"/></root>");
    ASSERT_EQ(platform->Sensors().size(), 2);
    EXPECT_FALSE(sensor(0)->FPort->isOpen());
    EXPECT_EQ(sensor(0)->GetCaption(), "VQ_on_COM300");
    EXPECT_EQ(sensor(1)->GetCaption(), "Hall");
    const auto log = sandbox->eventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text(), "Error: Invalid port number (COM300)");
    EXPECT_EQ(log[1].text(), "Error: Can't open device COM301");
    EXPECT_EQ(log[0].type, 1);
    EXPECT_EQ(log[0].source, TVQPlatform::EventSource);
}

TEST_F(SensorTest, PortErrorGoesThroughServiceModuleWhenPresent)
{
    TEventLogger service(QStringLiteral("ZAvud"));
    ServiceEventLogger = &service;
    start("<root><VQ comport=\"300\"/></root>");
    ServiceEventLogger = nullptr;
    const auto log = sandbox->eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].source, "ZAvud");
    EXPECT_EQ(log[0].text(), "Error: Invalid port number (COM300)");
}

TEST_F(SensorTest, SecondSensorOnTheSamePortCannotOpenIt)
{
    PtySensor pty(sandbox->dosDevices(), 9);
    start("<root><VQ comport=\"9\"/><VQ comport=\"9\"/></root>");
    EXPECT_TRUE(sensor(0)->FPort->isOpen());
    EXPECT_FALSE(sensor(1)->FPort->isOpen());
}

TEST_F(SensorTest, ChildrenInAnyCaseAndPublisherTypes)
{
    // The child kinds are counted by class; only names and types decide what is built.
    start("<root><VQ comport=\"300\"><condition/><Save/><HTMLPOST/><dataPublisher "
          "type=\"tcpserver\" port=\"0\"/>"
          "<DATAPUBLISHER type=\"udp\"/><DATAPUBLISHER/><other/><!-- c --></VQ></root>");
    TVQ *s = sensor();
    const QObjectList owned = s->children();
    ASSERT_GE(owned.size(), 5);
    EXPECT_EQ(owned.at(0), s->FPort);
    EXPECT_STREQ(owned.at(1)->metaObject()->className(), "TCondition");
    EXPECT_STREQ(owned.at(2)->metaObject()->className(), "TIntervalSaver");
    EXPECT_STREQ(owned.at(3)->metaObject()->className(), "TIntervalPoster");
    EXPECT_STREQ(owned.at(4)->metaObject()->className(), "TdpTcpServer");
    EXPECT_EQ(owned.size(), 6); // + the test's recording publisher
}

TEST_F(SensorTest, CloseAllSensorsFreesTheRegistered)
{
    PtySensor a(sandbox->dosDevices(), 11);
    start("<root><VQ comport=\"11\"/><VQ comport=\"300\"/></root>");
    ASSERT_EQ(SensorList.size(), 2u);
    CloseAllSensors();
    EXPECT_TRUE(SensorList.empty());
    EXPECT_TRUE(platform->Sensors().isEmpty());
    // The port was released: another user can take it.
    SerialPort port;
    port.setComNumber(11);
    EXPECT_NO_THROW(port.open());
}

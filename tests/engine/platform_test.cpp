/*
 * Checks that the platform builds its sensors from the XML configuration named by the registry
 * path, reports missing or bad input to the event log, pauses on WAIT elements, ticks interval
 * items on a timer, and tears its sensors down again. PlatformTest gives each test a sandbox, a
 * filter over the event log and a probe that tells whether the engine holds a pseudo-terminal COM
 * device locked. ProbeItem hangs off a sensor to count ticks and, given a text, to throw on each
 * one. Most tests install a configuration, construct TVQPlatform and then inspect Sensors(),
 * SensorList, port locks, elapsed time or log texts. Tests that read the file log point the
 * working directory at the sandbox before StartLogger and restore it after StopLogger.
 */
#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/interval_item.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "platform/serial_port.h"
#include "support/logger.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/log_files.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringEncoder>
#include <QThread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

class PlatformTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // The Qt core application is made before the sandbox fixture sets up, so it already exists
        // when the base SetUp and the test body run.
        ensureCoreApplication();
        SandboxTest::SetUp();
    }

    // The texts of the entries written as they came (not those the event log held back).
    QStringList eventTexts() const
    {
        QStringList texts;
        for (const auto &e : sandbox->eventLog()) {
            // Only the first occurrence of each text stays in the result, so the repetitions that
            // the event log counts do not show up in expectations.
            if (!e.late())
                texts << e.text();
        }
        return texts;
    }

    // True while the engine holds the COM port open (it locks the device it opens).
    bool portBusy(int com) const
    {
        // For example, com 2 gives the path "<dosDevices>/com2".
        const QByteArray path =
            QFile::encodeName(sandbox->dosDevices() + QStringLiteral("/com%1").arg(com));
        // O_NONBLOCK keeps the open from hanging on a terminal, and O_NOCTTY keeps the device from
        // becoming the test's controlling terminal. A device that cannot be opened, such as one
        // that does not exist yet, counts as not busy.
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        // A non-blocking exclusive flock fails while another descriptor holds the lock. Closing
        // the descriptor drops any lock the probe took itself, so the check leaves the device as
        // it found it.
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    }
};

// An interval item that counts its ticks, and raises at each one when given a failure.
class ProbeItem : public TIntervalItem
{
    Q_OBJECT
public:
    // The item is built on the sensor's configuration node and its "probe" child element. An empty
    // failure text means Tick never throws.
    explicit ProbeItem(TVQ *sensor, QString failure = {})
        : TIntervalItem(sensor, childElement(sensor->FNode, QStringLiteral("probe"))),
          m_failure(std::move(failure))
    {
    }
    void Tick(TVQ *) override
    {
        // The counter is atomic because ticks run on the engine's side while the tests read it
        // without taking the engine lock.
        ++ticks;
        if (!m_failure.isEmpty())
            throw Exception(m_failure);
    }
    // Only Tick matters here; Execute does nothing and reports false.
    bool Execute(TVQ *) override { return false; }
    std::atomic<int> ticks{0};

private:
    QString m_failure;
};

} // namespace

// There are three cases: no registry value at all, a path to a file that does not exist, and a
// path that is a directory. Each case must give no sensors, a null Config and exactly one event of
// type 1 that quotes the registry path. In the first case that path is empty, so the text ends in
// "()".
TEST_F(PlatformTest, MissingConfiguration)
{
    ScopedEngineTiming timing;
    struct Case {
        QString registryPath;
        bool setRegistry;
    } cases[] = {
        {QString(), false}, {sandbox->filePath("nope.xml"), true}, {sandbox->path(), true}};
    for (const Case &c : cases) {
        // Removing the log file before each pass keeps earlier cases out of the check.
        QFile::remove(sandbox->eventLogFile());
        if (c.setRegistry)
            setConfigPath(c.registryPath);
        TVQPlatform platform(nullptr);
        EXPECT_TRUE(platform.Sensors().isEmpty());
        EXPECT_EQ(platform.Config(), nullptr);
        EXPECT_EQ(eventTexts(), QStringList{"Config file not found! (" + c.registryPath + ")"});
        EXPECT_EQ(sandbox->eventLog().at(0).type, 1);
    }
}

// The cases are an empty file, an unclosed root, a non-numeric wait after a valid sensor, and a
// wait written with a decimal comma. Each must make the constructor throw and leave nothing
// behind: no QObject children, an empty SensorList and the COM2 device unlocked.
TEST_F(PlatformTest, UnreadableConfigurationFailsCreationAndLeavesNothing)
{
    ScopedEngineTiming timing;
    PtySensor pty(sandbox->dosDevices(), 2);
    const QByteArray cases[] = {
        "",
        "<root><VQ comport=\"2\"/>",
        "<root><VQ comport=\"2\"/><WAIT wait=\"abc\"/><VQ comport=\"300\"/></root>",
        "<root><VQ comport=\"2\"/><Wait wait=\"2,5\"/></root>",
    };
    for (const QByteArray &xml : cases) {
        SCOPED_TRACE(xml.constData());
        installConfig(*sandbox, xml);
        QObject owner;
        // The platform is created with new and an owner. If construction throws there is nothing
        // to free; if it ever succeeded, the owner would delete it.
        EXPECT_THROW(new TVQPlatform(&owner), Exception);
        EXPECT_TRUE(owner.children().isEmpty());
        EXPECT_TRUE(SensorList.empty());
        EXPECT_FALSE(portBusy(2)); // the first sensor's port was closed again
    }
}

// Only the first and the last elements are valid. Element names match in any letter case, while a
// missing comport, 65536, "x3" and 0 each cause a refusal that is logged and skipped.
TEST_F(PlatformTest, BadSensorElementsAreReportedAndSkipped)
{
    ScopedEngineTiming timing;
    PtySensor a(sandbox->dosDevices(), 4), b(sandbox->dosDevices(), 5);
    installConfig(*sandbox, "<root><VQ comport=\"4\" caption=\"A\"/>"
                            "<VQ caption=\"none\"/>"
                            "<vq comport=\"65536\"/>"
                            "<VQ comport=\"x3\"/>"
                            "<VQ comport=\"0\"/>"
                            "<Vq comport=\"5\" caption=\"B\"/></root>");
    TVQPlatform platform(nullptr);
    ASSERT_EQ(platform.Sensors().size(), 2);
    EXPECT_EQ(platform.Sensors()[0]->GetCaption(), "A");
    EXPECT_EQ(platform.Sensors()[1]->GetCaption(), "B");
    // The global SensorList holds the same sensors in the same order as platform.Sensors().
    ASSERT_EQ(SensorList.size(), 2u);
    EXPECT_EQ(SensorList[1], platform.Sensors()[1]);
    // Each entry is followed by the reason; a reason repeated within the second is held back
    // and counted by the event log.
    const QString notSet = QStringLiteral("Error: Number of ComPort is not set!");
    EXPECT_EQ(eventTexts(),
              (QStringList{"Cannot create VQ subservice!\r<VQ caption=\"none\"/>", notSet,
                           "Cannot create VQ subservice!\r<vq comport=\"65536\"/>",
                           "Cannot create VQ subservice!\r<VQ comport=\"x3\"/>",
                           "Error: 'x3' is not a valid integer value",
                           "Cannot create VQ subservice!\r<VQ comport=\"0\"/>"}));
}

// The first file declares windows-1250 in its XML prolog; the second has no declaration and is
// recognised only by its UTF-16BE byte order mark. COM300 and COM301 have no device, yet their
// sensors are still created, so the test checks only how the caption was decoded.
TEST_F(PlatformTest, EncodingsOfTheConfigurationFile)
{
    ScopedEngineTiming timing;
    const QString caption = QStringLiteral("Čidlo ve skladu – řeřicha");
    QStringEncoder cp1250("windows-1250");
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\r\n<vqconfig>\r\n"
                     "  <VQ comport=\"300\" caption=\"" +
                     QByteArray(cp1250.encode(caption)) + "\"/>\r\n</vqconfig>\r\n";
    installConfig(*sandbox, xml);
    {
        TVQPlatform platform(nullptr);
        ASSERT_EQ(platform.Sensors().size(), 1);
        EXPECT_EQ(platform.Sensors()[0]->GetCaption(), caption);
    }
    // WriteBom puts the byte order mark at the front of the bytes; it is the only sign of the
    // encoding in this file.
    QStringEncoder utf16(QStringEncoder::Utf16BE, QStringEncoder::Flag::WriteBom);
    installConfig(*sandbox, utf16.encode(QStringLiteral("<r><VQ comport=\"301\" caption=\"") +
                                         caption + QStringLiteral("\"/></r>")));
    TVQPlatform platform(nullptr);
    ASSERT_EQ(platform.Sensors().size(), 1);
    EXPECT_EQ(platform.Sensors()[0]->GetCaption(), caption);
    // Reading port 301 shows that the second file was loaded, not the first.
    EXPECT_EQ(platform.Sensors()[0]->ComNumber(), 301);
}

// With a scale of 0.25, "2" gives 500 ms and the 10 s default gives 2500 ms. An uppercase WAIT
// attribute is ignored and so falls back to the default, a negative wait gives no pause, and "0.5"
// gives 125 ms. Element names such as wait and WAIT match in any case.
TEST_F(PlatformTest, WaitPauses)
{
    EngineTiming t = ScopedEngineTiming::quiet();
    t.waitScale = 0.25; // 1 s of "wait" lasts 250 ms
    ScopedEngineTiming timing(t);
    // Upper bounds stay clear of the nearest wrong pause, with room for a busy machine.
    struct Case {
        const char *wait;
        int minMs, maxMs;
    } cases[] = {
        {"<WAIT wait=\"0\"/>", 0, 1250},
        {"<wait wait=\"2\"/>", 500, 1250},
        {"<WAIT/>", 2500, 4000},            // default 10 s
        {"<WAIT WAIT=\"1\"/>", 2500, 4000}, // attribute names are case-sensitive
        {"<WAIT wait=\"-3\"/>", 0, 600},
        {"<WAIT wait=\"0.5\"/>", 125, 1250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wait);
        installConfig(*sandbox, QByteArray("<root>") + c.wait + "</root>");
        QElapsedTimer timer;
        timer.start();
        // The WAIT runs inside the constructor, so the timer measures construction alone.
        TVQPlatform platform(nullptr);
        EXPECT_GE(timer.elapsed(), c.minMs);
        EXPECT_LE(timer.elapsed(), c.maxMs);
    }
}

// With a scale of 0.1, a wait of 40 holds the constructor about 4 s between opening COM12 and
// COM13. The watcher looks once at 1.5 s.
TEST_F(PlatformTest, WaitBetweenSensorsComesInDocumentOrder)
{
    EngineTiming t = ScopedEngineTiming::quiet();
    t.waitScale = 0.1;
    ScopedEngineTiming timing(t);
    PtySensor a(sandbox->dosDevices(), 12), b(sandbox->dosDevices(), 13);
    installConfig(*sandbox,
                  "<root><VQ comport=\"12\"/><WAIT wait=\"40\"/><VQ comport=\"13\"/></root>");
    // While the pause runs, only the first port is open. One look well inside the pause, with
    // room on both sides for a busy machine: looking takes the port's lock for a moment.
    std::atomic<int> busyDuringPause{-1};
    std::thread watcher([&] {
        QThread::msleep(1500);
        // The value encodes what was seen: 1 means only COM12 was busy, 2 only COM13, 3 both, and
        // -1 means the watcher never looked.
        busyDuringPause = (portBusy(12) ? 1 : 0) + (portBusy(13) ? 2 : 0);
    });
    TVQPlatform platform(nullptr);
    watcher.join();
    EXPECT_EQ(busyDuringPause, 1);
    EXPECT_EQ(platform.Sensors().size(), 2);
}

// A failing object ends only its own share of the tick: the objects after it still tick, the
// no-data counter still moves, and each failure is written once while it lasts.
TEST_F(PlatformTest, TicksStartAfterTheDelayAndSurviveFailures)
{
    // Under this timing, spin(150) still falls before the first tick, as the check of TickCount()
    // being 0 confirms.
    ScopedEngineTiming timing(ScopedEngineTiming::fast(300, 20));
    installConfig(*sandbox,
                  "<root><VQ comport=\"300\" caption=\"A\"/><VQ comport=\"301\"/></root>");
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(sandbox->path()); // the logger writes to the current directory
    StartLogger();
    ProbeItem *broken = nullptr, *behindBroken = nullptr, *healthy = nullptr;
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    {
        // The items are added under the engine lock because the engine walks each sensor's items
        // when it ticks.
        EngineLocker lock;
        // Two items on sensor A throw on every tick. behindBroken comes after them on the same
        // sensor and must still be reached.
        broken = new ProbeItem(platform->Sensors()[0], QStringLiteral("saver broke"));
        new ProbeItem(platform->Sensors()[0], QStringLiteral("poster broke"));
        behindBroken = new ProbeItem(platform->Sensors()[0]);
        healthy = new ProbeItem(platform->Sensors()[1]);
    }
    spin(150);
    EXPECT_EQ(platform->TickCount(), 0);
    // The wait is on the healthy sensor's fifth tick. Sensor A's items are allowed one tick fewer
    // because they may be a tick behind.
    ASSERT_TRUE(waitUntil([&] { return healthy->ticks >= 5; }, 5000));
    EXPECT_GE(broken->ticks, 4);
    EXPECT_GE(behindBroken->ticks, 4);
    {
        EngineLocker lock;
        // Neither port has a device, so no data ever arrives and the counter rises on every tick,
        // even on sensor A with its throwing items.
        EXPECT_GE(platform->Sensors()[0]->FTicksSinceData, 4);
        EXPECT_GE(platform->Sensors()[1]->FTicksSinceData, 5);
    }
    // The platform is destroyed before StopLogger, so every tick line has been handed to the
    // logger before it stops.
    platform.reset();
    StopLogger();
    QDir::setCurrent(cwd);
    // Each text appears once, although its item throws on every tick.
    EXPECT_EQ(allLogTexts(sandbox->path()), (QStringList{"[A] ! Tick exception - saver broke",
                                                         "[A] ! Tick exception - poster broke"}));
}

TEST_F(PlatformTest, TickReopensAClosedPort)
{
    ScopedEngineTiming timing(ScopedEngineTiming::fast(0, 20));
    installConfig(*sandbox, "<root><VQ comport=\"14\"/></root>");
    // COM14 has no device when the platform is built, so the sensor starts with its port closed.
    // The pseudo-terminal made afterwards must be opened by a later tick.
    TVQPlatform platform(nullptr); // no device yet: created with the port closed
    TVQ *s = platform.Sensors().at(0);
    EXPECT_FALSE(s->FPort->isOpen());
    PtySensor pty(sandbox->dosDevices(), 14);
    ASSERT_TRUE(waitUntil([&] { return s->FPort->isOpen(); }));
    pty.writeLine("+019.5C");
    ASSERT_TRUE(waitUntil([&] {
        EngineLocker lock;
        return s->IsConnected();
    }));
    EXPECT_FLOAT_EQ(s->FTemperature, 19.5f);
    // Reopening the port and connecting add no event; the one entry is the open failure at
    // construction.
    EXPECT_EQ(sandbox->eventLog().size(), 1u); // only the failure at creation was reported
}

TEST_F(PlatformTest, DestructionOrderAndPromptStop)
{
    // The intervals are long, so the check under 1000 ms shows that destruction does not wait for
    // the next tick.
    ScopedEngineTiming timing(ScopedEngineTiming::fast(30000, 1000)); // the programs' pace
    installConfig(*sandbox, "<root><VQ comport=\"300\" caption=\"first\"/>"
                            "<VQ comport=\"301\" caption=\"second\"/>"
                            "<VQ comport=\"302\" caption=\"third\"/></root>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    QStringList order;
    for (TVQ *s : platform->Sensors()) {
        const QString caption = s->GetCaption();
        // The caption is captured by value, because by the time destroyed fires the sensor can no
        // longer be asked.
        QObject::connect(s, &QObject::destroyed, [&order, caption] { order << caption; });
    }
    spin(100);
    QElapsedTimer timer;
    timer.start();
    platform.reset();
    EXPECT_LT(timer.elapsed(), 1000);
    // Sensors are destroyed in the reverse of their creation order, and the global SensorList ends
    // up empty.
    EXPECT_EQ(order, (QStringList{"third", "second", "first"}));
    EXPECT_TRUE(SensorList.empty());
}

TEST_F(PlatformTest, DebugModeLogLines)
{
    ScopedEngineTiming timing;
    installConfig(*sandbox, "<root><VQ comport=\"300\"/></root>");
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(sandbox->path()); // the logger writes to the current directory
    // DebugMode is on before the logger starts and off only after it stops, so construction and
    // destruction are both logged.
    DebugMode = true;
    StartLogger();
    {
        TVQPlatform platform(nullptr);
    }
    StopLogger();
    DebugMode = false;
    QDir::setCurrent(cwd);

    QString text;
    // Log files are read in name order and joined, so lines that were split across files stay in
    // sequence.
    for (const QString &name :
         QDir(sandbox->path()).entryList({"*.txt"}, QDir::Files, QDir::Name)) {
        QFile f(sandbox->filePath(name));
        f.open(QIODevice::ReadOnly);
        text += QString::fromUtf8(f.readAll());
    }
    QStringList lines;
    for (const QString &line : text.split(u'\r', Qt::SkipEmptyParts))
        lines << line.section(QStringLiteral("; "), 1);
    EXPECT_EQ(lines,
              (QStringList{"VQPlatform create", "VQPlatform configuration load", "VQ create",
                           "[VQ_on_COM300] ! Exception - Invalid port number (COM300)",
                           "[VQ_on_COM300] VQ created", "VQPlatform confuguration loaded",
                           "VQPlatform created", "VQPlatform destroy", "VQPlatform destroyed"}));
}

#include "platform_test.moc"

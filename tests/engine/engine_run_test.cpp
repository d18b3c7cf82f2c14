// The engine with several sensors on simulated ports, fed by the sensor simulator tool.

#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/serial_port.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/wait.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <memory>

using namespace vq;
using namespace vq::test;

namespace
{

// Path of the simulator executable under the build directory; the test asserts it is executable
// before any simulator is started.
const QString simulator = QStringLiteral(VQ_BINARY_DIR "/tools/vq_sensor_sim");

// Runs one simulator process for one COM number for the life of the object. The process starts in
// the constructor, so its link may appear only later, and linked() waits for it.
class Simulator
{
public:
    Simulator(const Sandbox &sandbox, int com, const QStringList &args)
    {
        // Forwarding the error channel puts the simulator's diagnostics into the test output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The simulator gets the COM number and the sandbox's dosdevices folder, then the case's
        // own arguments.
        m_process.start(simulator, QStringList{"--com", QString::number(com), "--dosdevices",
                                               sandbox.dosDevices()} +
                                       args);
        // For example, com 21 gives "<dosDevices>/com21", the symbolic link that linked() watches
        // for.
        m_link = sandbox.dosDevices() + QStringLiteral("/com%1").arg(com);
    }
    ~Simulator()
    {
        // Terminates the process and then waits up to 3000 ms for it to end.
        m_process.terminate();
        m_process.waitForFinished(3000);
    }
    bool linked() const
    {
        // Polls for up to 5000 ms; the result is false if the simulator never made its link.
        return waitUntil([&] { return QFileInfo(m_link).isSymLink(); }, 5000);
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_link;
};

} // namespace

TEST(EngineRun, SeveralSensorsOnSimulatedPorts)
{
    ensureCoreApplication();
    ASSERT_TRUE(QFileInfo(simulator).isExecutable()) << simulator.toStdString();
    Sandbox sandbox;
    ScopedEngineTiming timing(ScopedEngineTiming::fast(200, 20));
    const QString echo = sandbox.filePath("echo.bin");

    // Ports 21 to 24 each get a simulator. "steady" alternates two values and writes what it
    // receives into echo.bin. "split" and "garbage" run in the other modes. "quiet" sends three
    // lines and then falls silent.
    Simulator steady(
        sandbox, 21,
        {"--rate", "50", "--values", "20.5,-3.5", "--prefix", "*B1E1", "--echo-file", echo});
    Simulator split(sandbox, 22, {"--rate", "40", "--mode", "split", "--values", "7.5"});
    Simulator garbage(sandbox, 23, {"--rate", "50", "--mode", "garbage"});
    Simulator quiet(sandbox, 24, {"--rate", "50", "--count", "3", "--values", "1.5"});
    for (Simulator *s : {&steady, &split, &garbage, &quiet})
        ASSERT_TRUE(s->linked());

    // Port 25 has no simulator, so the "absent" sensor must end up with a closed port and not
    // connected.
    installConfig(sandbox, "<cfg>"
                           "<VQ comport=\"21\" caption=\"steady\"/>"
                           "<VQ comport=\"22\" caption=\"split\"/>"
                           "<VQ comport=\"23\" caption=\"garbage\"/>"
                           "<VQ comport=\"24\" caption=\"quiet\"/>"
                           "<VQ comport=\"25\" caption=\"absent\"/>"
                           "</cfg>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    const QList<TVQ *> sensors = platform->Sensors();
    ASSERT_EQ(sensors.size(), 5);
    QList<RecordingPublisher *> published;
    // Each publisher is made under the engine lock, the same lock taken to read its lines, because
    // lines reach the publishers while the test runs.
    for (TVQ *s : sensors) {
        EngineLocker lock;
        published << new RecordingPublisher(s);
    }

    // Lines arrive and values are right.
    ASSERT_TRUE(waitUntil([&] {
        EngineLocker lock;
        return published[0]->lines.size() >= 6 && published[1]->lines.size() >= 4;
    }));
    {
        EngineLocker lock;
        EXPECT_TRUE(sensors[0]->IsConnected());
        // Either value can be the current one, depending on which line came last.
        EXPECT_TRUE(sensors[0]->FTemperature == 20.5f || sensors[0]->FTemperature == -3.5f)
            << sensors[0]->FTemperature;
        EXPECT_TRUE(published[0]->lines.contains("+020.5C\r"));
        EXPECT_TRUE(published[0]->lines.contains("-003.5C\r"));
        EXPECT_TRUE(sensors[1]->IsConnected());
        EXPECT_FLOAT_EQ(sensors[1]->FTemperature, 7.5f);
        // Every line of the split sensor must be the whole text, never a fragment.
        for (const QByteArray &line : published[1]->lines)
            EXPECT_EQ(line, "+007.5C\r");
        EXPECT_FALSE(sensors[4]->FPort->isOpen());
        EXPECT_FALSE(sensors[4]->IsConnected());
    }

    // Bytes the engine writes reach the device.
    {
        EngineLocker lock;
        // The echo file is polled until it holds exactly "PING\r", so an extra or missing byte
        // fails the test.
        sensors[0]->WriteToPort("PING\r");
    }
    EXPECT_TRUE(waitUntil([&] {
        QFile f(echo);
        return f.open(QIODevice::ReadOnly) && f.readAll() == "PING\r";
    }));

    // The tick runs; the sensor that fell silent is not connected after 20 ticks.
    ASSERT_TRUE(waitUntil([&] { return platform->TickCount() >= 25; }, 10000));
    {
        EngineLocker lock;
        EXPECT_FLOAT_EQ(sensors[3]->FTemperature, 1.5f);
        EXPECT_GE(sensors[3]->FTicksSinceData, 20);
        EXPECT_FALSE(sensors[3]->IsConnected());
        EXPECT_TRUE(sensors[0]->IsConnected());
        EXPECT_LT(sensors[0]->FTicksSinceData, 15); // still talking, on a busy machine too
        // The garbage sensor never delivers a line, yet its receive buffer stays within
        // MaxRxBuffer.
        EXPECT_LE(sensors[2]->FRxBuffer.size(), TVQ::MaxRxBuffer);
    }

    // The engine stops cleanly: ports released, no sensor left.
    platform.reset();
    EXPECT_TRUE(SensorList.empty());
    EXPECT_EQ(steady.process().state(), QProcess::Running);
}

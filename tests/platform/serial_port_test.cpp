#include "platform/exceptions.h"
#include "platform/serial_port.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace
{

// An open port and everything it has handed over.
struct Receiver {
    explicit Receiver(quint16 com)
    {
        port.setComNumber(com);
        QObject::connect(&port, &SerialPort::dataReceived, [this] {
            const QByteArray bytes = port.readAll();
            const qint64 dropped = port.takeDroppedBytes();
            std::lock_guard lock(mutex);
            received += bytes;
            if (dropped > 0)
                overflows.push_back(dropped);
        });
        QObject::connect(&port, &SerialPort::closedByPeer, [this] { closed = true; });
        port.open();
    }
    QByteArray take()
    {
        std::lock_guard lock(mutex);
        return received;
    }
    std::vector<qint64> takeOverflows()
    {
        std::lock_guard lock(mutex);
        return overflows;
    }

    SerialPort port;
    std::mutex mutex;
    QByteArray received;
    std::vector<qint64> overflows;
    std::atomic<bool> closed{false};
};

class SerialPortTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ensureCoreApplication();
    }
};

QByteArray lineFor(int port, int n)
{
    return "+" + QByteArray::number(port) + "." + QByteArray::number(n) + "C\r";
}

// The comN links steer which device root's service reads: a folder of them that others may
// write to is not used, until it is closed to them again.
TEST_F(SerialPortTest, LinksInAFolderOthersMayWriteAreNotUsed)
{
    const PtySensor pty(sandbox->dosDevices(), 7);
    const QByteArray dir = QFile::encodeName(sandbox->dosDevices());
    ASSERT_EQ(::chmod(dir.constData(), 0777), 0);
    SerialPort port;
    port.setComNumber(7);
    QString error;
    try {
        port.open();
    } catch (const Exception &e) {
        error = e.message();
    }
    EXPECT_EQ(error, "Can't open device COM7");
    EXPECT_FALSE(port.isOpen());

    ASSERT_EQ(::chmod(dir.constData(), 0755), 0);
    EXPECT_NO_THROW(port.open());
    EXPECT_TRUE(port.isOpen());
}

// Enough busy ports that the thread gathers its rounds: every byte still arrives, in order, also
// for a port owned by another thread, a burst larger than one read's share, and a port hung up
// meanwhile; once the load is gone a single line still gets through.
TEST_F(SerialPortTest, ManyBusyPortsLoseNothing)
{
    constexpr int Ports = 48;
    constexpr int Lines = 60;
    std::vector<std::unique_ptr<PtySensor>> ptys;
    for (int i = 1; i <= Ports + 1; ++i)
        ptys.push_back(std::make_unique<PtySensor>(sandbox->dosDevices(), i));
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 1; i <= Ports; ++i)
        receivers.push_back(std::make_unique<Receiver>(quint16(i)));
    const int hungUp = Ports - 1;

    // The last port lives in a thread of its own.
    std::atomic<bool> stopOther{false};
    std::atomic<Receiver *> other{nullptr};
    std::unique_ptr<QThread> otherThread(QThread::create([&] {
        Receiver receiver(quint16(Ports + 1));
        other = &receiver;
        while (!stopOther) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        other = nullptr;
    }));
    otherThread->start();
    ASSERT_TRUE(waitUntil([&] { return other.load() != nullptr; }));

    const QByteArray burst(200 * 1024, 'x');
    std::thread writer([&] {
        for (int n = 0; n < Lines; ++n) {
            for (int i = 0; i < Ports + 1; ++i) {
                if (i != hungUp || n < Lines / 2)
                    ptys[i]->write(lineFor(i, n));
            }
            if (n == Lines / 2)
                ptys[hungUp]->unplug();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Last, so that nothing later would wake the port's thread for what one visit left unread.
        ptys[0]->write(burst);
    });

    auto expected = [&](int i) {
        QByteArray all;
        for (int n = 0; n < Lines; ++n) {
            if (i != hungUp || n < Lines / 2)
                all += lineFor(i, n);
        }
        return i == 0 ? all + burst : all;
    };
    auto receiverOf = [&](int i) { return i < Ports ? receivers[i].get() : other.load(); };
    const bool complete = waitUntil(
        [&] {
            for (int i = 0; i < Ports + 1; ++i) {
                if (i != hungUp && receiverOf(i)->take().size() < expected(i).size())
                    return false;
            }
            return true;
        },
        20000);
    writer.join();
    EXPECT_TRUE(complete);
    for (int i = 0; i < Ports + 1; ++i) {
        if (i != hungUp) {
            EXPECT_EQ(receiverOf(i)->take(), expected(i)) << "port " << i + 1;
        }
    }
    // A hang-up may discard what the terminal still held.
    EXPECT_TRUE(expected(hungUp).startsWith(receivers[hungUp]->take()));
    EXPECT_TRUE(waitUntil([&] { return receivers[hungUp]->closed.load(); }));
    EXPECT_FALSE(receivers[hungUp]->port.isOpen());
    EXPECT_TRUE(receivers[1]->port.isOpen());

    // Quiet again: one line on its own is handed over.
    spin(250);
    const qsizetype before = receivers[2]->take().size();
    ptys[2]->write("+1.0C\r");
    EXPECT_TRUE(waitUntil([&] { return receivers[2]->take().size() == before + 6; }));

    stopOther = true;
    otherThread->wait();
}

// While the port's thread serves no events, more than the input buffer arrives: the newest bytes
// are kept in order and the overflow is reported once, with the number of bytes it dropped;
// ordinary traffic reports nothing.
TEST_F(SerialPortTest, OverflowKeepsTheNewestBytesAndIsReportedOnce)
{
    PtySensor pty(sandbox->dosDevices(), 1);
    Receiver receiver(1);
    for (std::size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QByteArray flood(SerialPort::InputBufferSize + qsizetype(round + 1) * 256 * 1024, '\0');
        for (qsizetype i = 0; i < flood.size(); ++i)
            flood[i] = char('a' + (i + qsizetype(round)) % 26);
        flood += "END\r";
        const qsizetype before = receiver.take().size();
        std::thread writer([&] { pty.write(flood); });
        writer.join(); // this thread, the port's, served nothing meanwhile
        ASSERT_TRUE(waitUntil([&] { return receiver.take().endsWith("END\r"); }, 20000));
        ASSERT_TRUE(waitUntil([&] { return receiver.takeOverflows().size() == round + 1; }));
        const QByteArray got = receiver.take().mid(before);
        EXPECT_EQ(receiver.takeOverflows().back(), flood.size() - got.size());
        EXPECT_GE(got.size(), SerialPort::InputBufferSize);
        EXPECT_TRUE(flood.endsWith(got));

        pty.write("+1.0C\r");
        ASSERT_TRUE(waitUntil([&] { return receiver.take().endsWith("+1.0C\r"); }));
    }
    spin(100);
    EXPECT_EQ(receiver.takeOverflows().size(), 2u);
}

// Ports whose thread serves no events are read by the reader thread, which then waits on them.
// Closed so and opened again at once, over and over: every open succeeds, for close() has waited
// until the reader let go of the device and its lock.
TEST_F(SerialPortTest, PortClosedWhileTheReaderServesItOpensAgainAtOnce)
{
    constexpr int Ports = 8;
    constexpr int Rounds = 40;
    std::vector<std::unique_ptr<PtySensor>> ptys;
    std::vector<std::unique_ptr<SerialPort>> ports;
    for (int i = 1; i <= Ports; ++i) {
        ptys.push_back(std::make_unique<PtySensor>(sandbox->dosDevices(), i));
        ports.push_back(std::make_unique<SerialPort>());
        ports.back()->setComNumber(quint16(i));
        ports.back()->open();
    }

    int failures = 0;
    QString failure;
    for (int round = 0; round < Rounds; ++round) {
        for (auto &pty : ptys)
            pty->write("x");
        // Serving no events here, so only the reader thread takes the bytes into the buffer.
        QElapsedTimer waited;
        waited.start();
        for (auto &port : ports) {
            QByteArray taken;
            while (taken.isEmpty() && waited.elapsed() < 10000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                taken = port->readAll();
            }
            ASSERT_EQ(taken, "x") << "round " << round;
        }
        for (auto &port : ports) {
            port->close();
            try {
                port->open();
            } catch (const Exception &e) {
                ++failures;
                failure = e.message();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                port->open();
            }
        }
    }
    EXPECT_EQ(failures, 0) << failure.toStdString();
}

} // namespace

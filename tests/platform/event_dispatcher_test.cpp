#include "platform/event_dispatcher.h"
#include "tests/support/qt_app.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace
{

class EventDispatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        // The test processes' main thread runs on the service thread's dispatcher.
        ASSERT_NE(qobject_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance()),
                  nullptr);
    }
};

// Both ends of a connected local socket pair.
struct SocketPair {
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void send(const char *text) const { ASSERT_GT(::write(fds[1], text, strlen(text)), 0); }
    int fds[2] = {-1, -1};
};

TEST_F(EventDispatcherTest, TimersFireOnTimeInOrderAndNeverEarly)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<QString, qint64>> fired;
    QTimer::singleShot(60, Qt::PreciseTimer, [&] { fired.emplace_back("60", clock.elapsed()); });
    QTimer::singleShot(20, Qt::PreciseTimer, [&] { fired.emplace_back("20", clock.elapsed()); });
    QTimer::singleShot(40, Qt::CoarseTimer, [&] { fired.emplace_back("40", clock.elapsed()); });
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        if (++ticks == 5)
            repeating.stop();
    });
    repeating.start(10);
    EXPECT_GT(repeating.remainingTime(), 0);
    EXPECT_LE(repeating.remainingTime(), 10);
    ASSERT_TRUE(waitUntil([&] { return fired.size() == 3; }));
    EXPECT_EQ(fired[0].first, "20");
    EXPECT_EQ(fired[1].first, "40");
    EXPECT_EQ(fired[2].first, "60");
    for (const auto &[name, at] : fired)
        EXPECT_GE(at, name.toInt()) << name.toStdString();
    spin(100);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(repeating.remainingTime(), -1);

    // A zero timer fires at every pass of the loop, also while the loop would otherwise wait.
    QTimer zero;
    int passes = 0;
    QObject::connect(&zero, &QTimer::timeout, [&] { ++passes; });
    zero.start(0);
    EXPECT_TRUE(waitUntil([&] { return passes >= 100; }));
}

// A handler that spins a loop of its own: its timer does not fire again inside it, other timers
// and notifiers do.
TEST_F(EventDispatcherTest, NestedLoopsDoNotReenterATimer)
{
    QTimer outer;
    int outerFired = 0;
    int innerTicks = 0;
    QTimer inner;
    QObject::connect(&inner, &QTimer::timeout, [&] { ++innerTicks; });
    QObject::connect(&outer, &QTimer::timeout, [&] {
        if (++outerFired > 1)
            return;
        inner.start(5);
        QEventLoop loop;
        QTimer::singleShot(150, &loop, &QEventLoop::quit);
        loop.exec();
        inner.stop();
    });
    outer.start(10);
    spin(250);
    outer.stop();
    EXPECT_GE(innerTicks, 5);
    // Once after the nested loop ended, not during it.
    EXPECT_GE(outerFired, 2);
    EXPECT_LE(outerFired, 12);
}

TEST_F(EventDispatcherTest, SocketNotifiersFollowTheDescriptor)
{
    SocketPair pair;
    QSocketNotifier reader(pair.fds[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fds[0], QSocketNotifier::Write);
    QByteArray got;
    int reads = 0;
    int writes = 0;
    QObject::connect(&reader, &QSocketNotifier::activated, [&] {
        ++reads;
        char buffer[64];
        const ssize_t n = ::read(pair.fds[0], buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
    });
    QObject::connect(&writer, &QSocketNotifier::activated, [&] {
        ++writes;
        writer.setEnabled(false); // writable all the time: once is enough
    });
    EXPECT_TRUE(waitUntil([&] { return writes == 1; }));
    spin(50);
    EXPECT_EQ(reads, 0);

    pair.send("abc");
    EXPECT_TRUE(waitUntil([&] { return got == "abc"; }));
    const int readsAfterData = reads;
    spin(50);
    EXPECT_EQ(reads, readsAfterData); // drained: quiet again

    // Disabled, then enabled again with data waiting.
    reader.setEnabled(false);
    pair.send("de");
    spin(50);
    EXPECT_EQ(got, "abc");
    reader.setEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return got == "abcde"; }));

    // The other end goes: the read notifier hears of it.
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    const int before = reads;
    EXPECT_TRUE(waitUntil([&] { return reads > before; }));
    reader.setEnabled(false);
}

// Two descriptors ready in the same round; the first handler frees the second notifier, which
// must not be activated (a freed object would be).
TEST_F(EventDispatcherTest, ANotifierFreedByAnotherHandlerIsNotActivated)
{
    SocketPair a;
    SocketPair b;
    auto first = std::make_unique<QSocketNotifier>(a.fds[0], QSocketNotifier::Read);
    auto second = std::make_unique<QSocketNotifier>(b.fds[0], QSocketNotifier::Read);
    int activations = 0;
    auto handler = [&] {
        ++activations;
        first.reset();
        second.reset();
    };
    QObject::connect(first.get(), &QSocketNotifier::activated, handler);
    QObject::connect(second.get(), &QSocketNotifier::activated, handler);
    a.send("x");
    b.send("y");
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // both ready before the loop looks
    EXPECT_TRUE(waitUntil([&] { return activations > 0; }));
    spin(50);
    EXPECT_EQ(activations, 1);
}

// Events posted from other threads wake a waiting loop at once; exit() from another thread ends it.
TEST_F(EventDispatcherTest, OtherThreadsWakeAndEndTheLoop)
{
    QObject receiver;
    int calls = 0;
    QEventLoop loop;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i)
            QMetaObject::invokeMethod(&receiver, [&] { ++calls; }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(&receiver, [&] { loop.exit(7); }, Qt::QueuedConnection);
    });
    EXPECT_EQ(loop.exec(), 7);
    poster.join();
    EXPECT_EQ(calls, 1000);

    // A thread of its own on this dispatcher: it runs what is sent to it and ends on quit().
    QThread thread;
    thread.setEventDispatcher(new EpollEventDispatcher);
    thread.start();
    QObject inThread;
    inThread.moveToThread(&thread);
    std::atomic<int> ran{0};
    QMetaObject::invokeMethod(&inThread, [&] { ++ran; }, Qt::QueuedConnection);
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 1; }));
    thread.quit();
    EXPECT_TRUE(thread.wait(5000));
}

} // namespace

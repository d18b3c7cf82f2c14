#include "engine/peer_worker.h"
#include "support/logger.h"
#include "tests/support/log_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace vq;

namespace
{

// Jobs record their number; a gate holds the first one until the test opens it.
struct Recorder {
    std::mutex mutex;
    std::vector<int> done;
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};

    PeerWorker::Job job(int n, bool gated = false)
    {
        return [this, n, gated](const CancelFlag &cancelled) {
            started = true;
            while (gated && !open && !cancelled)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            done.push_back(cancelled ? -n : n);
        };
    }
    std::vector<int> finished()
    {
        std::lock_guard lock(mutex);
        return done;
    }
};

} // namespace

// Behind a job that hangs, MaxPending more wait and run in order; one more is dropped and logged.
TEST(PeerWorker, BoundedQueueInOrderDropsAreLogged)
{
    test::Sandbox sandbox;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(sandbox.path()); // the logger writes to the current directory
    StartLogger();
    Recorder recorder;
    {
        PeerWorker worker(PeerWorker::Kind::Request);
        EXPECT_TRUE(worker.post(recorder.job(0, true)));
        EXPECT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));
        for (int n = 1; n <= PeerWorker::MaxPending; ++n)
            EXPECT_TRUE(worker.post(recorder.job(n))) << n;
        EXPECT_FALSE(
            worker.post(recorder.job(-1), QStringLiteral("Hall"), QStringLiteral("HTTP GET")));
        EXPECT_FALSE(waitForPeerWork(PeerWorker::Kind::Request, 100));
        EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 100)); // another kind
        recorder.open = true;
    } // released: what is queued still runs
    EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Request, 10000));
    StopLogger();
    QDir::setCurrent(cwd);

    std::vector<int> expected;
    for (int n = 0; n <= PeerWorker::MaxPending; ++n)
        expected.push_back(n);
    EXPECT_EQ(recorder.finished(), expected);
    EXPECT_EQ(test::allLogTexts(sandbox.path()),
              QStringList{QStringLiteral("[Hall] ! HTTP GET dropped - 100 waiting")});
}

// The stop cuts the running job short and drops the queued ones; a worker used again after it
// starts afresh.
TEST(PeerWorker, CancelCutsShortAndDropsTheQueue)
{
    Recorder recorder;
    PeerWorker worker(PeerWorker::Kind::Notification);
    ASSERT_TRUE(worker.post(recorder.job(1, true)));
    ASSERT_TRUE(worker.post(recorder.job(2)));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));
    QElapsedTimer timer;
    timer.start();
    cancelPeerWork();
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(recorder.finished(), std::vector<int>{-1});

    ASSERT_TRUE(worker.post(recorder.job(3)));
    EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 10000));
    EXPECT_EQ(recorder.finished(), (std::vector<int>{-1, 3}));
}

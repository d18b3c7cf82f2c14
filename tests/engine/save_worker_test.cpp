#include "engine/save_worker.h"
#include "tests/support/log_files.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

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

// Saves record their number; a gate holds one until the test opens it, whatever the stop says,
// as a system call that waits for a file does. An abandoned save records its number negated.
struct Recorder {
    std::mutex mutex;
    std::vector<int> done;
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};

    SaveWorker::Job job(int n, bool gated = false)
    {
        return [this, n, gated](const WriteAbandoned &abandoned) {
            started = true;
            while (gated && !open)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            done.push_back(abandoned ? -n : n);
        };
    }
    std::vector<int> finished()
    {
        std::lock_guard lock(mutex);
        return done;
    }
};

QString saveName(int n)
{
    return QStringLiteral("Save to file \"%1\"").arg(n);
}

} // namespace

// Behind a save that waits, MaxPending more wait; each one beyond makes the oldest waiting save
// give way, with a line in the log. The rest run in the order queued, also after the release.
TEST(SaveWorker, FullQueueDropsTheOldest)
{
    test::Sandbox sandbox;
    test::ScopedLogger log(sandbox.path());
    Recorder recorder;
    {
        SaveWorker worker;
        worker.post(QStringLiteral("Hall"), saveName(0), recorder.job(0, true));
        ASSERT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));
        for (int n = 1; n <= SaveWorker::MaxPending + 2; ++n)
            worker.post(QStringLiteral("Hall"), saveName(n), recorder.job(n));
        EXPECT_FALSE(waitForSaveWork(100));
        recorder.open = true;
    } // released: what is queued still runs
    EXPECT_TRUE(waitForSaveWork(10000));

    std::vector<int> expected{0};
    for (int n = 3; n <= SaveWorker::MaxPending + 2; ++n)
        expected.push_back(n);
    EXPECT_EQ(recorder.finished(), expected);
    EXPECT_EQ(log.texts(), (QStringList{"[Hall] ! Save to file \"1\" dropped - 100 waiting",
                                        "[Hall] ! Save to file \"2\" dropped - 100 waiting"}));
}

// The stop waits a bounded while, then drops what waits and abandons the save in progress: that
// save learns it when its call returns. Later saves of the worker are dropped.
TEST(SaveWorker, StopAbandonsASaveThatWaits)
{
    test::Sandbox sandbox;
    test::ScopedLogger log(sandbox.path());
    Recorder recorder;
    SaveWorker worker;
    worker.post(QStringLiteral("Hall"), saveName(1), recorder.job(1, true));
    worker.post(QStringLiteral("Hall"), saveName(2), recorder.job(2));
    worker.post(QStringLiteral("Hall"), saveName(3), recorder.job(3));
    ASSERT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));

    QElapsedTimer timer;
    timer.start();
    stopSaveWork(200);
    EXPECT_LT(timer.elapsed(), 5000);
    worker.post(QStringLiteral("Hall"), saveName(4), recorder.job(4));
    recorder.open = true;
    ASSERT_TRUE(waitForSaveWork(10000));
    EXPECT_EQ(recorder.finished(), std::vector<int>{-1});
    EXPECT_EQ(log.texts(), (QStringList{"[Hall] ! Save to file \"1\" abandoned - the engine stops",
                                        "[Hall] ! 2 saves to file dropped - the engine stops",
                                        "[Hall] ! Save to file \"4\" dropped - the engine stops"}));
}

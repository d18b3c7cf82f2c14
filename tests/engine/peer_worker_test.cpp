#include "engine/peer_worker.h"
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

// Behind a job that hangs, MaxPending more wait and run in order; each one more makes the oldest
// waiting job go, with a line in the log, and is itself kept.
TEST(PeerWorker, FullQueueDropsTheOldest)
{
    test::Sandbox sandbox;
    test::ScopedLogger log(sandbox.path());
    Recorder recorder;
    {
        PeerWorker worker(PeerWorker::Kind::Request);
        EXPECT_TRUE(worker.post(recorder.job(0, true)));
        EXPECT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));
        for (int n = 1; n <= PeerWorker::MaxPending + 2; ++n)
            EXPECT_TRUE(
                worker.post(recorder.job(n), QStringLiteral("Hall"), QStringLiteral("HTTP GET")))
                << n;
        EXPECT_FALSE(waitForPeerWork(PeerWorker::Kind::Request, 100));
        EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 100)); // another kind
        recorder.open = true;
    } // released: what is queued still runs
    EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Request, 10000));

    std::vector<int> expected{0};
    for (int n = 3; n <= PeerWorker::MaxPending + 2; ++n)
        expected.push_back(n);
    EXPECT_EQ(recorder.finished(), expected);
    const QString dropped = QStringLiteral("[Hall] ! HTTP GET dropped - oldest of 100 waiting");
    EXPECT_EQ(log.texts(), QStringList({dropped, dropped}));
}

// Urgent jobs overtake the normal ones waiting, in their own order; a full queue gives up a
// normal job before an urgent one, and an urgent one only when no normal one waits.
TEST(PeerWorker, UrgentJobsGoFirst)
{
    test::Sandbox sandbox;
    test::ScopedLogger log(sandbox.path());
    struct Post {
        int n;
        bool urgent;
    };
    struct Case {
        int capacity;
        std::vector<Post> posts;
        std::vector<int> run; // after the gated job 0
        QStringList dropped;  // the actions of the dropped jobs
    };
    const Case cases[] = {
        {10, {{1, false}, {2, false}, {3, true}, {4, true}, {5, false}}, {3, 4, 1, 2, 5}, {}},
        {3,
         {{1, true},
          {2, false},
          {3, false},
          {4, false},
          {5, true},
          {6, false},
          {7, true},
          {8, true}},
         {5, 7, 8},
         {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("6"),
          QStringLiteral("1")}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.capacity);
        Recorder recorder;
        {
            PeerWorker worker(PeerWorker::Kind::Notification, tc.capacity);
            ASSERT_TRUE(worker.post(recorder.job(0, true)));
            ASSERT_TRUE(test::waitUntil([&] { return recorder.started.load(); }));
            for (const Post &p : tc.posts)
                worker.post(recorder.job(p.n), QStringLiteral("Hot"), QString::number(p.n),
                            p.urgent ? PeerWorker::Priority::Urgent : PeerWorker::Priority::Normal);
            recorder.open = true;
        }
        ASSERT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 10000));
        std::vector<int> expected{0};
        expected.insert(expected.end(), tc.run.begin(), tc.run.end());
        EXPECT_EQ(recorder.finished(), expected);
        QStringList lines;
        for (const QString &action : tc.dropped)
            lines.append(QStringLiteral("[Hot] ! %1 dropped - oldest of %2 waiting")
                             .arg(action)
                             .arg(tc.capacity));
        EXPECT_EQ(log.texts(), lines);
        cancelPeerWork(); // the next case's log starts empty
    }
}

// A stop, and a drain that runs out, say per worker how many waiting jobs of which action they
// discarded. The drain leaves the running job and other kinds of work alone.
TEST(PeerWorker, DiscardedJobsAreCounted)
{
    test::Sandbox sandbox;
    test::ScopedLogger log(sandbox.path());
    Recorder mails;
    Recorder requests;
    PeerWorker notifier(PeerWorker::Kind::Notification);
    PeerWorker poster(PeerWorker::Kind::Request);
    ASSERT_TRUE(notifier.post(mails.job(1, true), QStringLiteral("Hot"), QStringLiteral("EMAIL")));
    ASSERT_TRUE(
        poster.post(requests.job(1, true), QStringLiteral("Hall"), QStringLiteral("HTTP GET")));
    ASSERT_TRUE(test::waitUntil([&] { return mails.started && requests.started; }));
    notifier.post(mails.job(2), QStringLiteral("Hot"), QStringLiteral("EMAIL"));
    notifier.post(mails.job(3), QStringLiteral("Hot"), QStringLiteral("NET SEND"));
    notifier.post(mails.job(4), QStringLiteral("Hot"), QStringLiteral("EMAIL"),
                  PeerWorker::Priority::Urgent);
    poster.post(requests.job(2), QStringLiteral("Hall"), QStringLiteral("HTTP GET"));

    EXPECT_FALSE(drainPeerWork(PeerWorker::Kind::Notification, 200));
    EXPECT_EQ(log.texts(), QStringList{QStringLiteral(
                               "[Hot] ! waiting actions discarded: 2 EMAIL, 1 NET SEND")});
    mails.open = true;
    EXPECT_TRUE(drainPeerWork(PeerWorker::Kind::Notification, 10000));
    EXPECT_EQ(mails.finished(), std::vector<int>{1});

    cancelPeerWork();
    EXPECT_EQ(requests.finished(), std::vector<int>{-1});
    EXPECT_EQ(log.texts().mid(1),
              QStringList{QStringLiteral("[Hall] ! waiting actions discarded: 1 HTTP GET")});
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

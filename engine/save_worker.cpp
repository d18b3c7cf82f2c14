/*
 * Runs each saver's file jobs on a detached thread of its own, one at a time in queue order. The
 * worker's State is held by shared pointer both by the handle and by the thread's lambda, so
 * whichever lets go last frees it. post queues a save and starts the thread on the first one,
 * while the thread records the caption and text of the running save so the stop can name it. A
 * list of weak pointers lets waitForSaveWork and stopSaveWork reach every started worker without
 * keeping any alive. The stop waits first, then empties queues and flags a running save as
 * abandoned.
 */
#include "engine/save_worker.h"

#include "platform/thread_name.h"
#include "support/logger.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vq
{

// Shared by the owner's handle, the detached thread and the list the stop walks; whoever lets go
// last frees it, so a thread that outlives the engine never uses freed memory.
struct SaveWorker::State {
    struct Save {
        QString caption;
        QString what;
        Job job;
    };

    // A finished thread counts as idle even if saves were posted after it ended, so a wait never
    // hangs on it.
    bool idle() const { return finished || (queue.empty() && !running); }
    void run();

    std::mutex mutex;
    std::condition_variable wake;    // a save, the release, the stop
    std::condition_variable settled; // the worker has gone idle
    std::deque<Save> queue;
    bool threadStarted = false;
    bool running = false;
    QString runningCaption;
    QString runningWhat;
    bool released = false;
    bool stopped = false;
    bool finished = false;
    // Read by every job through its reference; only stopSaveWork sets it, and only while a save
    // runs.
    WriteAbandoned abandoned{false};
};

void SaveWorker::State::run()
{
    setCurrentThreadName(QStringLiteral("Save worker"));
    std::unique_lock lock(mutex);
    for (;;) {
        // A released worker with saves still queued keeps running them; only an empty queue or the
        // stop ends the loop.
        wake.wait(lock, [this] { return !queue.empty() || released || stopped; });
        if (stopped || queue.empty())
            break;
        Save save = std::move(queue.front());
        queue.pop_front();
        running = true;
        // Copied under the mutex so stopSaveWork can log the abandoned save without touching the
        // job.
        runningCaption = save.caption;
        runningWhat = save.what;
        // The save runs without the mutex, so post and the waits never block behind a write that
        // hangs.
        lock.unlock();
        try {
            save.job(abandoned);
        } catch (...) {
            // A save reports its own failures; none may end the worker.
        }
        save = {}; // what it holds goes now, not with the next save
        lock.lock();
        running = false;
        settled.notify_all();
    }
    queue.clear();
    finished = true;
    settled.notify_all();
}

namespace
{

void logSave(const QString &caption, const QString &text)
{
    WriteLog(u'[' + caption + QStringLiteral("] ! ") + text);
}

// Every worker whose thread has started, for the stop and the waits.
struct Started {
    std::mutex mutex;
    // Weak, so the list keeps no worker alive; liveStates skips freed ones and the next addStarted
    // prunes them.
    std::vector<std::weak_ptr<SaveWorker::State>> states;
};

Started &started()
{
    static Started value;
    return value;
}

void addStarted(const std::shared_ptr<SaveWorker::State> &state)
{
    Started &all = started();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.states, [](const auto &s) { return s.expired(); });
    all.states.push_back(state);
}

std::vector<std::shared_ptr<SaveWorker::State>> liveStates()
{
    Started &all = started();
    std::vector<std::shared_ptr<SaveWorker::State>> live;
    std::lock_guard lock(all.mutex);
    for (const auto &s : all.states) {
        if (auto state = s.lock())
            live.push_back(std::move(state));
    }
    return live;
}

} // namespace

SaveWorker::SaveWorker() : m_state(std::make_shared<State>()) {}

SaveWorker::~SaveWorker()
{
    std::lock_guard lock(m_state->mutex);
    m_state->released = true;
    m_state->wake.notify_all();
}

void SaveWorker::post(const QString &caption, const QString &what, Job job)
{
    State &s = *m_state;
    State::Save dropped;
    QString reason;
    bool threadStarted = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) {
            dropped = {caption, what, {}};
            reason = QStringLiteral("the engine stops");
        } else {
            // With 100 queued, the front (oldest) save is moved out and the new one pushed,
            // leaving 100.
            if (qsizetype(s.queue.size()) >= MaxPending) {
                dropped = std::move(s.queue.front());
                s.queue.pop_front();
                reason = QStringLiteral("%1 waiting").arg(MaxPending);
            }
            s.queue.push_back({caption, what, std::move(job)});
            s.wake.notify_one();
            // On a failed start the save just queued is taken back and threadStarted stays false,
            // so the next post tries again.
            if (!s.threadStarted) {
                try {
                    std::thread([state = m_state] { state->run(); }).detach();
                    s.threadStarted = threadStarted = true;
                } catch (const std::system_error &) {
                    dropped = std::move(s.queue.back());
                    s.queue.pop_back();
                    reason = QStringLiteral("no thread to run it");
                }
            }
        }
    }
    // Registered outside the worker's mutex, which is never held together with the list's.
    if (threadStarted)
        addStarted(m_state);
    if (!reason.isEmpty())
        logSave(dropped.caption, dropped.what + QStringLiteral(" dropped - ") + reason);
}

void stopSaveWork(int timeoutMs)
{
    // The result is ignored: the stop goes on whether or not the saves settled.
    waitForSaveWork(timeoutMs);
    for (const auto &s : liveStates()) {
        qsizetype dropped = 0;
        QString caption;
        QString abandoned;
        {
            std::lock_guard lock(s->mutex);
            // A second stop skips workers already stopped, so nothing is logged twice.
            if (s->stopped)
                continue;
            s->stopped = true;
            dropped = qsizetype(s->queue.size());
            if (dropped)
                caption = s->queue.front().caption;
            s->queue.clear();
            // The running save's caption replaces the first queued one's, and both log lines use
            // it.
            if (s->running) {
                s->abandoned = true;
                caption = s->runningCaption;
                abandoned = s->runningWhat;
            }
            s->wake.notify_all();
        }
        if (!abandoned.isEmpty())
            logSave(caption, abandoned + QStringLiteral(" abandoned - the engine stops"));
        if (dropped)
            logSave(caption,
                    QStringLiteral("%1 saves to file dropped - the engine stops").arg(dropped));
    }
}

bool waitForSaveWork(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool settled = true;
    for (const auto &s : liveStates()) {
        std::unique_lock lock(s->mutex);
        // The wait comes before the && so every worker is still waited on after one times out; all
        // share one deadline.
        settled = s->settled.wait_until(lock, deadline, [&] { return s->idle(); }) && settled;
    }
    return settled;
}

} // namespace vq

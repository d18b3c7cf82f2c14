#include "engine/peer_worker.h"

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

// Shared by the owner's handle and the registry; the thread uses it until the registry has
// joined it, so it never outlives its state.
struct PeerWorker::State {
    explicit State(Kind k) : kind(k) {}

    bool idle() const { return finished || (queue.empty() && !running); }
    void run();

    const Kind kind;
    std::mutex mutex;
    std::condition_variable wake;    // a job, the release, the cancel
    std::condition_variable settled; // the worker has gone idle
    std::deque<Job> queue;
    bool running = false;
    bool released = false;
    bool finished = false; // the thread is done: joining it does not wait
    CancelFlag cancelled{false};
    std::thread thread;
};

void PeerWorker::State::run()
{
    setCurrentThreadName(QStringLiteral("Peer worker"));
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !queue.empty() || released || cancelled; });
        if (cancelled || queue.empty())
            break;
        Job job = std::move(queue.front());
        queue.pop_front();
        running = true;
        lock.unlock();
        try {
            job(cancelled);
        } catch (...) {
            // A job reports its own failures; none may end the worker.
        }
        job = nullptr; // what it holds goes now, not with the next job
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

// Every worker whose thread has started, until the thread has been joined.
class Registry
{
public:
    ~Registry() { cancelAll(); }

    void add(std::shared_ptr<PeerWorker::State> state)
    {
        std::lock_guard lock(m_mutex);
        // Threads of released workers that have run dry are joined here, at no cost.
        std::erase_if(m_states, [](const std::shared_ptr<PeerWorker::State> &s) {
            {
                std::lock_guard stateLock(s->mutex);
                if (!s->finished)
                    return false;
            }
            s->thread.join();
            return true;
        });
        m_states.push_back(std::move(state));
    }

    std::vector<std::shared_ptr<PeerWorker::State>> states()
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

    void cancelAll()
    {
        std::vector<std::shared_ptr<PeerWorker::State>> states;
        {
            std::lock_guard lock(m_mutex);
            states.swap(m_states);
        }
        for (const auto &s : states) {
            std::lock_guard lock(s->mutex);
            s->cancelled = true;
            s->queue.clear();
            s->wake.notify_all();
        }
        for (const auto &s : states)
            s->thread.join();
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<PeerWorker::State>> m_states;
};

Registry &registry()
{
    static Registry value;
    return value;
}

} // namespace

PeerWorker::PeerWorker(Kind kind) : m_kind(kind) {}

PeerWorker::~PeerWorker()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->released = true;
    m_state->wake.notify_all();
}

bool PeerWorker::post(Job job)
{
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            if (m_state->queue.size() >= MaxPending)
                return false;
            m_state->queue.push_back(std::move(job));
            m_state->wake.notify_one();
            return true;
        }
    }
    // The first job, or the first after the engine cancelled this worker: a new thread.
    auto state = std::make_shared<State>(m_kind);
    state->queue.push_back(std::move(job));
    try {
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error &) {
        return false;
    }
    registry().add(state);
    m_state = std::move(state);
    return true;
}

bool PeerWorker::post(Job job, const QString &caption, const QString &action)
{
    if (post(std::move(job)))
        return true;
    WriteLog(u'[' + caption + QStringLiteral("] ! ") + action +
             QStringLiteral(" dropped - %1 waiting").arg(MaxPending));
    return false;
}

void cancelPeerWork()
{
    registry().cancelAll();
}

bool waitForPeerWork(PeerWorker::Kind kind, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto &s : registry().states()) {
        if (s->kind != kind)
            continue;
        std::unique_lock lock(s->mutex);
        if (!s->settled.wait_until(lock, deadline, [&] { return s->idle(); }))
            return false;
    }
    return true;
}

} // namespace vq

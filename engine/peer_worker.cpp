#include "engine/peer_worker.h"

#include "platform/thread_name.h"
#include "support/logger.h"

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vq
{

namespace
{

struct Pending {
    PeerWorker::Job job;
    QString action;
    bool urgent = false;
};

} // namespace

// Shared by the owner's handle and the registry; the thread uses it until the registry has
// joined it, so it never outlives its state.
struct PeerWorker::State {
    explicit State(Kind k) : kind(k) {}

    bool idle() const { return finished || (queue.empty() && !running); }
    void run();
    // Queues the job; the oldest waiting one makes room when capacity are waiting. Returns the
    // action of the job dropped, if any. Under mutex.
    std::optional<QString> enqueue(Pending pending, int capacity);
    // Empties the queue; the log line that says what went, or nothing when nothing waited.
    // Under mutex; the jobs go with the returned deque, outside it.
    std::pair<std::deque<Pending>, QString> takeWaiting();

    const Kind kind;
    std::mutex mutex;
    std::condition_variable wake;    // a job, the release, the cancel
    std::condition_variable settled; // the worker has gone idle
    std::deque<Pending> queue;       // the urgent jobs first
    QString caption;                 // the latest job's, for the log lines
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
        Job job = std::move(queue.front().job);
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

std::optional<QString> PeerWorker::State::enqueue(Pending pending, int capacity)
{
    auto firstNormal =
        std::find_if(queue.begin(), queue.end(), [](const Pending &p) { return !p.urgent; });
    std::optional<QString> dropped;
    if (std::ssize(queue) >= capacity) {
        auto victim = firstNormal != queue.end() ? firstNormal : queue.begin();
        dropped = victim->action;
        queue.erase(victim);
        firstNormal =
            std::find_if(queue.begin(), queue.end(), [](const Pending &p) { return !p.urgent; });
    }
    if (pending.urgent)
        queue.insert(firstNormal, std::move(pending));
    else
        queue.push_back(std::move(pending));
    return dropped;
}

std::pair<std::deque<Pending>, QString> PeerWorker::State::takeWaiting()
{
    std::deque<Pending> taken;
    taken.swap(queue);
    if (taken.empty())
        return {std::move(taken), QString()};
    // How many of each action, in the order they first wait.
    std::vector<std::pair<QString, int>> counts;
    for (const Pending &p : taken) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&p](const auto &c) { return c.first == p.action; });
        if (it == counts.end())
            counts.emplace_back(p.action, 1);
        else
            ++it->second;
    }
    QStringList parts;
    for (const auto &[action, count] : counts)
        parts.append(QString::number(count) + u' ' + action);
    const QString line = u'[' + caption + QStringLiteral("] ! waiting actions discarded: ") +
                         parts.join(QStringLiteral(", "));
    return {std::move(taken), line};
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
            std::unique_lock lock(s->mutex);
            s->cancelled = true;
            auto [discarded, line] = s->takeWaiting();
            s->wake.notify_all();
            lock.unlock();
            if (!line.isEmpty())
                WriteLog(line);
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

PeerWorker::PeerWorker(Kind kind, int capacity) : m_kind(kind), m_capacity(capacity) {}

PeerWorker::~PeerWorker()
{
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->released = true;
    m_state->wake.notify_all();
}

bool PeerWorker::post(Job job, const QString &caption, const QString &action, Priority priority)
{
    Pending pending{std::move(job), action, priority == Priority::Urgent};
    if (m_state) {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->cancelled) {
            m_state->caption = caption;
            const std::optional<QString> dropped = m_state->enqueue(std::move(pending), m_capacity);
            m_state->wake.notify_one();
            lock.unlock();
            if (dropped) {
                WriteLog(u'[' + caption + QStringLiteral("] ! ") + *dropped +
                         QStringLiteral(" dropped - oldest of %1 waiting").arg(m_capacity));
            }
            return true;
        }
    }
    // The first job, or the first after the engine cancelled this worker: a new thread.
    auto state = std::make_shared<State>(m_kind);
    state->caption = caption;
    state->queue.push_back(std::move(pending));
    try {
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error &) {
        if (!action.isEmpty())
            WriteLog(u'[' + caption + QStringLiteral("] ! ") + action +
                     QStringLiteral(" dropped - no worker thread"));
        return false;
    }
    registry().add(state);
    m_state = std::move(state);
    return true;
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

bool drainPeerWork(PeerWorker::Kind kind, int timeoutMs)
{
    if (waitForPeerWork(kind, timeoutMs))
        return true;
    for (const auto &s : registry().states()) {
        if (s->kind != kind)
            continue;
        std::unique_lock lock(s->mutex);
        auto [discarded, line] = s->takeWaiting();
        lock.unlock();
        if (!line.isEmpty())
            WriteLog(line);
    }
    return false;
}

} // namespace vq

#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace vq
{

// Set when the engine stops: a job in progress ends as soon as it can.
using CancelFlag = std::atomic<bool>;

// Where the network and process actions of one engine object run (a condition's mails and net
// sends, a poster's requests): on a thread of the worker's own, one job after another, never
// under the engine lock nor in the event thread, so a silent peer delays nothing but the later
// actions of the same object. A job takes everything it needs from the engine when it is
// queued, under the engine lock, and touches no engine object when it runs. The thread starts
// with the first job.
//
// The queue keeps the newest work: when it is full, the oldest waiting job makes room and the
// drop is logged. Urgent jobs (the alarms of an "off" state) run ahead of every other waiting
// job, among themselves in the order queued.
class PeerWorker
{
public:
    enum class Kind {
        Notification, // mails and net sends: the shut-down waits for them a little
        Request,      // everything else
    };
    enum class Priority { Normal, Urgent };
    using Job = std::function<void(const CancelFlag &cancelled)>;

    // Jobs that may wait behind the one in progress, unless the owner says otherwise.
    static constexpr int MaxPending = 100;

    explicit PeerWorker(Kind kind, int capacity = MaxPending);
    // The owner is gone: the queued jobs still run (so a shut-down's alarm goes out), then the
    // thread ends. Only cancelPeerWork() or a drain that runs out cuts them short.
    ~PeerWorker();
    PeerWorker(const PeerWorker &) = delete;
    PeerWorker &operator=(const PeerWorker &) = delete;

    // Queues the job; caption and action name it in the log lines. When the queue is full its
    // oldest job goes, a normal one before any urgent one, with the line "[caption] ! action
    // dropped - oldest of 100 waiting". False only when no thread can be started: then the new
    // job is dropped ("... dropped - no worker thread"; a job without an action is the
    // caller's to report).
    bool post(Job job, const QString &caption = {}, const QString &action = {},
              Priority priority = Priority::Normal);

    struct State;

private:
    Kind m_kind;
    int m_capacity;
    std::shared_ptr<State> m_state;
};

// The engine stops: every queued job of every worker is discarded, every running one is told
// to end (its cancel flag), and the threads are waited for. A worker that discards waiting jobs
// logs "[caption] ! waiting actions discarded: 2 EMAIL, 1 NET SEND". Not under the engine lock.
void cancelPeerWork();

// Waits until no job of the kind is queued or running; false when some still are after
// timeoutMs.
bool waitForPeerWork(PeerWorker::Kind kind, int timeoutMs);

// waitForPeerWork(), and when it runs out, the jobs of the kind still waiting are discarded
// and logged as cancelPeerWork() does; the running ones go on.
bool drainPeerWork(PeerWorker::Kind kind, int timeoutMs);

} // namespace vq

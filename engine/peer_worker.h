#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace vq
{

// Set when the engine stops: a job in progress ends as soon as it can.
using CancelFlag = std::atomic<bool>;

// Where the network and process actions of one engine object run (a notification item's mails
// or net sends, a poster's requests): on a thread of the worker's own, one job after another in
// the order queued, never under the engine lock nor in the event thread, so a silent peer delays
// nothing but the later actions of the same object. A job takes everything it needs from the
// engine when it is queued, under the engine lock, and touches no engine object when it runs.
// The thread starts with the first job.
class PeerWorker
{
public:
    enum class Kind {
        Notification, // mails and net sends: the shut-down waits for them a little
        Request,      // everything else
    };
    using Job = std::function<void(const CancelFlag &cancelled)>;

    // Jobs that may wait behind the one in progress; more are dropped.
    static constexpr int MaxPending = 100;

    explicit PeerWorker(Kind kind);
    // The owner is gone: the queued jobs still run (so a shut-down's alarm goes out), then the
    // thread ends. Only cancelPeerWork() cuts them short.
    ~PeerWorker();
    PeerWorker(const PeerWorker &) = delete;
    PeerWorker &operator=(const PeerWorker &) = delete;

    // False when MaxPending jobs already wait, or no thread can be started: the job is dropped.
    bool post(Job job);
    // post(), and a dropped job leaves the line "[caption] ! action dropped - 100 waiting".
    bool post(Job job, const QString &caption, const QString &action);

    struct State;

private:
    Kind m_kind;
    std::shared_ptr<State> m_state;
};

// The engine stops: every queued job of every worker is dropped, every running one is told to
// end (its cancel flag), and the threads are waited for. Not under the engine lock.
void cancelPeerWork();

// Waits until no job of the kind is queued or running; false when some still are after
// timeoutMs.
bool waitForPeerWork(PeerWorker::Kind kind, int timeoutMs);

} // namespace vq

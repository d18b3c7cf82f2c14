#pragma once

#include "engine/data_file.h"

#include <QString>
#include <functional>
#include <memory>

namespace vq
{

// Where a saver's file work runs: a thread of the saver's own that takes one save after another
// in the order queued, never under the engine lock nor in the event thread, so a data file whose
// opening or writing waits (a FIFO nobody reads, a hung network mount) delays only the later
// saves of the same saver. A job holds copies of all it needs and touches no engine object.
//
// Such a wait may never end, so the engine's stop does not join these threads: it gives the
// saves a short while, then leaves a save still waiting to its thread, which owns everything it
// uses. When the system call returns, the save sees that it was abandoned and commits nothing.
class SaveWorker
{
public:
    using Job = std::function<void(const WriteAbandoned &abandoned)>;

    // Saves that may wait behind the one in progress; the oldest makes room for a new one.
    static constexpr int MaxPending = 100;

    SaveWorker();
    // The owner is gone: the queued saves still run, then the thread ends.
    ~SaveWorker();
    SaveWorker(const SaveWorker &) = delete;
    SaveWorker &operator=(const SaveWorker &) = delete;

    // Queues a save, named in the log by what ("Save to file \"x.txt\""). When MaxPending saves
    // wait, the oldest is dropped: "[caption] ! Save to file \"x.txt\" dropped - 100 waiting".
    void post(const QString &caption, const QString &what, Job job);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The engine stops: waits up to timeoutMs for every queued save, then drops the saves still
// waiting and abandons those in progress, with a line in the log for each saver. Never under the
// engine lock. A saver's later posts are dropped.
void stopSaveWork(int timeoutMs = 2000);

// Waits until no save is queued or in progress; false when some still are after timeoutMs.
bool waitForSaveWork(int timeoutMs);

} // namespace vq

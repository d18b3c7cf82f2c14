#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vq {

class TThreadRunner;
using TRunnerMethod = std::function<void(TThreadRunner *sender)>;

// Runs one method on a thread of its own. The method watches Terminated(); the runner never
// frees itself; destroying it terminates and waits for the thread.
class TThreadRunner
{
public:
    explicit TThreadRunner(TRunnerMethod method);
    ~TThreadRunner();
    TThreadRunner(const TThreadRunner &) = delete;
    TThreadRunner &operator=(const TThreadRunner &) = delete;

    void Terminate() { m_terminated.store(true); }
    bool Terminated() const { return m_terminated.load(); }
    void WaitFor();
    bool Finished() const { return m_finished.load(); }

private:
    void Execute();

    TRunnerMethod m_method;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

} // namespace vq

#include "support/thread_runner.h"

#include "platform/exceptions.h"

#include <system_error>

namespace vq
{

TThreadRunner::TThreadRunner(TRunnerMethod method) : m_method(std::move(method))
{
    try {
        m_thread = std::thread([this] { Execute(); });
    } catch (const std::system_error &e) {
        throw Exception(
            QStringLiteral("Thread creation error: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

TThreadRunner::~TThreadRunner()
{
    Terminate();
    WaitFor();
}

void TThreadRunner::WaitFor()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TThreadRunner::Execute()
{
    // Terminated before the thread got going: the method is never called.
    if (!Terminated() && m_method) {
        try {
            m_method(this);
        } catch (...) {
            // Dropped: a method that must survive its errors catches them itself.
        }
    }
    m_finished.store(true);
}

} // namespace vq

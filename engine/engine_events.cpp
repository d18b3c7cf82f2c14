/*
 * Routes exceptions that escape engine event handlers. runEngineEvent runs a handler under the
 * engine lock and turns whatever it raises into a message. Once the lock is released, it hands
 * that message to the replaceable error handler, or to the default logging when none is set. The
 * handler lives in a static guarded by its own mutex, so any thread may swap it.
 */
#include "engine/engine_events.h"

#include "engine/engine_lock.h"
#include "engine/vq_platform.h"
#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "support/logger.h"

#include <mutex>

namespace vq
{

namespace
{

std::mutex handlerMutex;

EngineEventErrorHandler &handler()
{
    static EngineEventErrorHandler value;
    return value;
}

} // namespace

void setEngineEventErrorHandler(EngineEventErrorHandler value)
{
    std::lock_guard lock(handlerMutex);
    handler() = std::move(value);
}

void reportEngineEventError(EngineEventKind kind, const QString &message)
{
    // Copied out under the mutex and called outside it, so a handler that shows a box or calls
    // setEngineEventErrorHandler does not deadlock on handlerMutex.
    EngineEventErrorHandler current;
    {
        std::lock_guard lock(handlerMutex);
        current = handler();
    }
    if (current) {
        current(kind, message);
        return;
    }
    if (DebugMode)
        WriteLog(QStringLiteral("! Exception - ") + message);
    if (kind != EngineEventKind::SerialData && ServiceEventLogger)
        ServiceEventLogger->LogMessage(message, EVENTLOG_ERROR_TYPE, 0, 0);
}

QString currentExceptionMessage()
{
    try {
        throw;
    } catch (const Exception &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

void runEngineEvent(EngineEventKind kind, const std::function<void()> &run)
{
    // The report may show a modal box: give the lock back first.
    QString failure;
    {
        EngineLocker lock;
        try {
            run();
            // A clean run returns here, still inside the lock scope, and reports nothing.
            return;
        } catch (...) {
            failure = currentExceptionMessage();
        }
    }
    reportEngineEventError(kind, failure);
}

} // namespace vq

/*
 * Keeps the process-wide engine timing in a static guarded by its own mutex; every reader gets a
 * copy.
 */
#include "engine/engine_timing.h"

#include <mutex>

namespace vq
{

namespace
{

std::mutex timingMutex;

EngineTiming &timing()
{
    static EngineTiming value;
    return value;
}

} // namespace

void setEngineTiming(const EngineTiming &value)
{
    std::lock_guard lock(timingMutex);
    timing() = value;
}

EngineTiming engineTiming()
{
    std::lock_guard lock(timingMutex);
    return timing();
}

void resetEngineTiming()
{
    setEngineTiming(EngineTiming{});
}

TDateTime EngineNow()
{
    std::function<TDateTime()> clock;
    {
        std::lock_guard lock(timingMutex);
        clock = timing().clock;
    }
    // The clock is copied out and called after the mutex is released, so a test clock may itself
    // call engineTiming.
    return clock ? clock() : NowDateTime();
}

} // namespace vq

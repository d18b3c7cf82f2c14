/*
 * Holds the single engine-wide recursive mutex, created on first use as a function-local static.
 */
#include "engine/engine_lock.h"

namespace vq
{

std::recursive_mutex &engineLock()
{
    static std::recursive_mutex lock;
    return lock;
}

} // namespace vq

#pragma once

#include <mutex>

namespace vq
{

// The engine lock. The event thread (serial data, socket accept and read, shut-down timers) and
// the tick thread share sensor state, condition state, notification items, the set of sensors
// and the configuration document. Every engine event handler and each sensor's share of a tick
// pass holds this one recursive lock for its whole run; nothing else in the engine locks.
// Never wait for the event thread while holding it, nor for a peer or a file: mails, net sends,
// HTTP GETs and saves take what they need under it and run on workers (engine/peer_worker.h,
// engine/save_worker.h).
std::recursive_mutex &engineLock();

class EngineLocker
{
public:
    EngineLocker() : m_guard(engineLock()) {}
    EngineLocker(const EngineLocker &) = delete;
    EngineLocker &operator=(const EngineLocker &) = delete;

private:
    std::lock_guard<std::recursive_mutex> m_guard;
};

} // namespace vq

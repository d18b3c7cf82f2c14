#pragma once

// Bounded waits for tests: poll a condition, serving the calling thread's Qt events (when a
// QCoreApplication exists) between polls.

#include <functional>

namespace vq::test
{

// True as soon as condition() holds; false after timeoutMs.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);

// Serves events (or just sleeps) for the given time.
void spin(int ms);

} // namespace vq::test

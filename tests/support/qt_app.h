#pragma once

// One QCoreApplication for a test process that needs the Qt main thread (queued calls, event
// loops). Created on first use in the calling thread, which should be the test's main thread.

class QCoreApplication;

namespace vq::test
{

QCoreApplication &ensureCoreApplication();

} // namespace vq::test

#pragma once

// A tiny service program for tests that need a service to misbehave in ways the real one never
// does (stay pending, fall back to stopped, count its checkpoint back). The test executable
// itself is the program: its main() calls runFakeServiceIfAsked() first, and installFakeService()
// records "<this executable> --vq-fake-service <mode>" as the service's program.
//
// Modes:
//   stuck     start pending for good, checkpoint 0, wait hint 300 ms
//   fallback  start pending (checkpoint 0, wait hint 60 s) for 300 ms, then stopped
//   dropback  start pending with checkpoints 1, 2, 3 every 100 ms, then checkpoint 0 for good
//   nostop    running; a stop request leaves it stop pending for good (wait hint 300 ms)
//   slowstart start pending (checkpoint 1, wait hint 60 s) for 5 s, then running; a stop or
//             shut-down reports stopped and ends it
//   linger    running; a stop reports stopped, then the process lingers 3 s before it ends (its
//             dispatcher still there), as one that is slow to exit
//   fds       as linger, having first written the descriptors it was started with, by number
//             one a line, to "<name>.fds" in its working directory (the log dir)
// Every fake ends by itself after 20 s, so none outlives its test for long.

#include <QString>

namespace vq::test
{

// When argv asks for a fake service, runs it and returns true with its exit code.
bool runFakeServiceIfAsked(int argc, char **argv, int *exitCode);

// Records the fake as service `name` through the service control manager layer (the caller's
// sandbox). False when the layer refuses.
bool installFakeService(const QString &name, const QString &mode);

// The process id in the service's status file; 0 when none, or when that process has ended (its
// id may name another process by now). For killing it in a tear-down.
qint64 servicePid(const QString &runDir, const QString &name);

} // namespace vq::test

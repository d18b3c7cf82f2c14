// The sensor's line parser and data event, and the event thread's load with many sensors.

#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace
{

// Returns the calling thread's CPU time in seconds, adding the nanoseconds scaled by 1e-9: 2 s and
// 500,000,000 ns give 2.5.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Adds up the same way as threadCpuSeconds but for every thread of the process, so a difference
// also counts reader and writer threads.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Members are built in declaration order, and the constructor body runs after them. The platform
// is therefore made only once the sandbox exists and the config is installed, and it is destroyed
// before the sandbox.
struct Engine {
    explicit Engine(const QByteArray &xml)
    {
        ensureCoreApplication();
        installConfig(sandbox, xml);
        platform = std::make_unique<TVQPlatform>(nullptr);
    }
    Sandbox sandbox;
    ScopedEngineTiming timing;
    std::unique_ptr<TVQPlatform> platform;
};

// The parser alone: lines handed to the sensor as data events of the given size.
void BM_ParseLines(benchmark::State &state)
{
    Engine engine("<root><VQ comport=\"300\"/></root>");
    // at(0) assumes the config above produced exactly one sensor.
    TVQ *sensor = engine.platform->Sensors().at(0);
    const int linesPerEvent = int(state.range(0));
    QByteArray chunk;
    // Odd indexes get the longer line and even ones the short line: 1 yields only "+025.1C\r", and
    // 16 yields eight of each.
    for (int i = 0; i < linesPerEvent; ++i)
        chunk += (i % 2 ? "*B1E1-012.5C\r" : "+025.1C\r");
    // Taken once before the loop, so each ProcessReceived runs under the engine lock while the
    // lock's own cost stays out of the timed calls.
    EngineLocker lock;
    for (auto _ : state)
        sensor->ProcessReceived(chunk);
    // Items are lines, not events: 1,000 iterations at 256 lines report 256,000.
    state.SetItemsProcessed(state.iterations() * linesPerEvent);
}
BENCHMARK(BM_ParseLines)->Arg(1)->Arg(16)->Arg(256);

// One sensor's whole data path through a pseudo-terminal: the reader thread, the hand-over to
// the event thread, the data event and the parser, for bursts of lines; CPU of the whole process.
void BM_DataEventThroughPty(benchmark::State &state)
{
    Sandbox sandbox;
    ScopedEngineTiming timing;
    ensureCoreApplication();
    PtySensor pty(sandbox.dosDevices(), 3);
    installConfig(sandbox, "<root><VQ comport=\"3\"/></root>");
    TVQPlatform platform(nullptr);
    // Collects what the sensor publishes; the loop below waits on its count.
    auto *publisher = new RecordingPublisher(platform.Sensors().at(0));
    const int burst = int(state.range(0));
    QByteArray lines;
    for (int i = 0; i < burst; ++i)
        lines += "+021.5C\r";
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        pty.write(lines);
        // WaitForMoreEvents blocks until an event arrives, so the wait sleeps instead of spinning
        // while the reader thread hands lines to this thread.
        while (publisher->lines.size() < burst)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Cleared so the next burst is counted from zero.
        publisher->lines.clear();
    }
    state.counters["process_cpu_us_per_line"] =
        (processCpuSeconds() - cpuStart) * 1e6 / double(state.iterations() * burst);
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_DataEventThroughPty)->Arg(1)->Arg(64)->Iterations(100);

// 256 sensors on pseudo-terminals, each sent 120 lines a second by another thread; the
// event thread's CPU time as a share of one core.
void BM_SensorsOnPtys(benchmark::State &state)
{
    const int sensors = int(state.range(0));
    const int rate = int(state.range(1));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit on open files to the hard limit, because every pseudo-terminal holds
    // descriptors and 256 of them may exceed the default.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    Sandbox sandbox;
    ScopedEngineTiming timing(ScopedEngineTiming::fast(0, 1000));
    ensureCoreApplication();
    std::vector<std::unique_ptr<PtySensor>> ptys;
    QByteArray xml = "<root>";
    // Ports are numbered from 1 so that each config entry matches the PtySensor made with the same
    // number.
    for (int i = 1; i <= sensors; ++i) {
        ptys.push_back(std::make_unique<PtySensor>(sandbox.dosDevices(), i));
        xml += "<VQ comport=\"" + QByteArray::number(i) + "\"/>";
    }
    installConfig(sandbox, xml + "</root>");
    TVQPlatform platform(nullptr);

    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
        std::atomic<double> writerCpu{0};
        std::thread writer([&] {
            const double writerStart = threadCpuSeconds();
            using Clock = std::chrono::steady_clock;
            // At 120 lines a second, a round is 1,000,000,000 / 120 = 8,333,333 ns.
            const auto period = std::chrono::nanoseconds(1000000000 / rate);
            auto next = Clock::now();
            while (!stop) {
                for (auto &p : ptys)
                    p->write("+021.5C\r");
                written += long(ptys.size());
                // The next deadline is advanced from the previous one, not from now, so write time
                // does not slow the pace. After an overrun, sleep_until returns at once and the
                // rounds catch up.
                next += period;
                std::this_thread::sleep_until(next);
            }
            writerCpu = threadCpuSeconds() - writerStart;
        });
        const double cpuStart = threadCpuSeconds();
        const double processStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        QEventLoop loop;
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        // The engine's events are handled by this thread during the 3 s loop, which is why this
        // thread's CPU time is taken as the event thread's.
        loop.exec();
        const double cpu = threadCpuSeconds() - cpuStart;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        // Set only after the measurements, so the writer keeps its pace for the whole window.
        stop = true;
        writer.join();
        // The engine's share: the whole process less the thread that plays the devices.
        const double engineCpu = processCpuSeconds() - processStart - writerCpu;
        state.SetIterationTime(wall);
        // For example, 0.3 s of CPU over a 3 s wall is 10% of one core.
        state.counters["event_thread_cpu_percent"] = 100.0 * cpu / wall;
        state.counters["engine_cpu_percent"] = 100.0 * engineCpu / wall;
        state.counters["lines_per_s"] = double(written) / wall;
        // At 256 sensors and 120 lines a second, 3 s gives about 92,160 lines.
        state.counters["engine_cpu_us_per_line"] = engineCpu * 1e6 / double(written);
    }
    spin(50);
}
BENCHMARK(BM_SensorsOnPtys)
    ->Args({256, 120})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

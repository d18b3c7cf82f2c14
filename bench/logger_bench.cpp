// WriteLog's cost in the caller's thread, how many lines per second the logger thread gets to
// disk while producers keep a steady pace, and what an event-log entry costs in a flood.
#include "platform/event_log.h"
#include "support/logger.h"
#include "tests/support/log_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sys/resource.h>
#include <thread>

namespace
{

// Each benchmark logs into a directory of its own.
struct LogDirectory {
    LogDirectory() : old(QDir::currentPath()) { QDir::setCurrent(dir.path()); }
    ~LogDirectory() { QDir::setCurrent(old); }
    QTemporaryDir dir;
    QString old;
};

LogDirectory *writeLogDir = nullptr;

void BM_WriteLog(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        writeLogDir = new LogDirectory;
        vq::StartLogger();
    }
    const QString text = QStringLiteral("[Sensor 1] rcv data: +23.5C{$0D}");
    for (auto _ : state)
        vq::WriteLog(text);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        vq::StopLogger();
        delete writeLogDir;
        writeLogDir = nullptr;
    }
}
BENCHMARK(BM_WriteLog)->Threads(1)->Threads(8)->UseRealTime();

long maxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Producers offer state.range(0) lines per second for two seconds; the logger must keep up:
// the drain at the stop stays short and every line reaches the file.
void BM_SustainedLinesToFile(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const int rate = int(state.range(0));
    const int producers = 4;
    const auto period = std::chrono::seconds(2);
    for (auto _ : state) {
        LogDirectory logDir;
        const long rssBefore = maxRssKb();
        vq::StartLogger();
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                const QString text = QStringLiteral("[Sensor %1] parse temperature: 23,50").arg(p);
                long sent = 0;
                for (;;) {
                    const auto now = Clock::now();
                    if (now - start >= period)
                        break;
                    const double elapsed = std::chrono::duration<double>(now - start).count();
                    const long due = long(elapsed * rate / producers);
                    for (; sent < due; ++sent)
                        vq::WriteLog(text);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        for (auto &t : threads)
            t.join();
        const auto produced = Clock::now();
        vq::StopLogger();
        const auto drained = Clock::now();
        const qsizetype lines = vq::test::allLogLines(logDir.dir.path()).size();
        const double total = std::chrono::duration<double>(drained - start).count();
        state.SetIterationTime(total);
        state.counters["lines"] = double(lines);
        state.counters["lines_per_s"] = double(lines) / total;
        state.counters["stop_drain_ms"] =
            std::chrono::duration<double, std::milli>(drained - produced).count();
        state.counters["rss_growth_MB"] = double(maxRssKb() - rssBefore) / 1024.0;
    }
}
BENCHMARK(BM_SustainedLinesToFile)
    ->Arg(100000)
    ->Arg(400000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A flood of entries of one source, each with a text of its own: with state.range(0) the texts
// differ in their numbers only (one kind, written once a second), otherwise in their letters
// (ever new kinds, beyond the bound of kinds kept). An entry costs the same however many texts
// came before it, and the memory stays flat.
void BM_ReportEventDistinctTexts(benchmark::State &state)
{
    QTemporaryDir dir;
    qputenv("VQ_EVENTLOG_FILE", QFile::encodeName(dir.filePath(QStringLiteral("events.jsonl"))));
    vq::forgetRepeatedEvents();
    const bool numbers = state.range(0) != 0;
    const auto text = [numbers](qint64 n) {
        if (numbers)
            return QStringLiteral("Write data error [requested: %1, free: 0]").arg(n);
        QString s = QStringLiteral("Unknown command ");
        for (; n > 0; n /= 26)
            s += QChar(char16_t(u'a' + n % 26));
        return s;
    };
    const long rssBefore = maxRssKb();
    qint64 n = 0;
    for (auto _ : state)
        vq::reportEvent(QStringLiteral("ZAvud"), vq::EVENTLOG_ERROR_TYPE, 0, 0, {text(++n)});
    state.SetItemsProcessed(state.iterations());
    state.counters["rss_growth_MB"] = double(maxRssKb() - rssBefore) / 1024.0;
    vq::flushHeldEvents();
    qunsetenv("VQ_EVENTLOG_FILE");
}
BENCHMARK(BM_ReportEventDistinctTexts)->Arg(1)->Arg(0)->Iterations(1000000);

} // namespace

BENCHMARK_MAIN();

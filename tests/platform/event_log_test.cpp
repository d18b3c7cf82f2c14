#include "platform/event_limiter.h"
#include "platform/event_log.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_files.h"
#include "tests/support/wait.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace vq;
using vq::test::waitUntil;

namespace
{

using EventLogTest = test::SandboxTest;

// Started with this switch, the test program is a process that reports and exits.
constexpr char kExitChild[] = "--vq-event-log-exit";

// Three entries of one kind, two of them held back, then exit(); "with-thread" has another
// thread reporting all the while.
int runExitChild(const char *mode)
{
    if (std::strcmp(mode, "with-thread") == 0) {
        static std::atomic<int> reported{0};
        std::thread([] {
            for (int i = 0;; ++i) {
                reportEvent(QStringLiteral("busy %1").arg(i % 10), EVENTLOG_WARNING_TYPE, 0, 0,
                            {QStringLiteral("Busy")});
                reported.fetch_add(1);
            }
        }).detach();
        while (reported.load() < 200)
            std::this_thread::yield();
    }
    for (int i = 1; i <= 3; ++i)
        reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {QStringLiteral("Read failed %1").arg(i)});
    std::exit(0);
}

TEST_F(EventLogTest, AppendsOneJsonObjectPerLine)
{
    ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_INFORMATION_TYPE, 0, 5, {"Create"}));
    TEventLogger logger("VQservice");
    logger.LogMessage(QStringLiteral("Chyba \"při\"\\zápisu\r\n\ttab\x01"));

    QFile file(sandbox->eventLogFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(QRegularExpression(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}",)"
                                   R"("source":"ZAvud","type":4,"category":0,"id":5,)"
                                   R"("strings":\["Create"\]\}$)")
                    .match(QString::fromUtf8(lines[0]))
                    .hasMatch())
        << lines[0].constData();
    EXPECT_TRUE(lines[1].endsWith(
        R"("source":"VQservice","type":1,"category":0,"id":0,"strings":["Chyba \"při\"\\zápisu\r\n\ttab\u0001"]})"))
        << lines[1].constData();

    const auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].text(), QStringLiteral("Chyba \"při\"\\zápisu\r\n\ttab\x01"));
    EXPECT_LE(qAbs(entries[0].time.secsTo(QDateTime::currentDateTime())), 60);
}

TEST_F(EventLogTest, SeveralStringsAndWritersKeepLinesWhole)
{
    ASSERT_TRUE(reportEvent("src", EVENTLOG_WARNING_TYPE, 3, 7, {"a", "b"}));
    // A source each, a burst each: nothing is held back.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < EventBurst; ++i)
                reportEvent(QStringLiteral("thread%1").arg(t), EVENTLOG_ERROR_TYPE, 0, t * 1000 + i,
                            {QString(3000, QChar('a' + t))});
        });
    }
    for (auto &th : threads)
        th.join();
    const auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), 1u + 8 * EventBurst);
    EXPECT_EQ(entries[0].strings, (QStringList{"a", "b"}));
    EXPECT_EQ(entries[0].category, 3);
    for (size_t i = 1; i < entries.size(); ++i)
        ASSERT_EQ(entries[i].text(), QString(3000, QChar('a' + entries[i].id / 1000)));
}

// Written entries and those their count lines say were held back, of the entries that match.
template <class Entries, class Match> qint64 represented(const Entries &entries, Match match)
{
    qint64 n = 0;
    for (const auto &e : entries) {
        if (match(e))
            n += e.represents();
    }
    return n;
}

// Reported entries go out without waiting for another: by the event log's timer once their
// second has ended, or all at once when flushed.
TEST_F(EventLogTest, HeldEntriesGoOutByTheTimerOrWhenFlushed)
{
    const auto readFailed = [](const test::EventLogEntry &e) {
        return e.strings.value(0).startsWith(QLatin1String("Read failed "));
    };
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0,
                                {QStringLiteral("Read failed %1").arg(i)}));
    EXPECT_TRUE(
        waitUntil([&] { return represented(sandbox->eventLog(), readFailed) == 3; }, 10000));
    const auto entries = sandbox->eventLog();
    EXPECT_EQ(entries.front().strings, QStringList{"Read failed 1"});
    EXPECT_EQ(entries.back().strings.value(0), "Read failed 3");

    const auto alarm = [](const test::EventLogEntry &e) {
        return e.strings.value(0).startsWith(QLatin1String("Alarm "));
    };
    int calls = 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
        for (int i = 0; i < 3; ++i, ++calls)
            reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {QStringLiteral("Alarm ") + c});
    }
    flushHeldEvents();
    EXPECT_EQ(represented(sandbox->eventLog(), alarm), calls);
}

// The service's own entries do not wait behind a flood, and are counted in no other entry.
TEST_F(EventLogTest, EntriesThatMayNotWaitGoOutAtOnceAndUncounted)
{
    const auto portError = [](const test::EventLogEntry &e) {
        return e.strings.value(0).startsWith(QLatin1String("Error: Invalid port number (COM"));
    };
    for (int i = 1; i <= 30; ++i)
        reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0,
                    {QStringLiteral("Error: Invalid port number (COM%1)").arg(i)});
    for (char c = 'A'; c <= 'Z'; ++c)
        reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {QStringLiteral("Alarm ") + c});
    ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_INFORMATION_TYPE, 0, 2, {"Stop"}, EventHold::Never));
    const auto written = sandbox->eventLog();
    const auto stop = std::find_if(written.begin(), written.end(), [](const auto &e) {
        return e.strings.value(0) == QLatin1String("Stop");
    });
    ASSERT_NE(stop, written.end());
    EXPECT_EQ(stop->strings, QStringList{"Stop"});
    EXPECT_EQ(stop->type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(stop->id, 2);

    flushHeldEvents();
    const auto entries = sandbox->eventLog();
    EXPECT_EQ(represented(entries, portError), 30);
    EXPECT_EQ(represented(entries, [](const auto &) { return true; }), 30 + 26 + 1);
}

// A process that ends, however early, writes what it held back on its way out, and nothing that
// runs at its exit (the flush, a thread still logging) meets memory already freed. The child is
// this test program started anew, with the allocator's per-thread cache off, where a write
// through freed memory aborts.
TEST_F(EventLogTest, HeldEntriesAreWrittenAtExit)
{
    for (const char *mode : {"alone", "with-thread"}) {
        SCOPED_TRACE(mode);
        QFile::remove(sandbox->eventLogFile());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0");
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(kExitChild), mode});
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        const auto entries = sandbox->eventLog();
        const auto readFailed = [](const auto &e) { return e.text().startsWith("Read failed"); };
        const auto first = std::find_if(entries.begin(), entries.end(), readFailed);
        ASSERT_NE(first, entries.end());
        EXPECT_EQ(first->strings, QStringList{"Read failed 1"});
        EXPECT_EQ(represented(entries, readFailed), 3);
    }
}

// The limiter on a clock the test drives, with what it lets out and when.
class Simulation
{
public:
    struct Out {
        qint64 ms; // when it went out
        EventEntry entry;
        qint64 represents() const
        {
            return 1 + std::max<qint64>(0, test::EventLogEntry::heldBackWith(entry.strings));
        }
        const QString &source() const { return entry.source; }
        QString text() const { return entry.strings.value(0); }
        QString countLine() const
        {
            return entry.strings.size() > 1 ? entry.strings.last() : QString();
        }
    };

    static EventEntry entry(const QString &source, const QString &text,
                            int type = EVENTLOG_ERROR_TYPE, int id = 0)
    {
        return EventEntry{source, type, 0, id, {text}, 0, {}};
    }

    void report(EventEntry e)
    {
        ++calls[e.source];
        e.reportedMs = wallStart() + m_ms;
        EventLimiter::Passed passed = limiter.pass(std::move(e), at(m_ms));
        keep(std::move(passed.late));
        if (passed.entry)
            out.push_back(Out{m_ms, std::move(*passed.entry)});
    }
    void report(const QString &source, const QString &text) { report(entry(source, text)); }

    // The clock runs on; what comes due on the way goes out then, as the event log's timer
    // writes it.
    void run(qint64 ms)
    {
        const qint64 end = m_ms + ms;
        for (auto next = limiter.nextDue(); next && *next <= at(end); next = limiter.nextDue()) {
            m_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - at(0)).count();
            keep(limiter.due(*next));
        }
        m_ms = end;
    }
    void drain() { keep(limiter.drain()); }
    qint64 now() const { return m_ms; }

    template <class Match> std::vector<Out> outOf(Match match) const
    {
        std::vector<Out> found;
        std::copy_if(out.begin(), out.end(), std::back_inserter(found), match);
        return found;
    }
    qint64 callsOf(const QString &source) const { return calls.value(source); }

    // 10:00:00.000 on the test's day, in local time: the count lines' times.
    static qint64 wallStart()
    {
        static const qint64 ms = QDateTime(QDate(2026, 12, 17), QTime(10, 0)).toMSecsSinceEpoch();
        return ms;
    }

    EventLimiter limiter;
    std::vector<Out> out;
    QHash<QString, qint64> calls;

private:
    static EventLimiter::TimePoint at(qint64 ms)
    {
        return EventLimiter::TimePoint() + std::chrono::hours(1) + std::chrono::milliseconds(ms);
    }
    void keep(std::vector<EventEntry> late)
    {
        for (EventEntry &e : late)
            out.push_back(Out{m_ms, std::move(e)});
    }

    qint64 m_ms = 0;
};

TEST(EventLimiterTest, KindsAreSourceTypeIdAndTextWithItsNumbersFolded)
{
    const auto port = [](const char *n) {
        return QStringLiteral("Error: Invalid port number (COM%1)").arg(QLatin1String(n));
    };
    struct Case {
        EventEntry first, second;
        bool sameKind;
    };
    const Case cases[] = {
        {Simulation::entry("ZAvud", port("1")), Simulation::entry("ZAvud", port("30")), true},
        {Simulation::entry("VQservice", "Write data error [requested: 5, free: 0]"),
         Simulation::entry("VQservice", "Write data error [requested: 7000, free: 12]"), true},
        {Simulation::entry("ZAvud", port("1")), Simulation::entry("VQservice", port("2")), false},
        {Simulation::entry("ZAvud", "x", EVENTLOG_ERROR_TYPE),
         Simulation::entry("ZAvud", "x", EVENTLOG_WARNING_TYPE), false},
        {Simulation::entry("ZAvud", "x", EVENTLOG_ERROR_TYPE, 0),
         Simulation::entry("ZAvud", "x", EVENTLOG_ERROR_TYPE, 2), false},
        {Simulation::entry("ZAvud", "Read failed"), Simulation::entry("ZAvud", "Read failed again"),
         false},
        {Simulation::entry("ZAvud", "<VQ comport=\"x3\"/>"),
         Simulation::entry("ZAvud", "<VQ comport=\"3\"/>"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.second.strings[0].toStdString());
        Simulation sim;
        sim.report(c.first);
        sim.report(c.second);
        EXPECT_EQ(sim.out.size(), c.sameKind ? 1u : 2u);
    }
}

// A kind goes out at most once a second: what comes meanwhile is held, and when the second ends
// the last one held goes out, saying how many it stands for and when they came.
TEST(EventLimiterTest, AKindGoesOutOnceASecondAndWhatItHeldWhenTheSecondEnds)
{
    Simulation sim;
    for (int i = 1; i <= 10; ++i) {
        sim.report("ZAvud", QStringLiteral("Read failed %1").arg(i));
        sim.run(100);
    }
    sim.run(1500);
    sim.report("ZAvud", "Read failed 11"); // its kind went out more than a second ago
    sim.run(100);
    sim.report("ZAvud", "Read failed 12");
    sim.run(5000);

    ASSERT_EQ(sim.out.size(), 4u);
    EXPECT_EQ(sim.out[0].ms, 0);
    EXPECT_EQ(sim.out[0].entry.strings, QStringList{"Read failed 1"});
    EXPECT_EQ(sim.out[1].ms, 1000);
    EXPECT_EQ(sim.out[1].entry.strings,
              (QStringList{"Read failed 10",
                           "(8 more like this held back, reported 10:00:00.100 to 10:00:00.900)"}));
    EXPECT_EQ(sim.out[2].ms, 2500);
    EXPECT_EQ(sim.out[2].entry.strings, QStringList{"Read failed 11"});
    EXPECT_EQ(sim.out[3].ms, 3500);
    EXPECT_EQ(sim.out[3].entry.strings,
              (QStringList{"Read failed 12", "(held back, reported 10:00:02.600)"}));
}

// A source writes at most its burst in any second: kinds that find it used up wait, and go out
// first come first as the second ends; a repeat held meanwhile is counted as one like it.
TEST(EventLimiterTest, KindsBeyondTheBurstWaitTheirTurn)
{
    Simulation sim;
    const auto alarm = [](int i) { return QStringLiteral("Alarm ") + QChar(u'A' + i); };
    for (int i = 0; i < EventBurst; ++i)
        sim.report("ZAvud", alarm(i));
    sim.run(500);
    sim.report("ZAvud", alarm(0));
    sim.run(100);
    sim.report("ZAvud", alarm(0));
    sim.run(300);
    for (int i = EventBurst; i < EventBurst + 5; ++i)
        sim.report("ZAvud", alarm(i));
    sim.run(3000);

    ASSERT_EQ(sim.out.size(), std::size_t(EventBurst) + 6);
    for (int i = 0; i < EventBurst; ++i)
        EXPECT_EQ(sim.out[i].entry.strings, QStringList{alarm(i)});
    for (int i = EventBurst; i < EventBurst + 5; ++i) {
        EXPECT_EQ(sim.out[i].ms, 1000);
        EXPECT_EQ(sim.out[i].entry.strings,
                  (QStringList{alarm(i), "(held back, reported 10:00:00.900)"}));
    }
    EXPECT_EQ(sim.out.back().ms, 1000);
    EXPECT_EQ(sim.out.back().entry.strings,
              (QStringList{alarm(0),
                           "(1 more like this held back, reported 10:00:00.500 to 10:00:00.600)"}));
}

// A shut-down that fails every 1.2 s while ten clients flood a publisher whose device takes
// nothing: each failure goes out when it comes, and the flood once a second with its count.
TEST(EventLimiterTest, AFloodOfOneKindHidesNoOtherKind)
{
    Simulation sim;
    const QString failure =
        QStringLiteral("Could not convert variant of type (Null) into type (String)");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> size(1, 65536);
    int failures = 0;
    for (int ms = 0; ms < 15000; ++ms) {
        for (int client = 0; client < 10; ++client)
            sim.report(
                "VQservice",
                QStringLiteral("Write data error [requested: %1, free: 0]").arg(size(random)));
        if (ms % 1200 == 0) {
            sim.report("VQservice", failure);
            ++failures;
        }
        sim.run(1);
    }
    const auto failed = sim.outOf([&](const Simulation::Out &o) { return o.text() == failure; });
    ASSERT_GE(failed.size(), 5u);
    ASSERT_EQ(int(failed.size()), failures);
    for (int i = 0; i < failures; ++i) {
        EXPECT_EQ(failed[i].ms, 1200 * i);
        EXPECT_EQ(failed[i].entry.strings, QStringList{failure});
    }
    const auto flood = sim.outOf([&](const Simulation::Out &o) { return o.text() != failure; });
    EXPECT_LE(flood.size(), 16u);

    sim.drain();
    qint64 represented = 0;
    for (const Simulation::Out &o : sim.out) {
        if (o.text() != failure) {
            EXPECT_TRUE(o.entry.strings.size() == 1 || o.countLine().contains("more like this"))
                << o.countLine().toStdString();
        }
        represented += o.represents();
    }
    EXPECT_EQ(represented, sim.callsOf("VQservice"));
}

// Texts that share no kind at all, 100,000 of them in 10 s: the kinds kept stay within their
// bound, the source within its burst in any second, and every entry is written or counted.
TEST(EventLimiterTest, BoundsHoldWhateverTheTexts)
{
    Simulation sim;
    const auto letters = [](qint64 n) {
        QString s = QStringLiteral("Unknown command ");
        for (; n > 0; n /= 26)
            s += QChar(char16_t(u'a' + n % 26));
        return s;
    };
    qint64 n = 0;
    for (int ms = 0; ms < 10000; ++ms) {
        for (int i = 0; i < 10; ++i)
            sim.report("ZAvud", letters(++n));
        sim.run(1);
        ASSERT_LE(sim.limiter.trackedKinds(), std::size_t(EventKinds) + 1);
    }
    for (std::size_t i = 0, j = 0; i < sim.out.size(); ++i) {
        while (sim.out[j].ms + 1000 <= sim.out[i].ms)
            ++j;
        ASSERT_LE(i - j + 1, std::size_t(EventBurst)) << "at " << sim.out[i].ms << " ms";
    }
    sim.drain();
    qint64 represented = 0;
    bool others = false;
    for (const Simulation::Out &o : sim.out) {
        represented += o.represents();
        others = others || o.countLine().contains("other entries");
    }
    EXPECT_TRUE(others);
    EXPECT_EQ(represented, n);
    EXPECT_EQ(sim.limiter.trackedKinds(), 0u);
}

// Beyond the sources kept in view, a source's entries go out under its own name or are counted
// as of untracked sources, never under the name of a source in view; and no number of sources
// grows the tables.
TEST(EventLimiterTest, SourcesBeyondTheBoundAreCountedUnderNoOtherSource)
{
    Simulation sim;
    QSet<QString> inView{"noisy"};
    for (int i = 1; i < EventSources; ++i)
        inView << QStringLiteral("steady %1").arg(i);
    qint64 quietCalls = 0;
    for (int ms = 0; ms < 5000; ++ms) {
        if (ms % 500 == 0) {
            for (const QString &source : inView)
                sim.report(source, "Read failed");
        }
        sim.report("noisy", QStringLiteral("Unknown command %1").arg(QChar(u'a' + ms % 26)));
        if (ms % 10 == 5) {
            sim.report(QStringLiteral("quiet %1").arg(ms), "Port closed");
            ++quietCalls;
        }
        sim.run(1);
        ASSERT_LE(sim.limiter.trackedSources(), std::size_t(EventSources));
    }
    sim.drain();
    QHash<QString, qint64> represented;
    qint64 untracked = 0;
    for (const Simulation::Out &o : sim.out) {
        if (o.countLine().contains("untracked sources")) {
            EXPECT_FALSE(inView.contains(o.source()));
            untracked += o.represents();
        } else if (inView.contains(o.source())) {
            represented[o.source()] += o.represents();
        } else {
            EXPECT_TRUE(o.source().startsWith("quiet ")) << o.source().toStdString();
            EXPECT_EQ(o.entry.strings.size(), 1);
            untracked += 1;
        }
    }
    for (const QString &source : inView)
        EXPECT_EQ(represented.value(source), sim.callsOf(source)) << source.toStdString();
    EXPECT_EQ(untracked, quietCalls);
    EXPECT_LT(
        sim.outOf([](const Simulation::Out &o) { return o.source().startsWith("quiet "); }).size(),
        std::size_t(quietCalls));
}

// A source that moves from the untracked group into a freed slot keeps the second it began there:
// neither its burst nor a kind written just before the move starts afresh.
TEST(EventLimiterTest, ASourceKeepsItsBoundsWhenItIsTrackedAtLast)
{
    Simulation sim;
    for (int i = 0; i < EventSources; ++i)
        sim.report(QStringLiteral("sensor %1").arg(i), "Read failed");
    sim.run(999);
    sim.report("late", "Port closed"); // untracked: every slot is taken until 1000 ms
    sim.run(2);                        // the slots are free again
    sim.report("late", "Port closed");
    for (int i = 0; i < EventBurst; ++i)
        sim.report("late", QStringLiteral("Unknown command %1").arg(QChar(u'a' + i)));
    sim.run(3000);
    sim.drain();

    const auto late = sim.outOf([](const Simulation::Out &o) { return o.source() == "late"; });
    for (const Simulation::Out &first : late) {
        const auto within = std::count_if(late.begin(), late.end(), [&](const Simulation::Out &o) {
            return o.ms >= first.ms && o.ms < first.ms + 1000;
        });
        EXPECT_LE(within, EventBurst) << "from " << first.ms << " ms";
        for (const Simulation::Out &o : late) {
            if (o.ms > first.ms && o.ms < first.ms + 1000) {
                EXPECT_NE(o.text(), first.text()) << o.ms << " ms after " << first.ms << " ms";
            }
        }
    }
    qint64 represented = 0;
    for (const Simulation::Out &o : late)
        represented += o.represents();
    EXPECT_EQ(represented, sim.callsOf("late"));
}

// A flood of ever new texts with one text repeated among them, and another source's entries:
// each second the flood writes each of its kinds at most once, and every entry held back is
// counted in a later one of its own source.
TEST_F(EventLogTest, FloodOfDistinctTextsIsBoundedAndCounted)
{
    Simulation sim;
    const QString repeated = QStringLiteral("Read failed");
    qint64 calls = 0;
    for (int ms = 0; ms < 2000; ++ms) {
        for (int i = 0; i < 10; ++i, ++calls)
            sim.report("ZAvud",
                       calls % 3
                           ? QStringLiteral("Write data error [requested: %1, free: 0]").arg(calls)
                           : repeated);
        if (ms % 400 == 0)
            sim.report("VQservice", QStringLiteral("Port closed %1").arg(ms));
        sim.run(1);
    }
    sim.run(2000);

    const auto zavud = sim.outOf([](const Simulation::Out &o) { return o.source() == "ZAvud"; });
    const auto repeats = sim.outOf(
        [&](const Simulation::Out &o) { return o.source() == "ZAvud" && o.text() == repeated; });
    EXPECT_LE(zavud.size(), 2u * 3);
    EXPECT_LE(repeats.size(), 3u);
    qint64 written = 0;
    for (const Simulation::Out &o : zavud) {
        written += o.represents();
        EXPECT_TRUE(o.entry.strings.size() == 1 || o.countLine().contains("more like this"))
            << o.countLine().toStdString();
    }
    EXPECT_EQ(written, calls);
    qint64 other = 0;
    for (const Simulation::Out &o :
         sim.outOf([](const Simulation::Out &o) { return o.source() == "VQservice"; }))
        other += o.represents();
    EXPECT_EQ(other, sim.callsOf("VQservice"));
}

// The copy file is opened as a data file is: through a link of the writer's own, never through
// another user's, which would send the entries into a file of their choosing.
TEST_F(EventLogTest, CopyFileFollowsOnlyTheWritersLinks)
{
    QString reason;
    const std::optional<test::OtherUser> other = test::unprivilegedUser(&reason);
    if (!other)
        GTEST_SKIP() << reason.toStdString();
    const QString target = sandbox->filePath("target.jsonl");
    const QString link = sandbox->filePath("link.jsonl");
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("theirs\n"), 7);
    }
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), other->uid, other->gid), 0);
    qputenv("VQ_EVENTLOG_FILE", QFile::encodeName(link));
    EXPECT_FALSE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"through their link"}));
    EXPECT_EQ(test::fileBytes(target), "theirs\n");

    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), 0, 0), 0);
    EXPECT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"through our link"}));
    EXPECT_TRUE(test::fileBytes(target).contains("through our link"));
}

TEST_F(EventLogTest, UnwritableFileReportsFailure)
{
    qputenv("VQ_EVENTLOG_FILE", QFile::encodeName(sandbox->filePath("no/such/dir/log.jsonl")));
    EXPECT_FALSE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"x"}));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kExitChild) == 0)
        return runExitChild(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

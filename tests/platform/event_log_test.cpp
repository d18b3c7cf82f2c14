#include "platform/event_log.h"
#include "tests/support/sandbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <thread>

using namespace vq;

namespace
{

using EventLogTest = test::SandboxTest;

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

TEST_F(EventLogTest, RepeatsGoOutOnceASecondWithACountOfThoseHeldBack)
{
    const QStringList failed{QStringLiteral("Read failed")};
    const auto isFlood = [&](const test::EventLogEntry &e) {
        return e.source == "ZAvud" && e.id == 0 && e.strings.value(0) == failed[0];
    };
    QElapsedTimer elapsed;
    elapsed.start();
    int calls = 0;
    while (elapsed.elapsed() < 1500) {
        ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, failed));
        if (++calls == 1) {
            // Another source, text or id is another entry.
            reportEvent("VQservice", EVENTLOG_ERROR_TYPE, 0, 0, failed);
            reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"Read failed again"});
            reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 1, failed);
        }
    }
    const qint64 seconds = elapsed.elapsed() / 1000;
    auto entries = sandbox->eventLog();
    EXPECT_EQ(entries.size() - std::count_if(entries.begin(), entries.end(), isFlood), 3u);

    // Once the second has passed, the last one held goes out with the next entry of any kind.
    QThread::msleep(1100);
    ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_INFORMATION_TYPE, 0, 2, {"Stop"}));
    entries = sandbox->eventLog();
    EXPECT_EQ(entries.back().text(), "Stop");
    const QRegularExpression count(QStringLiteral(R"(^\((\d+) more like this held back\)$)"));
    int written = 0;
    int held = 0;
    for (const test::EventLogEntry &e : entries) {
        if (!isFlood(e))
            continue;
        ++written;
        ASSERT_LE(e.strings.size(), 2);
        if (e.strings.size() == 2) {
            const QRegularExpressionMatch m = count.match(e.strings[1]);
            ASSERT_TRUE(m.hasMatch()) << e.strings[1].toStdString();
            held += m.captured(1).toInt();
        }
    }
    EXPECT_LE(written, seconds + 2); // the last one late
    EXPECT_GT(held, 0);
    EXPECT_EQ(written + held, calls);
}

// The counts an entry carries after its text, by kind; false when a string is neither its text
// nor a count.
struct HeldCounts {
    qint64 likeThis = 0;
    qint64 others = 0;
};
bool heldCounts(const test::EventLogEntry &e, HeldCounts &counts)
{
    static const QRegularExpression likeThis(
        QStringLiteral(R"(^\((\d+) more like this held back\)$)"));
    static const QRegularExpression others(
        QStringLiteral(R"(^\((\d+) other entries held back\)$)"));
    for (qsizetype i = 1; i < e.strings.size(); ++i) {
        if (const auto m = likeThis.match(e.strings[i]); m.hasMatch() && i == 1)
            counts.likeThis += m.captured(1).toLongLong();
        else if (const auto o = others.match(e.strings[i]); o.hasMatch())
            counts.others += o.captured(1).toLongLong();
        else
            return false;
    }
    return true;
}

TEST_F(EventLogTest, BeyondTheBurstOfASourceTheLastHeldGoesOutWithTheCount)
{
    const auto text = [](int i) {
        return QStringLiteral("Write data error [requested: %1, free: 0]").arg(i);
    };
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < EventBurst; ++i)
        ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {text(i)}));
    ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {text(0)})); // a repeat
    for (int i = EventBurst; i < EventBurst + 4; ++i)
        ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {text(i)}));
    // Another source has a burst of its own.
    ASSERT_TRUE(reportEvent("VQservice", EVENTLOG_ERROR_TYPE, 0, 0, {text(0)}));
    if (elapsed.elapsed() > 800)
        GTEST_SKIP() << "the burst took most of a second";

    auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), std::size_t(EventBurst) + 1);
    for (int i = 0; i < EventBurst; ++i)
        EXPECT_EQ(entries[i].strings, QStringList{text(i)});
    EXPECT_EQ(entries.back().source, "VQservice");

    // Once the second has passed, the next entry of any kind brings the last one held, with how
    // many others were, and the repeat on its own.
    QThread::msleep(1100);
    ASSERT_TRUE(reportEvent("ZAvud", EVENTLOG_INFORMATION_TYPE, 0, 2, {"Stop"}));
    entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), std::size_t(EventBurst) + 4);
    EXPECT_EQ(entries[EventBurst + 1].strings,
              (QStringList{text(EventBurst + 3), QStringLiteral("(3 other entries held back)")}));
    EXPECT_EQ(entries[EventBurst + 2].strings, QStringList{text(0)});
    EXPECT_EQ(entries[EventBurst + 3].strings, QStringList{"Stop"});
}

// A flood of ever new texts, with one text repeated among them and another source's entries:
// each second the source writes at most its burst, the repeated text at most once, and every
// entry held back is counted in a later one.
TEST_F(EventLogTest, FloodOfDistinctTextsIsBoundedAndCounted)
{
    const QString repeated = QStringLiteral("Read failed");
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 calls = 0;
    int otherSource = 0;
    while (elapsed.elapsed() < 2000) {
        ++calls;
        ASSERT_TRUE(reportEvent(
            "ZAvud", EVENTLOG_ERROR_TYPE, 0, 0,
            {calls % 3 ? QStringLiteral("Write data error [requested: %1, free: 0]").arg(calls)
                       : repeated}));
        if (elapsed.elapsed() >= otherSource * 400)
            reportEvent("VQservice", EVENTLOG_ERROR_TYPE, 0, 0, {QString::number(++otherSource)});
    }
    const qint64 seconds = elapsed.elapsed() / 1000;
    QThread::msleep(1100);
    ASSERT_TRUE(reportEvent("VQservice", EVENTLOG_INFORMATION_TYPE, 0, 2, {"Stop"}));

    qint64 written = 0;
    qint64 repeatedWritten = 0;
    HeldCounts held;
    int others = 0;
    for (const test::EventLogEntry &e : sandbox->eventLog()) {
        if (e.source != "ZAvud") {
            ++others;
            continue;
        }
        ++written;
        repeatedWritten += e.strings[0] == repeated;
        ASSERT_TRUE(heldCounts(e, held)) << e.text().toStdString();
    }
    EXPECT_EQ(others, otherSource + 1);
    EXPECT_LE(written, EventBurst * (seconds + 2));
    EXPECT_LE(repeatedWritten, seconds + 2);
    EXPECT_GT(held.likeThis, 0);
    EXPECT_GT(held.others, 0);
    EXPECT_EQ(written + held.likeThis + held.others, calls);
}

TEST_F(EventLogTest, UnwritableFileReportsFailure)
{
    qputenv("VQ_EVENTLOG_FILE", QFile::encodeName(sandbox->filePath("no/such/dir/log.jsonl")));
    EXPECT_FALSE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"x"}));
}

} // namespace

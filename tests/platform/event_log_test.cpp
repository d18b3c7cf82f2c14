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
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                reportEvent("thread", EVENTLOG_ERROR_TYPE, 0, t * 1000 + i,
                            {QString(300, QChar('a' + t))});
        });
    }
    for (auto &th : threads)
        th.join();
    const auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), 1601u);
    EXPECT_EQ(entries[0].strings, (QStringList{"a", "b"}));
    EXPECT_EQ(entries[0].category, 3);
    for (size_t i = 1; i < entries.size(); ++i)
        ASSERT_EQ(entries[i].text(), QString(300, QChar('a' + entries[i].id / 1000)));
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

TEST_F(EventLogTest, UnwritableFileReportsFailure)
{
    qputenv("VQ_EVENTLOG_FILE", QFile::encodeName(sandbox->filePath("no/such/dir/log.jsonl")));
    EXPECT_FALSE(reportEvent("ZAvud", EVENTLOG_ERROR_TYPE, 0, 0, {"x"}));
}

} // namespace

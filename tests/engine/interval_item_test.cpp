/*
 * Tests the interval items that a sensor's tick runs: template expansion by FormatTemplate, grid
 * timing of Tick through a counting subclass, parsing of the interval attribute, and the HTTP
 * poster against a local server. IntervalItemTest builds a one-sensor engine on port 300 with
 * value 23.5, under a fake clock set to 14:05:00 on 5 January 2024, and holds EngineLocker around
 * every call into engine objects. Items are built on new child elements of the sensor's node, so
 * their interval and CDATA template come from that XML. PosterTest adds an HTTP server and, after
 * each Execute, waits for the peer worker's request work to end.
 */
#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/interval_item.h"
#include "engine/interval_poster.h"
#include "engine/peer_worker.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "support/http_get.h"
#include "support/logger.h"
#include "tests/support/http_server.h"
#include "tests/support/interval_fixture.h"
#include "tests/support/log_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace vq;
using namespace vq::test;

namespace
{

const TDateTime Start = at(2024, 1, 5, 14, 5, 0);
// TDateTime counts days, so these are fractions of a day; for example, 15 * Second is 15/86400.
constexpr double Second = 1.0 / 86400.0;
constexpr double Minute = 1.0 / 1440.0;

// Counts its runs; can be told to fail.
class CountingItem : public TIntervalItem
{
public:
    using TIntervalItem::TIntervalItem;
    // When fail is set, it throws before counting, so a failed run leaves runs unchanged.
    bool Execute(TVQ *) override
    {
        if (fail)
            throw Exception(QStringLiteral("disk full"));
        ++runs;
        return true;
    }
    int runs = 0;
    bool fail = false;
};

class IntervalItemTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        clock = std::make_unique<FakeClock>(Start);
        engine = std::make_unique<OneSensorEngine>(
            *sandbox, R"(<root><VQ comport="300" caption="Hall"/></root>)");
        engine->setValue(23.5f);
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp: the engine before the clock.
        engine.reset();
        clock.reset();
        SandboxTest::TearDown();
    }

    TVQ *sensor() const { return engine->sensor(); }

    // A new element under the sensor's element, with the given attribute and CDATA template.
    xmlNodePtr element(const char *name, const char *interval = nullptr,
                       const char *cdata = nullptr)
    {
        EngineLocker lock;
        // The new node becomes part of the sensor's document tree.
        xmlNodePtr node = xmlNewChild(sensor()->FNode, nullptr, BAD_CAST name, nullptr);
        if (interval)
            xmlSetProp(node, BAD_CAST "interval", BAD_CAST interval);
        if (cdata)
            xmlAddChild(node, xmlNewCDataBlock(node->doc, BAD_CAST cdata, int(strlen(cdata))));
        return node;
    }

    CountingItem *item(const char *interval)
    {
        EngineLocker lock;
        return new CountingItem(sensor(), element("item", interval));
    }

    // Ticks once at the given time; the item's runs so far.
    int tickAt(CountingItem *i, TDateTime when)
    {
        // The clock is set before the tick, which reads the current time to decide whether a grid
        // point has passed.
        clock->set(when);
        EngineLocker lock;
        i->Tick(sensor());
        return i->runs;
    }

    QString expand(const QString &templ)
    {
        EngineLocker lock;
        return TIntervalItem::FormatTemplate(templ, sensor());
    }

    ScopedLocale locale;
    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<OneSensorEngine> engine;
};

struct TemplateCase {
    const char *templ;
    QString expected;
};

TEST_F(IntervalItemTest, TemplateTokens)
{
    const QString error = QStringLiteral("!chyba prevodu!");
    // A token is text between two percent signs, and a closing percent also opens the next token,
    // so "%VALUE%value%VALUE%" expands three times. An unknown or unfinished token leaves its
    // text. A char code keeps only its low byte: 321 - 256 = 65 and -191 + 256 = 65, both giving
    // "A". A malformed code, as in "%#anchor%", replaces the whole result with the error text.
    // DATETIME without a closed "(...)" uses the default format, and text after ")" is dropped.
    const TemplateCase cases[] = {
        {"", ""},
        {"T=", "T="},
        {"T=%VALUE%C", "T= 23.5C"},
        {"%value%", " 23.5"},
        {"%Value", "Value"},
        {"50%", "50"},
        {"a%%b", "ab"},
        {"%FOO%x", "FOOx"},
        {"%#13%%#10%", "\r\n"},
        {"%#321%", "A"},
        {"%#$41%", "A"},
        {"%#x41%%#0X42%%#0x4a%", "ABJ"},
        {"%# 65%%#+66%%#-191%", "ABA"},
        {"%#-1%", QString(QChar(0xff))},
        {"%#-2147483648%", QString(QChar(0))},
        {"%#x%", error},
        {"%#%", error},
        {"%#0x%", error},
        {"%#65 %", error},
        {"%#2147483648%", error},
        {"%#$G%", error},
        {"%VALUE%value%VALUE%", " 23.5 23.5 23.5"},
        {"%VALUE%#anchor%VALUE%", error},
        {"%VALUE% at %DATETIME(hh:nn)%", " 23.5 at 14:05"},
        {"%DATETIME%", "5.1.2024 14:05:00"},
        {"%datetime(hh:nn%", "5.1.2024 14:05:00"},
        {"%DATETIME(dd/mm/yyyy)%", "05.01.2024"},
        {"%DATETIME(yyyymmdd) rest%", "20240105"},
        {"x%DATETIMEhh%y", "x5.1.2024 14:05:00y"},
    };
    for (const TemplateCase &c : cases)
        EXPECT_EQ(expand(QString::fromUtf8(c.templ)), c.expected) << c.templ;
}

TEST_F(IntervalItemTest, ValueTokenFollowsConnectionAndLocale)
{
    engine->disconnect();
    // A disconnected sensor expands to "Err" instead of a number.
    EXPECT_EQ(expand("v=%VALUE%"), "v=Err");

    ScopedLocale comma(u',');
    // The value is padded to five characters with one decimal, using the locale's separator; for
    // example, 5.0 gives "  5,0".
    const std::pair<float, const char *> values[] = {
        {23.5f, " 23,5"}, {-12.5f, "-12,5"}, {123.4f, "123,4"}, {5.0f, "  5,0"}};
    for (const auto &[value, text] : values) {
        engine->setValue(value);
        EXPECT_EQ(expand("%VALUE%"), QString::fromLatin1(text));
    }
}

TEST_F(IntervalItemTest, FirstRunFifteenSecondsAfterCreationThenOnTheGrid)
{
    CountingItem *i = item("5");
    // The interval is kept in days: 5 minutes is 5/1440.
    EXPECT_DOUBLE_EQ(i->GetInterval(), 5 * Minute);
    EXPECT_EQ(tickAt(i, Start + 14 * Second), 0);
    // The first run is due 15 s after creation, at 14:05:15. Later points fall every 5 minutes
    // from there, at 14:10:15 and 14:15:15, and the tick at 14:15:20 makes the third run.
    EXPECT_EQ(tickAt(i, Start + 15 * Second), 1);
    EXPECT_EQ(tickAt(i, Start + 16 * Second), 1);
    EXPECT_EQ(tickAt(i, Start + 5 * Minute + 14 * Second), 1);
    EXPECT_EQ(tickAt(i, Start + 5 * Minute + 15 * Second), 2);
    EXPECT_EQ(tickAt(i, Start + 10 * Minute + 20 * Second), 3);
    EXPECT_EQ(tickAt(i, Start + 10 * Minute + 21 * Second), 3);
}

TEST_F(IntervalItemTest, MissedPointsAreMadeUpOnePerTick)
{
    CountingItem *i = item("1");
    EXPECT_EQ(tickAt(i, Start + 15 * Second), 1);
    // The tick pass comes three minutes late: one run per tick until the grid is caught up.
    const TDateTime late = Start + 15 * Second + 3 * Minute + Second;
    EXPECT_EQ(tickAt(i, late), 2);
    EXPECT_EQ(tickAt(i, late + Second), 3);
    EXPECT_EQ(tickAt(i, late + 2 * Second), 4);
    EXPECT_EQ(tickAt(i, late + 3 * Second), 4);
    EXPECT_EQ(tickAt(i, Start + 15 * Second + 4 * Minute), 5);
    // The clock set back: nothing until the next grid point has passed again.
    EXPECT_EQ(tickAt(i, Start), 5);
    EXPECT_EQ(tickAt(i, Start + 15 * Second + 5 * Minute), 6);
}

TEST_F(IntervalItemTest, PeriodZeroRunsAtEveryTick)
{
    // With interval 0, every tick runs, even with the clock unchanged.
    CountingItem *i = item("0");
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(tickAt(i, Start + 30 * Second), n);
}

TEST_F(IntervalItemTest, HourLongPeriodsAreAccepted)
{
    for (const char *minutes : {"60", "90", "1440"}) {
        CountingItem *i = item(minutes);
        EXPECT_DOUBLE_EQ(i->GetInterval(), QByteArray(minutes).toInt() * Minute);
    }
    CountingItem *hourly = item("60");
    EXPECT_EQ(tickAt(hourly, Start + 15 * Second), 1);
    EXPECT_EQ(tickAt(hourly, Start + 59 * Minute), 1);
    EXPECT_EQ(tickAt(hourly, Start + 60 * Minute + 15 * Second), 2);
}

TEST_F(IntervalItemTest, BadIntervalFailsTheItem)
{
    const std::pair<const char *, const char *> cases[] = {
        {"-1", "Invalid argument to time encode"},
        {"abc", "'abc' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
    };
    for (const auto &[interval, message] : cases) {
        EngineLocker lock;
        try {
            // The constructor must throw; ADD_FAILURE is reached only if it does not.
            CountingItem bad(sensor(), element("item", interval));
            ADD_FAILURE() << interval;
        } catch (const Exception &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(message));
        }
    }
}

TEST_F(IntervalItemTest, FailedRunLeavesTheItemDue)
{
    CountingItem *i = item("1");
    i->fail = true;
    clock->set(Start + 15 * Second);
    {
        EngineLocker lock;
        // Each failing tick throws again because the point stays due. Once the item stops failing,
        // 16 s makes the single run and 17 s finds nothing more.
        EXPECT_THROW(i->Tick(sensor()), Exception);
        EXPECT_THROW(i->Tick(sensor()), Exception);
    }
    i->fail = false;
    EXPECT_EQ(tickAt(i, Start + 16 * Second), 1);
    EXPECT_EQ(tickAt(i, Start + 17 * Second), 1);
}

class PosterTest : public IntervalItemTest
{
protected:
    void SetUp() override
    {
        IntervalItemTest::SetUp();
        ASSERT_TRUE(http.isRunning());
    }

    // Executes a poster and waits until its request has ended.
    bool post(const char *cdata)
    {
        bool queued = false;
        {
            EngineLocker lock;
            // Interval "0" makes the poster run at once. Execute returns whether a request was
            // queued, and the poster is destroyed at the end of the scope.
            TIntervalPoster poster(sensor(), element("HTMLPOST", "0", cdata));
            queued = poster.Execute(sensor());
        }
        EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Request, 20000));
        return queued;
    }

    // Posts each template in DebugMode; the texts the logger wrote.
    QStringList postLogged(const QList<QByteArray> &templates)
    {
        const QString logDir = sandbox->filePath("log");
        QDir().mkpath(logDir);
        const QString cwd = QDir::currentPath();
        // The working directory is restored after StopLogger, and DebugMode is switched off again.
        QDir::setCurrent(logDir); // the logger writes to the current directory
        DebugMode = true;
        StartLogger();
        for (const QByteArray &t : templates)
            EXPECT_TRUE(post(t.constData())) << t.constData();
        StopLogger();
        DebugMode = false;
        QDir::setCurrent(cwd);
        return allLogTexts(logDir);
    }

    HttpServer http;
};

TEST_F(PosterTest, RequestsTheExpandedUrlAndLogsTheReply)
{
    engine->setValue(-12.5f);
    const QStringList log =
        postLogged({http.url("/echo?v=%VALUE%&t=%DATETIME(hhnn)%&c=%#65%").toUtf8()});

    // -12.5 needs no padding, so no %20 appears. "hhnn" gives 1405, and %#65% gives "A".
    EXPECT_EQ(http.requests(), QStringList{"GET /echo?v=-12.5&t=1405&c=A HTTP/1.1"});
    const QString expanded = http.url("/echo?v=-12.5&t=1405&c=A");
    EXPECT_EQ(log, (QStringList{"[Hall] HTTP GET - url: " + expanded,
                                "[Hall] HTTP GET - rcv: /echo?v=-12.5&t=1405&c=A"}));
}

// The reply only goes into the log: empty, a status, or a body cut at its bound.
TEST_F(PosterTest, RepliesAreOnlyLogged)
{
    const QStringList log =
        postLogged({http.url("/empty").toUtf8(), "%#x%", http.url("/notfound").toUtf8(),
                    http.url("/big?size=1100000").toUtf8()});
    const QString get = QStringLiteral("[Hall] HTTP GET - ");
    // Each of the four templates logs a url line and a rcv line, even the erroneous one, which is
    // still requested with its blanks shown as {$20}. The ninth line reports that the big reply,
    // larger than 1048576 bytes, was cut, and its rcv text holds MaxUrlTextBytes bytes.
    ASSERT_EQ(log.size(), 9);
    EXPECT_EQ(log.mid(0, 7), (QStringList{get + "url: " + http.url("/empty"),
                                          get + "rcv: ", get + "url: !chyba{$20}prevodu!",
                                          get + "rcv: ", get + "url: " + http.url("/notfound"),
                                          get + "rcv: Status:404",
                                          get + "url: " + http.url("/big?size=1100000")}));
    EXPECT_EQ(log[7].size(), (get + "rcv: ").size() + MaxUrlTextBytes);
    EXPECT_EQ(log[8], get + "rcv cut after 1048576 bytes, the rest not read");
}

TEST_F(PosterTest, BlanksAndOtherBytesGoOutPercentEncoded)
{
    engine->setValue(23.5f);
    EXPECT_TRUE(post(http.url("/echo?v=%VALUE%&x=%#9%%#200%").toUtf8().constData()));
    // The tab becomes %09. Char 200 is U+00C8, which is C3 88 in UTF-8, so it goes out as %C3%88.
    EXPECT_EQ(http.requests(), QStringList{"GET /echo?v=%2023.5&x=%09%C3%88 HTTP/1.1"});
}

TEST_F(PosterTest, NoTemplateRequestsNothing)
{
    // A null or empty CDATA gives no template, so nothing is queued.
    EXPECT_FALSE(post(nullptr));
    EXPECT_FALSE(post(""));
    {
        // Plain text is no template.
        EngineLocker lock;
        xmlNodePtr node = element("HTMLPOST", "0");
        xmlNodeAddContent(node, BAD_CAST http.url("/ok").toUtf8().constData());
        TIntervalPoster poster(sensor(), node);
        EXPECT_FALSE(poster.Execute(sensor()));
    }
    EXPECT_TRUE(http.requests().isEmpty());
}

TEST_F(PosterTest, ServerThatNeverAnswersEndsAfterTheTimeOut)
{
    // exchange sets 500 ms and returns the old values, which are restored at the end.
    const int savedReceive = InternetReceiveTimeout.exchange(500);
    const int savedSend = InternetSendTimeout.exchange(500);
    xmlNodePtr node = element("HTMLPOST", "0", http.url("/hang").toUtf8().constData());
    TIntervalPoster *poster = nullptr;
    {
        EngineLocker lock;
        poster = new TIntervalPoster(sensor(), node);
    }
    clock->set(Start + 15 * Second);
    QElapsedTimer timer;
    timer.start();
    {
        EngineLocker lock;
        poster->Tick(sensor()); // the tick goes on after the time-out
        sensor()->Tick();
    }
    // The tick must come back well within 10000 ms, even though the server never answers.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(http.waitForRequests(2));
    InternetReceiveTimeout = savedReceive;
    InternetSendTimeout = savedSend;
}

} // namespace

#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/peer_worker.h"
#include "engine/sensor.h"
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/log_files.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include "tests/support/qt_print.h"
#include <QFile>

#include <gtest/gtest.h>
#include <memory>

using namespace vq;

void PrintTo(TConditionState state, std::ostream *os)
{
    *os << "state " << int(state);
}

namespace
{

// One sensor (on a port that does not exist: no tick thread, no data but what a test feeds)
// built from "<VQ>" + xml + "</VQ>", with a clock the test moves.
class ConditionTest : public test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        test::ensureCoreApplication();
        RegionalSettings::setCurrent(RegionalSettings{});
        EngineTiming timing = test::ScopedEngineTiming::quiet();
        timing.clock = [this] { return now; };
        m_timing = std::make_unique<test::ScopedEngineTiming>(timing);
    }
    void TearDown() override
    {
        sensor.reset();
        doc.reset();
        m_timing.reset();
        SandboxTest::TearDown();
    }

    void load(const QByteArray &vqChildren, const QByteArray &rootChildren = {})
    {
        doc = ConfigDocument::loadMemory("<config><VQ comport=\"250\" caption=\"Boiler\">" +
                                         vqChildren + "</VQ>" + rootChildren + "</config>");
        sensor = std::make_unique<TVQ>(nullptr, findChildElement(doc->documentElement(), "VQ"));
    }
    TCondition *condition(int index = 0)
    {
        return sensor->findChildren<TCondition *>(Qt::FindDirectChildrenOnly).at(index);
    }
    TConditionItem *item(int index, int conditionIndex = 0)
    {
        return condition(conditionIndex)->Items().at(index);
    }

    // One line from the device, a second later than the last step.
    void line(const QByteArray &text)
    {
        now += 1.0 / 86400;
        EngineLocker lock;
        sensor->ProcessReceived(text + '\r');
    }
    void tick()
    {
        now += 1.0 / 86400;
        EngineLocker lock;
        sensor->Tick();
    }
    // Whether the item sent in the last step.
    bool sent(TConditionItem *i) const { return i->FLastFired == now; }

    TDateTime now = 46000.5;
    std::unique_ptr<ConfigDocument> doc;
    std::unique_ptr<TVQ> sensor;

private:
    std::unique_ptr<test::ScopedEngineTiming> m_timing;
};

} // namespace

// Connected values against thresholds, as Evaluate sorts them.
TEST_F(ConditionTest, EvaluateSortsValuesByThresholds)
{
    struct Case {
        QByteArray condition;
        float value;
        TConditionState state;
    };
    const QByteArray defaults = "<CONDITION/>";
    const QByteArray overlapping = "<CONDITION><min value=\"30\"/><max value=\"20\"/></CONDITION>";
    const QByteArray offBelowMax = "<CONDITION><max value=\"50\"/><off value=\"40\"/></CONDITION>";
    const Case cases[] = {
        {defaults, -60, csMin},
        {defaults, 20, csNormal},
        {defaults, 75, csMax},
        {defaults, 100, csMax},
        {defaults, 100.5f, csOff},
        // On a threshold: not crossed, so normal (never csError for a connected sensor).
        {defaults, 50, csNormal},
        {defaults, -55, csNormal},
        {"<CONDITION><max value=\"25.1\"/></CONDITION>", 25.1f, csNormal},
        {"<CONDITION><max value=\"25.1\"/></CONDITION>", 25.2f, csMax},
        {"<CONDITION><min value=\"5\"/><max value=\"5\"/></CONDITION>", 5, csNormal},
        {overlapping, 10, csMin},
        {overlapping, 25, csMax},
        {overlapping, 40, csMax},
        {overlapping, 30, csMax},
        {offBelowMax, 45, csOff},
        // Only the exact lower-case names are state elements: Min is ignored, -55 applies.
        {"<CONDITION><Min value=\"10\"/></CONDITION>", 0, csNormal},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.condition.toStdString() + " " + std::to_string(tc.value));
        load(tc.condition);
        sensor->FTemperature = tc.value;
        sensor->FValid = true;
        EngineLocker lock;
        condition()->Evaluate();
        EXPECT_EQ(condition()->FState, tc.state);
    }
}

TEST_F(ConditionTest, MessageFilter)
{
    struct Case {
        QString filter;
        QList<TConditionState> states;
    };
    const Case cases[] = {
        {QString(), {csNone, csMin, csMax, csError, csOff}},
        {QStringLiteral("all"), {}},
        {QStringLiteral("Min, Max"), {csMin, csMax}},
        {QStringLiteral("minmax"), {csMin, csMax}},
        {QStringLiteral("minimum and maximum"), {csMin, csMax}},
        {QStringLiteral("NORMAL only"), {csNormal}},
        {QStringLiteral("terminal"), {csMin}},
        {QStringLiteral("error;off"), {csError, csOff}},
    };
    for (const Case &tc : cases) {
        quint8 expected = 0;
        for (TConditionState s : tc.states)
            expected |= TConditionItem::stateBit(s);
        EXPECT_EQ(TConditionItem::MessagesFromFilter(tc.filter), expected)
            << tc.filter.toStdString();
    }
}

TEST_F(ConditionTest, ExpandMessage)
{
    struct Case {
        QByteArray element;
        float value;
        QString expected;
    };
    const Case cases[] = {
        {"<min>Now %value% C</min>", 7.5f, QStringLiteral("Now   7.5 C")},
        {"<min>%value%</min>", -12.5f, QStringLiteral("-12.5")},
        {"<min>100%% sure</min>", 0, QStringLiteral("100% sure")},
        {"<min>50 % more</min>", 0, QStringLiteral("50 % more")},
        {"<min>trailing %</min>", 0, QStringLiteral("trailing %")},
        {"<min>a%x%b</min>", 0, QStringLiteral("ab")},
        {"<min>[%VALUE%][% value %]</min>", 0, QStringLiteral("[][]")},
        {"<min value=\"-10\">below %conditionvalue%</min>", 0, QStringLiteral("below -10")},
        {"<min>below %conditionvalue%</min>", 0, QStringLiteral("below ")},
        {"<min><![CDATA[<b>%value%</b>]]></min>", 7.5f, QStringLiteral("<b>  7.5</b>")},
        {"<min/>", 0, QString()},
        {"<min>Kotelna přehřátá</min>", 0, QStringLiteral("Kotelna přehřátá")},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.element.toStdString());
        load("<CONDITION>" + tc.element + "</CONDITION>");
        sensor->FTemperature = tc.value;
        TCondition *c = condition();
        c->SetState(childElement(c->FNode, "min"), csMin);
        EXPECT_EQ(c->ExpandMessage(), tc.expected);
    }
}

TEST_F(ConditionTest, NoStateElementYetGivesEmptyMessage)
{
    load("<CONDITION/>");
    EXPECT_EQ(condition()->ExpandMessage(), QString());
}

// The first line is not evaluated; the second fires, and only items whose filter holds the
// state send. Each change of state fires once; the same state again fires nothing.
TEST_F(ConditionTest, ChangesOfStateFireItemsByFilter)
{
    load("<CONDITION><max value=\"30\">hot %value%</max><normal>ok</normal>"
         "<netmessage/><netmessage message=\"normal\"/><netmessage message=\"max\"/>"
         "<EMAIL/><NetMessage/></CONDITION>");
    ASSERT_EQ(condition()->Items().size(), 3); // EMAIL and NetMessage are no items
    TConditionItem *any = item(0), *normal = item(1), *max = item(2);

    line("+20.0C");
    EXPECT_EQ(condition()->FState, csNone);
    line("+21.0C");
    EXPECT_EQ(condition()->FState, csNormal);
    EXPECT_FALSE(sent(any));
    EXPECT_TRUE(sent(normal));
    EXPECT_FALSE(sent(max));
    EXPECT_EQ(normal->FLastMessage, QStringLiteral("ok"));
    EXPECT_EQ(any->FLastMessage, QStringLiteral("ok")); // expanded although not sent

    line("+22.0C");
    EXPECT_FALSE(sent(normal));

    line("+35.0C");
    EXPECT_EQ(condition()->FState, csMax);
    EXPECT_TRUE(sent(any));
    EXPECT_FALSE(sent(normal));
    EXPECT_TRUE(sent(max));
    EXPECT_EQ(max->FLastMessage, QStringLiteral("hot  35.0"));
}

TEST_F(ConditionTest, FirstTickSettlesNormalWithoutMessage)
{
    load("<CONDITION><netmessage message=\"normal\"/></CONDITION>");
    line("+20.0C");
    tick();
    EXPECT_EQ(condition()->FState, csNormal);
    EXPECT_EQ(item(0)->FLastFired, 0);
    line("+21.0C"); // the state already held: nothing fires
    EXPECT_EQ(item(0)->FLastFired, 0);
}

// Not connected: the error items fire once per entry into the error element; after it, the
// first value fires its state even when it is the state held before.
TEST_F(ConditionTest, ErrorFiresOncePerEntry)
{
    load("<CONDITION><error>lost</error><netmessage/><netmessage message=\"normal\"/></CONDITION>");
    TConditionItem *err = item(0), *normal = item(1);
    tick(); // csNone -> csNormal, silently
    tick(); // never connected: error
    EXPECT_EQ(condition()->FState, csError);
    EXPECT_TRUE(sent(err));
    EXPECT_EQ(err->FLastMessage, QStringLiteral("lost"));
    tick();
    EXPECT_FALSE(sent(err));

    line("+20.0C"); // first line: not evaluated
    line("+20.0C");
    EXPECT_EQ(condition()->FState, csNormal);
    EXPECT_TRUE(sent(normal));

    // 20 ticks without a byte: the next tick finds the sensor not connected, error fires again.
    for (int i = 0; i < 20; ++i)
        tick();
    EXPECT_EQ(condition()->FState, csNormal);
    tick();
    EXPECT_EQ(condition()->FState, csError);
    EXPECT_TRUE(sent(err));
}

// A line that does not parse stores csError without firing; the next tick enters the error
// element and fires.
TEST_F(ConditionTest, UnparsableLineStoresErrorThenTickFires)
{
    load("<CONDITION><netmessage message=\"error\"/></CONDITION>");
    line("garbage");
    line("garbage");
    EXPECT_EQ(condition()->FState, csError);
    EXPECT_EQ(item(0)->FLastFired, 0);
    tick();
    EXPECT_TRUE(sent(item(0)));
}

TEST_F(ConditionTest, RepeatsComeByInterval)
{
    load("<CONDITION><max value=\"30\"/><netmessage repeatinterval=\"5\" message=\"max\"/>"
         "<netmessage repeatinterval=\"90\" message=\"max\"/>"
         "<netmessage repeatinterval=\"5\" message=\"normal\"/></CONDITION>");
    TConditionItem *five = item(0), *ninety = item(1), *outside = item(2);
    EXPECT_EQ(ninety->FRepeatInterval, 90);
    line("+35.0C");
    line("+35.0C");
    const TDateTime first = now;
    EXPECT_TRUE(sent(five));

    now = first + 4.9 / 1440;
    {
        EngineLocker lock;
        EXPECT_TRUE(condition()->CheckRepeats()); // only the never-sent item is due
    }
    EXPECT_FALSE(sent(five));
    EXPECT_FALSE(sent(ninety));
    EXPECT_EQ(outside->FLastFired, 0); // due at every check, sends nothing

    now = first + 5.01 / 1440;
    {
        EngineLocker lock;
        EXPECT_TRUE(condition()->CheckRepeats());
    }
    EXPECT_TRUE(sent(five));
    EXPECT_FALSE(sent(ninety));

    now = first + 90.01 / 1440;
    {
        EngineLocker lock;
        condition()->CheckRepeats();
    }
    EXPECT_TRUE(sent(ninety));
}

TEST_F(ConditionTest, BadRepeatIntervalRefusesTheSensor)
{
    struct Case {
        QByteArray attribute;
        QString message;
    };
    const Case cases[] = {
        {"abc", QStringLiteral("'abc' is not a valid integer value")},
        {"-5", QStringLiteral("Invalid repeatinterval '-5': the minutes between repeats cannot "
                              "be negative")},
    };
    for (const Case &tc : cases) {
        try {
            load("<CONDITION><email repeatinterval=\"" + tc.attribute + "\"/></CONDITION>");
            ADD_FAILURE() << "accepted " << tc.attribute.constData();
        } catch (const Exception &e) {
            EXPECT_EQ(e.message(), tc.message);
        }
    }
}

TEST_F(ConditionTest, EmptyThresholdFailsEveryEvaluation)
{
    load("<CONDITION><max value=\"\"/><netmessage/></CONDITION>");
    line("+20.0C");
    EXPECT_THROW(line("+60.0C"), ConvertError);
    EXPECT_EQ(condition()->FState, csNone);
    tick();
    EXPECT_EQ(condition()->FState, csNormal);
}

// A comment in the state element: the expansion raises out of the firing; the state is set,
// and the items after the failing one do not fire.
TEST_F(ConditionTest, CommentInStateElementFailsTheFiring)
{
    load("<CONDITION><max value=\"30\">hot<!-- note --></max>"
         "<netmessage/><netmessage/></CONDITION>");
    line("+20.0C");
    try {
        line("+35.0C");
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Element does not contain a single text node"));
    }
    EXPECT_EQ(condition()->FState, csMax);
    EXPECT_EQ(item(1)->FLastFired, 0);
}

TEST_F(ConditionTest, TwoConditionsAreIndependent)
{
    load("<CONDITION><max value=\"30\"/><netmessage/></CONDITION>"
         "<CONDITION><max value=\"40\"/><netmessage/></CONDITION>");
    line("+20.0C");
    line("+35.0C");
    EXPECT_EQ(condition(0)->FState, csMax);
    EXPECT_EQ(condition(1)->FState, csNormal);
    EXPECT_TRUE(sent(item(0, 0)));
    EXPECT_FALSE(sent(item(0, 1)));
}

// Net send: the messenger runs without a shell with the address as one argument and the
// message on standard input; an address that would be an option is refused.
TEST_F(ConditionTest, NetSendRunsTheMessenger)
{
    const QString log = sandbox->filePath("netsend.log");
    const QString recorder = sandbox->filePath("netsend-recorder");
    {
        QFile script(recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n{ printf '%s|' \"$@\"; cat; echo; } >> '" + log.toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("VQ_NETSEND_COMMAND", recorder.toUtf8());

    load("<CONDITION><max value=\"30\">Hot; $(reboot) %value%</max>"
         "<netmessage address=\"boiler-pc; rm -rf /\"/><netmessage address=\"-h\"/>"
         "<netmessage/></CONDITION>");
    line("+20.0C");
    line("+35.0C");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sent(item(i))); // all count as sent, whatever became of them

    QStringList lines;
    EXPECT_TRUE(test::waitUntil([&] {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QString all = QString::fromUtf8(f.readAll());
        lines = all.split(u'\n', Qt::SkipEmptyParts);
        return all.endsWith(u'\n'); // a whole record: the recorder writes its line in parts
    }));
    test::spin(200); // nothing else may come
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              QStringLiteral("-N|-M|boiler-pc; rm -rf /|Hot; $(reboot)  35.0\n"));

    // A messenger that is missing fails silently.
    qputenv("VQ_NETSEND_COMMAND", sandbox->filePath("no-such-program").toUtf8());
    line("+20.0C");
    line("+36.0C");
    EXPECT_TRUE(sent(item(0)));
    qunsetenv("VQ_NETSEND_COMMAND");
}

// Messengers that hang: ten of one item live at a time, a firing beyond them starts nothing and
// says so in the log; once they have ended, a firing starts one again.
TEST_F(ConditionTest, HangingMessengersAreCapped)
{
    test::ScopedLogger log(sandbox->filePath("logs"));
    const QString started = sandbox->filePath("started");
    const QString release = sandbox->filePath("release");
    const QString messenger = sandbox->filePath("messenger");
    {
        QFile script(messenger);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho x >> '" + started.toUtf8() + "'\ni=0\nwhile [ ! -e '" +
                     release.toUtf8() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("VQ_NETSEND_COMMAND", messenger.toUtf8());
    auto startedCount = [&] {
        QFile f(started);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };

    load("<CONDITION><max value=\"30\"/>"
         "<netmessage address=\"ops-pc\" message=\"max normal\"/></CONDITION>");
    line("+20.0C");
    for (int i = 0; i < 8; ++i) { // 16 firings
        line("+35.0C");
        line("+20.0C");
    }
    ASSERT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return startedCount() >= 10; }, 20000));
    test::spin(300); // nothing more may start
    EXPECT_EQ(startedCount(), 10);
    EXPECT_EQ(log.texts(),
              QStringList(6, QStringLiteral("[Boiler] ! NET SEND dropped - 10 running")));

    ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));
    EXPECT_TRUE(test::waitUntil(
        [&] {
            line("+35.0C");
            line("+20.0C");
            return waitForPeerWork(PeerWorker::Kind::Notification, 5000) && startedCount() > 10;
        },
        20000));
    qunsetenv("VQ_NETSEND_COMMAND");
}

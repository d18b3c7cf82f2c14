// The engine end to end: a sensor on a pseudo-terminal crosses its thresholds, mails arrive at
// a real SMTP server, repeats come by the engine's clock, silence enters the error state, and
// the off state shuts the system down (through the sandbox's stand-in) after its wait.

#include "engine/condition.h"
#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/regional_settings.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pty_sensor.h"
#include "tests/support/qt_app.h"
#include "tests/support/qt_print.h"
#include "tests/support/smtp_server.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QPointer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace vq;
using namespace vq::test;

TEST(ConditionEngine, ThresholdsMailsRepeatsErrorAndShutdown)
{
    ensureCoreApplication();
    RegionalSettings::setCurrent(RegionalSettings{});
    Sandbox sandbox;
    SmtpServer smtp;
    ASSERT_TRUE(smtp.isRunning());
    PtySensor device(sandbox.dosDevices(), 7);

    static std::atomic<double> now{46000.5};
    EngineTiming timing = ScopedEngineTiming::fast(200, 20);
    timing.clock = [] { return now.load(); };
    ScopedEngineTiming scopedTiming(timing);

    installConfig(sandbox,
                  "<config>"
                  "<SMTP address=\"127.0.0.1\" port=\"" +
                      QByteArray::number(smtp.port()) +
                      "\" from=\"vq@example.org\" username=\"watch\" password=\"pw\"/>"
                      "<SHUTDOWN type=\"XP\" value=\"2\"/><SHUTDOWN type=\"DEFAULT\" value=\"9\"/>"
                      "<VQ comport=\"7\" caption=\"Kotelna\"><CONDITION>"
                      "<max value=\"30\">Hot %value% above %conditionvalue%</max>"
                      "<normal>Back to normal %value%</normal>"
                      "<error>Sensor silent</error>"
                      "<off value=\"60\" wait=\"0.01\">Switching off</off>"
                      "<email address=\"Boss &lt;boss@example.org&gt;\" message=\"max\" "
                      "repeatinterval=\"5\"/>"
                      "<email address=\"ops@example.org\" message=\"normal,error\"/>"
                      "</CONDITION></VQ></config>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    ASSERT_EQ(platform->Sensors().size(), 1);
    QPointer<TVQ> sensor = platform->Sensors().first();
    TCondition *condition = sensor->findChild<TCondition *>();
    auto state = [&] {
        EngineLocker lock;
        return condition->FState;
    };
    auto texts = [&] {
        QStringList list;
        for (const ReceivedMail &m : smtp.mails())
            list.append(m.to.join(u',') + u':' + m.subject + u':' + m.text.trimmed());
        return list;
    };
    // Waits while the device repeats the line: silence comes only where the test lets it,
    // however slow the machine.
    auto talkingUntil = [&](const QByteArray &line, const std::function<bool()> &done) {
        return waitUntil(
            [&] {
                device.writeLine(line);
                spin(50);
                return done();
            },
            10000);
    };
    auto mailsAtLeast = [&smtp](int count) {
        return [&smtp, count] { return smtp.mails().size() >= count; };
    };

    // The first line is not judged; the first tick settles normal without a mail.
    device.writeLine("+20.0C");
    ASSERT_TRUE(waitUntil([&] { return platform->TickCount() >= 2; }));
    EXPECT_EQ(state(), csNormal);

    ASSERT_TRUE(talkingUntil("+35.0C", mailsAtLeast(1)));
    EXPECT_EQ(state(), csMax);
    EXPECT_EQ(smtp.mails().first().header("To"), "Boss <boss@example.org>");
    EXPECT_EQ(smtp.mails().first().header("X-Priority"), "1");

    // Five minutes later by the engine's clock the max message comes again, once.
    now = now + 5.01 / 1440;
    ASSERT_TRUE(talkingUntil("+35.0C", mailsAtLeast(2)));
    const int ticks = platform->TickCount();
    ASSERT_TRUE(talkingUntil("+35.0C", [&] { return platform->TickCount() >= ticks + 5; }));
    EXPECT_EQ(smtp.mails().size(), 2);

    ASSERT_TRUE(talkingUntil("+25.5C", mailsAtLeast(3)));
    EXPECT_EQ(state(), csNormal);

    // Silence: after 20 ticks without a byte the error mail goes out, once.
    ASSERT_TRUE(smtp.waitForMails(4, 15000));
    EXPECT_EQ(state(), csError);
    const int errorTicks = platform->TickCount();
    ASSERT_TRUE(waitUntil([&] { return platform->TickCount() >= errorTicks + 5; }));
    EXPECT_EQ(texts(), QStringList({"boss@example.org:Kotelna:Hot  35.0 above 30",
                                    "boss@example.org:Kotelna:Hot  35.0 above 30",
                                    "ops@example.org:Kotelna:Back to normal  25.5",
                                    "ops@example.org:Kotelna:Sensor silent"}));

    // Off: the sensor comes back above the off threshold; 0.6 s later every sensor is closed and
    // the stand-in gets the DEFAULT flags (this system has no Windows name).
    // The device keeps talking, so the error state does not come back meanwhile.
    QElapsedTimer sinceOff;
    sinceOff.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            if (device.isPlugged())
                device.writeLine("+65.0C");
            spin(50);
            return !sandbox.shutdownCalls().isEmpty();
        },
        10000));
    EXPECT_GE(sinceOff.elapsed(), 550);
    EXPECT_EQ(sandbox.shutdownCalls(), QStringList{QStringLiteral("9")});
    EXPECT_TRUE(sensor.isNull());
    EXPECT_TRUE(platform->Sensors().isEmpty());
    EXPECT_EQ(smtp.mails().size(), 4) << texts().join(u'\n').toStdString(); // none sends for off

    platform.reset(); // the engine runs on without sensors until it is stopped
}

// A negative repeat interval refuses the sensor: the platform reports it with the element, and
// the reason in the entry after it.
TEST(ConditionEngine, NegativeRepeatIntervalRefusesTheSensor)
{
    ensureCoreApplication();
    Sandbox sandbox;
    ScopedEngineTiming timing;
    installConfig(sandbox, "<config><VQ comport=\"7\"><CONDITION>"
                           "<netmessage repeatinterval=\"-5\"/></CONDITION></VQ></config>");
    auto platform = std::make_unique<TVQPlatform>(nullptr);
    EXPECT_TRUE(platform->Sensors().isEmpty());
    // The port's own "Error: " entry comes first: the port is opened before the children.
    const std::vector<EventLogEntry> entries = sandbox.eventLog();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].text(), "Cannot create VQ subservice!\r<VQ comport=\"7\"><CONDITION>"
                                 "<netmessage repeatinterval=\"-5\"/></CONDITION></VQ>");
    EXPECT_EQ(entries[2].text(), "Error: Invalid repeatinterval '-5': the minutes between "
                                 "repeats cannot be negative");
    EXPECT_EQ(entries[2].type, 1);
}

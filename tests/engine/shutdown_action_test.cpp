#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/sensor.h"
#include "engine/shutdown_action.h"
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/windows_version.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/smtp_server.h"
#include "tests/support/wait.h"

#include "tests/support/qt_print.h"
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>

using namespace vq;

namespace
{

xmlNodePtr rootOf(const QByteArray &children, std::unique_ptr<ConfigDocument> &doc)
{
    doc = ConfigDocument::loadMemory("<config>" + children + "</config>");
    return doc->documentElement();
}

class VersionScope
{
public:
    explicit VersionScope(const OSVersionInfo &v) { setVersionForTesting(&v); }
    ~VersionScope() { setVersionForTesting(nullptr); }
};

// Registered sensors from "<config>" + xml + "</config>", each "VQ" one sensor on a port that
// does not exist. The shut-down frees them, so they are watched, not owned.
class ShutdownTest : public test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        test::ensureCoreApplication();
        RegionalSettings::setCurrent(RegionalSettings{});
    }
    void TearDown() override
    {
        CloseAllSensors(); // what the test left
        doc.reset();
        SandboxTest::TearDown();
    }

    void load(const QByteArray &children)
    {
        doc = ConfigDocument::loadMemory("<config>" + children + "</config>");
        int port = 240;
        for (xmlNodePtr child : childNodes(doc->documentElement())) {
            if (child->type != XML_ELEMENT_NODE || nodeName(child) != QLatin1String("VQ"))
                continue;
            xmlSetProp(child, BAD_CAST "comport", BAD_CAST QByteArray::number(port++).constData());
            auto *sensor = new TVQ(nullptr, child);
            sensor->Register();
            sensors.append(sensor);
        }
    }
    TCondition *condition() { return sensors.at(0)->findChild<TCondition *>(); }
    void line(const QByteArray &text)
    {
        EngineLocker lock;
        sensors.at(0)->ProcessReceived(text + '\r');
    }
    int timers() { return condition()->findChildren<QTimer *>().size(); }
    bool allSensorsGone() const
    {
        for (const auto &s : sensors) {
            if (s)
                return false;
        }
        return SensorList.empty();
    }

    std::unique_ptr<ConfigDocument> doc;
    QList<QPointer<TVQ>> sensors;
};

const QByteArray shortWait = "<VQ><CONDITION><off value=\"40\" wait=\"0.005\"/></CONDITION></VQ>";

} // namespace

TEST(ShutdownFlags, ChosenFromShutdownElements)
{
    struct Case {
        QByteArray children;
        QString os;
        quint32 flags;
    };
    const Case cases[] = {
        {"", QString(), 12},
        {"<SHUTDOWN type=\"XP\" value=\"9\"/>", QString(), 12},
        {"<SHUTDOWN type=\"xp\" value=\"9\"/>", QStringLiteral("XP"), 9},
        {"<SHUTDOWN type=\"XP\" value=\"9\"/><SHUTDOWN type=\"XP\" value=\"1\"/>",
         QStringLiteral("XP"), 9},
        {"<shutdown type=\"XP\" value=\"9\"/>", QStringLiteral("XP"), 12},
        // Without a Windows name only an empty type names the running system.
        {"<SHUTDOWN type=\"\" value=\"2\"/>", QString(), 2},
        // DEFAULT gives the flags when no element names the version, without ending the walk.
        {"<SHUTDOWN type=\"default\" value=\"1\"/>", QString(), 1},
        {"<SHUTDOWN type=\"DEFAULT\" value=\"1\"/><SHUTDOWN type=\"DEFAULT\" value=\"2\"/>",
         QString(), 1},
        {"<SHUTDOWN type=\"DEFAULT\" value=\"1\"/><SHUTDOWN type=\"XP\" value=\"6\"/>",
         QStringLiteral("XP"), 6},
        {"<SHUTDOWN type=\"DEFAULT\" value=\"1\"/><SHUTDOWN type=\"XP\" value=\"6\"/>", QString(),
         1},
        // A DEFAULT without a usable value spoils nothing when a later element names the system.
        {"<SHUTDOWN type=\"DEFAULT\"/><SHUTDOWN type=\"\" value=\"2\"/>", QString(), 2},
        {"<SHUTDOWN type=\"Default\" value=\"x\"/><SHUTDOWN type=\"XP\" value=\"6\"/>",
         QStringLiteral("XP"), 6},
        // A chosen element is not examined further: the broken one after it is never reached.
        {"<SHUTDOWN type=\"XP\" value=\"5\"/><SHUTDOWN value=\"x\"/>", QStringLiteral("XP"), 5},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.children.toStdString());
        std::unique_ptr<ConfigDocument> doc;
        EXPECT_EQ(chooseShutdownFlags(rootOf(tc.children, doc), tc.os), tc.flags);
    }
}

TEST(ShutdownFlags, BrokenElementsRaise)
{
    const QByteArray cases[] = {
        "<SHUTDOWN value=\"9\"/>",
        "<SHUTDOWN type=\"\"/>",
        "<SHUTDOWN type=\"\" value=\"nine\"/>",
        "<SHUTDOWN type=\"DEFAULT\" value=\"\"/>",
        "<SHUTDOWN type=\"DEFAULT\"/><SHUTDOWN type=\"XP\" value=\"6\"/>",
    };
    for (const QByteArray &children : cases) {
        std::unique_ptr<ConfigDocument> doc;
        EXPECT_THROW(chooseShutdownFlags(rootOf(children, doc), QString()), Exception)
            << children.constData();
    }
}

TEST(ShutdownFlags, WindowsNames)
{
    EXPECT_EQ(GetOSName(), QString()); // this system has no Windows version
    struct Case {
        OSVersionInfo version;
        QString name;
    };
    const Case cases[] = {
        {{0, 3, 11, {}}, QStringLiteral("3.x")},
        {{1, 4, 0, {}}, QStringLiteral("95")},
        {{1, 4, 10, " A "}, QStringLiteral("98SE")},
        {{1, 4, 10, ""}, QStringLiteral("98")},
        {{1, 4, 90, {}}, QStringLiteral("ME")},
        {{1, 5, 0, {}}, QString()},
        {{2, 3, 51, {}}, QStringLiteral("NT")},
        {{2, 5, 0, {}}, QStringLiteral("2000")},
        {{2, 5, 1, {}}, QStringLiteral("XP")},
        {{2, 6, 0, {}}, QString()},
        {{3, 5, 1, {}}, QString()},
    };
    for (const Case &tc : cases) {
        VersionScope scope(tc.version);
        EXPECT_EQ(GetOSName(), tc.name) << tc.version.platformId << " " << tc.version.majorVersion
                                        << "." << tc.version.minorVersion;
    }
}

// After the wait every sensor is closed and freed, then the stand-in runs with the flags.
TEST_F(ShutdownTest, ShutsDownAfterTheWait)
{
    load(shortWait + "<VQ/><VQ/><SHUTDOWN type=\"DEFAULT\" value=\"9\"/>");
    line("+20.0C");
    line("+45.0C");
    EXPECT_EQ(condition()->FState, csOff);
    EXPECT_EQ(timers(), 1);
    EXPECT_EQ(condition()->findChild<QTimer *>()->timerType(), Qt::PreciseTimer);
    EXPECT_TRUE(sandbox->shutdownCalls().isEmpty());

    ASSERT_TRUE(test::waitUntil([&] { return !sandbox->shutdownCalls().isEmpty(); }, 5000));
    EXPECT_TRUE(allSensorsGone());
    test::spin(100);
    EXPECT_EQ(sandbox->shutdownCalls(), QStringList{QStringLiteral("9")});
}

// off, max, off: the second entry finds the first timer pending and starts none; that timer
// shuts down once.
TEST_F(ShutdownTest, TwoEntriesGiveOneShutdown)
{
    load(shortWait);
    line("+20.0C");
    line("+45.0C");
    line("+30.0C");
    EXPECT_EQ(condition()->FState, csNormal); // leaving off cancels nothing
    line("+45.0C");
    line("+46.0C"); // off held: nothing new
    EXPECT_EQ(timers(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !sandbox->shutdownCalls().isEmpty(); }, 5000));
    test::spin(700);
    EXPECT_EQ(sandbox->shutdownCalls(), QStringList{QStringLiteral("12")});
    EXPECT_TRUE(allSensorsGone());
}

// A sensor flapping across its off value for a while keeps one timer, and the shut-down still
// comes at the end of the wait that began with the first entry.
TEST_F(ShutdownTest, FlappingAcrossOffAddsNoTimer)
{
    load("<VQ><CONDITION><off value=\"40\" wait=\"0.05\"/></CONDITION></VQ>");
    line("+20.0C");
    QElapsedTimer sinceOff;
    sinceOff.start();
    int entries = 0;
    while (sinceOff.elapsed() < 1000) {
        line("+45.0C");
        line("+30.0C");
        ++entries;
        test::spin(1);
    }
    EXPECT_GT(entries, 20);
    EXPECT_EQ(timers(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !sandbox->shutdownCalls().isEmpty(); }, 20000));
    EXPECT_GE(sinceOff.elapsed(), 3000);
    test::spin(200);
    EXPECT_EQ(sandbox->shutdownCalls(), QStringList{QStringLiteral("12")});
}

// The "off" mail is still on its way when the wait ends: the command waits until it has gone.
TEST_F(ShutdownTest, QueuedAlarmGoesOutBeforeTheCommand)
{
    test::SmtpServerOptions options;
    options.replyDelayMs = 150; // a mail takes about a second
    test::SmtpServer smtp(options);
    ASSERT_TRUE(smtp.isRunning());
    load("<SMTP address=\"127.0.0.1\" port=\"" + QByteArray::number(smtp.port()) +
         "\" from=\"vq@example.org\"/>"
         "<VQ><CONDITION><off value=\"40\" wait=\"0.002\">Switching off</off>"
         "<email address=\"boss@example.org\"/></CONDITION></VQ>");
    line("+20.0C");
    line("+45.0C");
    ASSERT_TRUE(test::waitUntil([&] { return !sandbox->shutdownCalls().isEmpty(); }, 20000));
    ASSERT_EQ(smtp.mails().size(), 1);
    EXPECT_EQ(smtp.mails().first().text, QStringLiteral("Switching off\n"));
}

TEST_F(ShutdownTest, StopDuringTheWaitCancels)
{
    load(shortWait);
    line("+20.0C");
    line("+45.0C");
    ASSERT_EQ(timers(), 1);
    {
        EngineLocker lock;
        std::unique_ptr<TVQ>(sensors.at(0).data()).reset(); // what the platform's stop does
    }
    test::spin(700);
    EXPECT_TRUE(sandbox->shutdownCalls().isEmpty());
}

// Such a timer would never fire: none is started.
TEST_F(ShutdownTest, WaitZeroNeverFires)
{
    load("<VQ><CONDITION><off value=\"40\" wait=\"0\"/></CONDITION></VQ>");
    line("+20.0C");
    line("+45.0C");
    line("+30.0C");
    line("+45.0C");
    EXPECT_EQ(timers(), 0);
    test::spin(500);
    EXPECT_TRUE(sandbox->shutdownCalls().isEmpty());
    EXPECT_FALSE(allSensorsGone());
}

TEST_F(ShutdownTest, BadWaitRaisesAndRetriesAtTheNextLine)
{
    load("<VQ><CONDITION><off value=\"40\" wait=\"soon\"/></CONDITION></VQ>");
    line("+20.0C");
    EXPECT_THROW(line("+45.0C"), ConvertError);
    EXPECT_EQ(timers(), 0);
    EXPECT_EQ(condition()->FState, csNone);
    EXPECT_THROW(line("+46.0C"), ConvertError);
}

// A broken SHUTDOWN element fails the handler before any sensor is closed; it fails again at
// every interval, and nothing is shut down.
TEST_F(ShutdownTest, BrokenShutdownElementClosesNothing)
{
    load(shortWait + "<SHUTDOWN value=\"9\"/>");
    line("+20.0C");
    line("+45.0C");
    test::spin(800);
    EXPECT_TRUE(sandbox->shutdownCalls().isEmpty());
    EXPECT_FALSE(allSensorsGone());
    EXPECT_EQ(timers(), 1);
}

TEST_F(ShutdownTest, DirectCallClosesSensorsThenShutsDown)
{
    load(shortWait);
    {
        EngineLocker lock;
        condition()->DoShutdown(nullptr);
    }
    EXPECT_TRUE(allSensorsGone());
    {
        EngineLocker lock;
        CloseAllSensors(); // an empty list: nothing to do
    }
    EXPECT_TRUE(test::waitUntil([&] { return !sandbox->shutdownCalls().isEmpty(); }));
}

TEST_F(ShutdownTest, SensorsAreFreedLastRegisteredFirst)
{
    load("<VQ/><VQ/><VQ/>");
    QList<int> freed;
    for (int i = 0; i < sensors.size(); ++i)
        QObject::connect(sensors.at(i), &QObject::destroyed, [&freed, i] { freed.append(i); });
    {
        EngineLocker lock;
        CloseAllSensors();
    }
    EXPECT_EQ(freed, QList<int>({2, 1, 0}));
    EXPECT_TRUE(allSensorsGone());
}

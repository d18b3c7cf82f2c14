/*
 * Tests the e-mail notifications that a sensor's condition items send through a local test SMTP
 * server. EmailTest loads a config holding a VQ sensor and an SMTP element, builds a TVQ from it,
 * and drives the condition by setting the temperature under EngineLocker and calling Evaluate.
 * Sending runs on notification peer workers, so lines() waits for that work, restarts the logger
 * to flush it, and splits the log files into texts. Tests compare those texts with what the server
 * recorded. The cases cover debug logging, a refused recipient, an unconvertible setting, a
 * missing SMTP element, conversations that run one after another, and the Date header.
 */
#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/engine_lock.h"
#include "engine/peer_worker.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/regional_settings.h"
#include "support/logger.h"
#include "tests/support/log_files.h"
#include "tests/support/qt_app.h"
#include "tests/support/qt_print.h"
#include "tests/support/sandbox.h"
#include "tests/support/smtp_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>

using namespace vq;
using test::SmtpServer;

namespace
{

// A sensor whose condition mails through the test's SMTP server; the logger writes into the
// sandbox, and lines() gives what it wrote.
class EmailTest : public test::SandboxTest
{
protected:
    // The working directory moves to the sandbox log folder before StartLogger, so the log files
    // are written there. Regional settings are reset so that values in the mail body are formatted
    // the same way on every machine.
    void SetUp() override
    {
        SandboxTest::SetUp();
        test::ensureCoreApplication();
        RegionalSettings::setCurrent(RegionalSettings{});
        m_oldDir = QDir::currentPath();
        m_logDir = sandbox->filePath("logs");
        QDir().mkpath(m_logDir);
        ASSERT_TRUE(QDir::setCurrent(m_logDir));
        StartLogger();
    }
    void TearDown() override
    {
        // The logger stops first; the sensor is released before the document it was built from,
        // and only then is the working directory restored.
        StopLogger();
        DebugMode = false;
        sensor.reset();
        doc.reset();
        QDir::setCurrent(m_oldDir);
        SandboxTest::TearDown();
    }

    // smtpAttributes go into "<SMTP .../>"; %PORT% becomes the server's port.
    void load(const SmtpServer &server, const QByteArray &smtpAttributes,
              const QByteArray &condition)
    {
        // %PORT% is replaced with the server's real port. The second SMTP element, whose address
        // is unused, checks that the first SMTP element is the one read.
        QByteArray smtp = smtpAttributes;
        smtp.replace("%PORT%", QByteArray::number(server.port()));
        doc = ConfigDocument::loadMemory(
            "<config><VQ comport=\"250\" caption=\"Kotelna\"><CONDITION>" + condition +
            "</CONDITION></VQ><SMTP " + smtp + "/><SMTP address=\"unused\"/></config>");
        // The sensor has no parent and reads its settings from the VQ element of this document.
        sensor = std::make_unique<TVQ>(nullptr, findChildElement(doc->documentElement(), "VQ"));
    }
    // The value enters max: its items fire.
    void enterMax(float value = 35) { evaluate(value); }
    // The engine lock is held while the reading is set, marked valid through FValid, and evaluated
    // against the condition's thresholds.
    void evaluate(float value)
    {
        EngineLocker lock;
        sensor->FTemperature = value;
        sensor->FValid = true;
        sensor->findChild<TCondition *>()->Evaluate();
    }
    // The texts logged so far; a text may hold CR LF (the body line), so lines are cut only
    // where a time stamp follows.
    QStringList lines()
    {
        // The conversations run on the items' workers.
        EXPECT_TRUE(waitForPeerWork(PeerWorker::Kind::Notification, 20000));
        // Restarting the logger makes the queued lines reach the files before they are read.
        StopLogger(); // writes what is queued
        StartLogger();
        QString all;
        for (const QString &name : test::logFileNames(m_logDir)) {
            QFile file(QDir(m_logDir).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        // A time stamp at the start, or right after a CR, begins each text; the trailing CR left
        // on the last text is removed.
        static const QRegularExpression stamp(QStringLiteral(R"((^|\r)\d\d:\d\d:\d\d\.\d\d\d; )"));
        QStringList texts = all.split(stamp, Qt::SkipEmptyParts);
        if (!texts.isEmpty() && texts.last().endsWith(u'\r'))
            texts.last().chop(1);
        return texts;
    }

    // doc is kept for the whole test because the sensor was built from its elements.
    std::unique_ptr<ConfigDocument> doc;
    std::unique_ptr<TVQ> sensor;

private:
    QString m_oldDir;
    QString m_logDir;
};

// The password is written with &amp;, so the server must receive "pw&1" after decoding.
const QByteArray standardSmtp =
    "address=\"127.0.0.1\" port=\"%PORT%\" from=\"vq@example.org\" username=\"watch\" "
    "password=\"pw&amp;1\"";

} // namespace

TEST_F(EmailTest, SuccessfulMailInDebugMode)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    load(server, standardSmtp,
         "<max value=\"30\">Hot: %value% C</max>"
         "<email address=\"Boss &lt;boss@example.org&gt;, &quot;Night, Shift&quot; "
         "&lt;night@example.org&gt;\"/>");
    // With DebugMode on, the EMAIL begin, field, sent and end lines are logged in addition to the
    // SMTP settings and status lines.
    DebugMode = true;
    enterMax(35);

    ASSERT_TRUE(server.waitForMails(1));
    const auto mail = server.mails().first();
    EXPECT_EQ(mail.from, QStringLiteral("vq@example.org"));
    // The envelope takes only the addresses; display names and the quoted name with a comma in it
    // are dropped.
    EXPECT_EQ(mail.to, QStringList({QStringLiteral("boss@example.org"),
                                    QStringLiteral("night@example.org")}));
    EXPECT_EQ(mail.subject, QStringLiteral("Kotelna"));
    // %value% becomes " 35.0" here. The body reaches the server ending in "\n", while the log
    // shows it ending in CR LF.
    EXPECT_EQ(mail.text, QStringLiteral("Hot:  35.0 C\n"));
    EXPECT_EQ(mail.header("X-Priority"), "1");
    EXPECT_EQ(server.logins(), QStringList{QStringLiteral("watch:pw&1")});

    const QString c = QStringLiteral("[Kotelna] > ");
    // The expected order is the message fields, then the SMTP settings with the password masked,
    // then the connection status, sent, disconnect and end.
    EXPECT_EQ(lines(),
              QStringList(
                  {c + "EMAIL <begin>", c + "EMAIL: From:vq@example.org",
                   c + "EMAIL: To  :Boss <boss@example.org>, \"Night, Shift\" <night@example.org>",
                   c + "EMAIL: Subj:Kotelna", c + "EMAIL: Body:Hot:  35.0 C\r\n",
                   c + "SMTP: Host:127.0.0.1", c + "SMTP: Port:" + QString::number(server.port()),
                   c + "SMTP: Username:watch", c + "SMTP: Password: *****",
                   c + "SMTP status: Connecting to 127.0.0.1.", c + "SMTP status: Connected.",
                   c + "SMTP status: Encoding text", c + "EMAIL <sended>",
                   c + "SMTP status: Disconnecting.", c + "SMTP status: Disconnected.",
                   c + "EMAIL <end>"}));
}

// Without DebugMode a failed mail leaves only the settings and status lines; the firing still
// counts as sent.
TEST_F(EmailTest, RefusedMailWithoutDebugMode)
{
    test::SmtpServerOptions options;
    // The server refuses this recipient, so it accepts no mail.
    options.refuseRecipients = {QStringLiteral("boss@example.org")};
    SmtpServer server(options);
    ASSERT_TRUE(server.isRunning());
    load(server, "address=\"localhost\" port=\"%PORT%\" username=\"watch\"",
         "<max value=\"30\">Hot</max><email address=\"boss@example.org\"/>");
    enterMax();
    // FLastFired is set even though delivery failed.
    TConditionItem *item = sensor->findChild<TCondition *>()->Items().first();
    EXPECT_GT(item->FLastFired, 0);

    const QString c = QStringLiteral("[Kotelna] > ");
    EXPECT_EQ(
        lines(),
        QStringList({c + "SMTP: Host:localhost", c + "SMTP: Port:" + QString::number(server.port()),
                     c + "SMTP: Username:watch", c + "SMTP: Password: *****",
                     c + "SMTP status: Resolving hostname localhost.",
                     c + "SMTP status: Connecting to 127.0.0.1.", c + "SMTP status: Connected.",
                     c + "SMTP status: Disconnecting.", c + "SMTP status: Disconnected."}));
    EXPECT_TRUE(server.mails().isEmpty());
    // Only one of user name and password: no authentication.
    EXPECT_FALSE(server.exchange().contains(QStringLiteral("C: AUTH LOGIN")));
}

TEST_F(EmailTest, SettingsThatDoNotConvertWriteNoSettingsLines)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    // "smtp" cannot be converted to the port number, so the exception comes before any SMTP
    // settings line: begin, four message lines, the exception and end make 7 texts.
    load(server, "address=\"127.0.0.1\" port=\"smtp\"",
         "<max value=\"30\">Hot</max><email address=\"boss@example.org\"/>");
    DebugMode = true;
    enterMax();
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 7);
    EXPECT_EQ(l[4], QStringLiteral("[Kotelna] > EMAIL: Body:Hot\r\n"));
    EXPECT_EQ(l[5],
              QStringLiteral("[Kotelna] > EMAIL exception: 'smtp' is not a valid integer value"));
    EXPECT_EQ(l[6], QStringLiteral("[Kotelna] > EMAIL <end>"));
}

TEST_F(EmailTest, MissingSmtpElementAndNoRecipientsFailQuietly)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    // With no SMTP element, the port falls back to 25, and the empty host ends in "Host not
    // found".
    doc = ConfigDocument::loadMemory("<config><VQ comport=\"250\" caption=\"K\"><CONDITION>"
                                     "<max value=\"30\"/><email address=\"a@example.org\"/>"
                                     "</CONDITION></VQ></config>");
    sensor = std::make_unique<TVQ>(nullptr, findChildElement(doc->documentElement(), "VQ"));
    DebugMode = true;
    enterMax();
    QStringList l = lines();
    EXPECT_TRUE(l.contains(QStringLiteral("[K] > SMTP: Port:25")));
    EXPECT_TRUE(l.contains(QStringLiteral("[K] > SMTP: Password: *****")));
    EXPECT_TRUE(l.contains(QStringLiteral("[K] > EMAIL exception: Host not found")));

    sensor.reset();
    // An email item without an address gives an empty To line and exactly one exception, and no
    // mail reaches the server.
    load(server, standardSmtp, "<max value=\"30\"/><email/>");
    enterMax();
    // The log files keep the texts from the first part, so mid skips that many texts.
    l = lines().mid(l.size());
    EXPECT_TRUE(l.contains(QStringLiteral("[Kotelna] > EMAIL: To  :")));
    EXPECT_EQ(l.filter(QStringLiteral("EMAIL exception: ")).size(), 1);
    EXPECT_TRUE(server.mails().isEmpty());
}

// The items of one change mail one after another, in the order of the items, and each change
// after the one before: no conversation begins before the last has ended, even with a server
// slow enough that side-by-side ones would overlap.
TEST_F(EmailTest, ItemsOfOneChangeMailOneAfterAnother)
{
    test::SmtpServerOptions slow;
    // A 30 ms delay per reply makes each conversation long enough that two running side by side
    // would overlap.
    slow.replyDelayMs = 30;
    SmtpServer server(slow);
    ASSERT_TRUE(server.isRunning());
    load(server, standardSmtp,
         "<max value=\"30\">Hot</max><min value=\"0\">Cold</min>"
         "<email address=\"first@example.org\"/><netmessage/>"
         "<email address=\"second@example.org\"/>");
    // 35 enters max and -5 enters min; each change fires both email items and the netmessage item.
    evaluate(35);
    evaluate(-5);
    ASSERT_TRUE(server.waitForMails(4, 30000));
    QStringList sent;
    for (const auto &mail : server.mails())
        sent.append(mail.to.join(u',') + u' ' + mail.text.trimmed());
    // Within a change the mails follow item order, and the second change's mails come after all of
    // the first's.
    EXPECT_EQ(sent, QStringList({QStringLiteral("first@example.org Hot"),
                                 QStringLiteral("second@example.org Hot"),
                                 QStringLiteral("first@example.org Cold"),
                                 QStringLiteral("second@example.org Cold")}));

    const QStringList l = lines();
    // Greeting and farewell of each conversation alternate.
    QStringList bounds;
    // A 220 greeting opens each conversation and a 221 reply closes it; strict alternation means
    // no two conversations overlap.
    for (const QString &line : server.exchange()) {
        if (line.startsWith(QLatin1String("S: 220 ")))
            bounds.append(QStringLiteral("begin"));
        if (line.startsWith(QLatin1String("S: 221 ")))
            bounds.append(QStringLiteral("end"));
    }
    EXPECT_EQ(bounds,
              QStringList({"begin", "end", "begin", "end", "begin", "end", "begin", "end"}));
    EXPECT_EQ(l.filter(QStringLiteral("SMTP status: Connected.")).size(), 4);
    // No log text may contain the plain password.
    for (const QString &line : l)
        EXPECT_FALSE(line.contains(QLatin1String("pw&1"))) << line.toStdString();
}

// A mail that waits behind a slow one is dated when its alarm fired, not when it goes out.
TEST_F(EmailTest, MailIsDatedWhenItsAlarmFired)
{
    test::SmtpServerOptions slow;
    slow.replyDelayMs = 150; // a conversation takes two seconds
    SmtpServer server(slow);
    ASSERT_TRUE(server.isRunning());
    load(server, standardSmtp,
         "<max value=\"30\">Hot</max><min value=\"0\">Cold</min>"
         "<email address=\"boss@example.org\"/>");
    enterMax();
    evaluate(-5);
    // The time is taken right after both firings; the Date of the queued cold mail must not be
    // later than this.
    const QDateTime fired = QDateTime::currentDateTime();
    ASSERT_TRUE(server.waitForMails(2, 30000));
    const auto cold = server.mails().at(1);
    ASSERT_EQ(cold.text, QStringLiteral("Cold\n"));
    const QDateTime date =
        QDateTime::fromString(QString::fromLatin1(cold.header("Date")), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << cold.header("Date").constData();
    EXPECT_LE(date, fired);
    // The lower bound keeps a date far in the past from passing.
    EXPECT_GT(date, fired.addSecs(-60));
}

// The e-mail action of a notification item: one complete SMTP conversation per mail.

#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/sensor.h"
#include "engine/smtp_client.h"
#include "engine/vq_platform.h"
#include "platform/exceptions.h"
#include "support/logger.h"
#include "support/utils.h"

#include <memory>
#include <optional>

namespace
{

// One mail as the item fired it: everything the conversation needs, read under the engine lock,
// and the lines the steps before the conversation wrote, which the worker logs in their place.
struct Mail {
    QString caption;
    bool debug = false;
    QStringList lines;
    // When set, converse raises it before any client exists, so the message reaches the debug log
    // and no connection is tried.
    std::optional<QString> failure; // the settings could not be read: the exception's message
    vq::MailMessage message;
    vq::SmtpSettings settings;
};

// Only for use inside a catch block: the bare throw rethrows the exception being handled, and
// without one it would terminate the program.
QString exceptionText()
{
    try {
        throw;
    } catch (const vq::Exception &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Runs later on the dispatch worker without the engine lock, using only the copied Mail; the
// cancel flag is passed on to the SMTP client.
void converse(const Mail &mail, const vq::CancelFlag &cancelled)
{
    auto log = [&mail](const QString &text) {
        vq::WriteLog(u'[' + mail.caption + QStringLiteral("] > ") + text);
    };
    // The lines gathered under the lock are written first, so the log keeps its order: settings,
    // then the conversation.
    for (const QString &line : mail.lines)
        log(line);

    std::unique_ptr<vq::SmtpClient> client;
    try {
        // A settings failure goes through the same catch as an SMTP failure; both are logged only
        // in debug mode.
        if (mail.failure)
            throw vq::Exception(*mail.failure);
        client = std::make_unique<vq::SmtpClient>(
            mail.settings,
            [&mail](const QString &status) { TConditionItem::SmtpStatus(mail.caption, status); },
            &cancelled);
        client->connectToServer();
        client->send(mail.message);
        if (mail.debug)
            log(QStringLiteral("EMAIL <sended>"));
    } catch (...) {
        if (mail.debug)
            log(QStringLiteral("EMAIL exception: ") + exceptionText());
    }
    // Runs after a failure too, whenever the client was built; client stays null only when the
    // settings failed or the constructor raised.
    if (client)
        client->disconnectFromServer();
    if (mail.debug)
        log(QStringLiteral("EMAIL <end>"));
}

} // namespace

void TConditionItem::SendEmail()
{
    // Shared with the queued job: the item's fields are read now, under the engine lock, and the
    // worker later sees only this copy.
    auto mail = std::make_shared<Mail>();
    mail->caption = FCondition->FSensor->GetCaption();
    mail->debug = DebugMode;
    QStringList &lines = mail->lines;

    if (DebugMode)
        lines << QStringLiteral("EMAIL <begin>");
    // An exception from reading the configuration is stored in failure instead of passing on, so a
    // job is still queued and reports it.
    try {
        xmlNodePtr smtp = vq::childElement(vq::rootElement(FNode), QStringLiteral("SMTP"));
        auto read = [](xmlNodePtr node, const char *name, const vq::Variant &defaultValue) {
            return vq::ReadXmlAttribute(node, QString::fromLatin1(name), defaultValue);
        };

        vq::MailMessage &message = mail->message;
        message.fromAddress = read(smtp, "from", QString()).toString();
        message.recipients = vq::parseAddressList(read(FNode, "address", QString()).toString());
        message.subject = mail->caption;
        message.body = FLastMessage;
        message.priority = 1;
        message.date = QDateTime::currentDateTime(); // fired now, whenever the queue sends it

        if (DebugMode) {
            QStringList to;
            for (const vq::MailAddress &a : message.recipients)
                to.append(a.text());
            lines << QStringLiteral("EMAIL: From:") + message.fromAddress
                  << QStringLiteral("EMAIL: To  :") + to.join(QStringLiteral(", "))
                  << QStringLiteral("EMAIL: Subj:") + message.subject
                  << QStringLiteral("EMAIL: Body:") + message.body + QStringLiteral("\r\n");
        }

        vq::SmtpSettings &settings = mail->settings;
        settings.host = read(smtp, "address", QString()).toString();
        // The port is 25 when the SMTP element has no "port" attribute.
        settings.port = vq::toInteger(read(smtp, "port", 25));
        settings.password = read(smtp, "password", QString()).toString();
        settings.username = read(smtp, "username", QString()).toString();
        // authLogin is set only when both the username and the password are non-empty.
        settings.authLogin = !settings.password.isEmpty() && !settings.username.isEmpty();

        // These four lines are queued even outside debug mode; the password itself is never
        // written.
        lines << QStringLiteral("SMTP: Host:") + settings.host
              << QStringLiteral("SMTP: Port:") + QString::number(settings.port)
              << QStringLiteral("SMTP: Username:") + settings.username
              << QStringLiteral("SMTP: Password: *****");
    } catch (...) {
        mail->failure = exceptionText();
    }
    // The lambda holds the shared Mail, so the mail outlives this call until the worker has run
    // it.
    FCondition->dispatch(QStringLiteral("EMAIL"),
                         [mail](const vq::CancelFlag &cancelled) { converse(*mail, cancelled); });
}

void TConditionItem::SmtpStatus(const QString &caption, const QString &statusText)
{
    vq::WriteLog(u'[' + caption + QStringLiteral("] > SMTP status: ") + statusText);
}

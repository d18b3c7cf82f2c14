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

void TConditionItem::SendEmail()
{
    TVQ *sensor = FCondition->FSensor;
    // The caption is read afresh for every line.
    auto log = [sensor](const QString &text) {
        vq::WriteLog(u'[' + sensor->GetCaption() + QStringLiteral("] > ") + text);
    };

    if (DebugMode)
        log(QStringLiteral("EMAIL <begin>"));
    std::unique_ptr<vq::SmtpClient> client;
    try {
        xmlNodePtr smtp = vq::childElement(vq::rootElement(FNode), QStringLiteral("SMTP"));
        auto read = [](xmlNodePtr node, const char *name, const vq::Variant &defaultValue) {
            return vq::ReadXmlAttribute(node, QString::fromLatin1(name), defaultValue);
        };

        vq::MailMessage message;
        message.fromAddress = read(smtp, "from", QString()).toString();
        message.recipients = vq::parseAddressList(read(FNode, "address", QString()).toString());
        message.subject = sensor->GetCaption();
        message.body = FLastMessage;
        message.priority = 1;

        if (DebugMode) {
            QStringList to;
            for (const vq::MailAddress &a : message.recipients)
                to.append(a.text());
            log(QStringLiteral("EMAIL: From:") + message.fromAddress);
            log(QStringLiteral("EMAIL: To  :") + to.join(QStringLiteral(", ")));
            log(QStringLiteral("EMAIL: Subj:") + message.subject);
            log(QStringLiteral("EMAIL: Body:") + message.body + QStringLiteral("\r\n"));
        }

        vq::SmtpSettings settings;
        settings.host = read(smtp, "address", QString()).toString();
        settings.port = vq::toInteger(read(smtp, "port", 25));
        settings.password = read(smtp, "password", QString()).toString();
        settings.username = read(smtp, "username", QString()).toString();
        settings.authLogin = !settings.password.isEmpty() && !settings.username.isEmpty();

        log(QStringLiteral("SMTP: Host:") + settings.host);
        log(QStringLiteral("SMTP: Port:") + QString::number(settings.port));
        log(QStringLiteral("SMTP: Username:") + settings.username);
        log(QStringLiteral("SMTP: Password: *****"));

        client = std::make_unique<vq::SmtpClient>(
            settings, [this](const QString &status) { SmtpStatus(status); });
        client->connectToServer();
        client->send(message);
        if (DebugMode)
            log(QStringLiteral("EMAIL <sended>"));
    } catch (const vq::Exception &e) {
        if (DebugMode)
            log(QStringLiteral("EMAIL exception: ") + e.message());
    } catch (const std::exception &e) {
        if (DebugMode)
            log(QStringLiteral("EMAIL exception: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        if (DebugMode)
            log(QStringLiteral("EMAIL exception: unknown"));
    }
    if (client)
        client->disconnectFromServer();
    if (DebugMode)
        log(QStringLiteral("EMAIL <end>"));
}

void TConditionItem::SmtpStatus(const QString &statusText)
{
    vq::WriteLog(u'[' + FCondition->FSensor->GetCaption() + QStringLiteral("] > SMTP status: ") +
                 statusText);
}

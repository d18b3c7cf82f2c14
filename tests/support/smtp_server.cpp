/*
 * Wraps the Python SMTP script for tests. The constructor turns the options into command-line
 * flags and starts the script. The accessors read back the numbered mail-*.json files and the log
 * files found in the temporary directory. Each accessor re-reads those files, so it reflects what
 * is there at the moment of the call. waitForMails hands waitUntil a check that mails() has
 * reached the wanted count.
 */
#include "tests/support/smtp_server.h"

#include "tests/support/text_files.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace vq::test
{


QByteArray ReceivedMail::header(const QByteArray &name) const
{
    // Headers end at the first blank line; without one, the whole message is searched.
    const qsizetype end = data.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = data.left(end < 0 ? data.size() : end).split('\n');
    QByteArray value;
    bool inside = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // Folded lines are appended with their leading whitespace, so "Subject: a" followed by "
        // b" gives "a b".
        if (inside && (line.startsWith(' ') || line.startsWith('\t'))) {
            value += line;
            continue;
        }
        // Only the first matching header is returned.
        if (inside)
            break;
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0) {
            value = line.mid(colon + 1).trimmed();
            inside = true;
        }
    }
    return value;
}

QByteArray ReceivedMail::body() const
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : data.mid(end + 4);
}

SmtpServer::SmtpServer(const SmtpServerOptions &options)
{
    // m_dir is declared before m_peer, so the directory exists before the script starts.
    QStringList args{QStringLiteral("--dir"), m_dir.path()};
    for (const QString &address : options.refuseRecipients)
        args << QStringLiteral("--refuse-rcpt") << address;
    if (options.refuseLogin)
        args << QStringLiteral("--refuse-login");
    if (options.noEhlo)
        args << QStringLiteral("--no-ehlo");
    if (options.silent)
        args << QStringLiteral("--silent");
    if (options.replyDelayMs > 0)
        args << QStringLiteral("--delay-ms") << QString::number(options.replyDelayMs);

    m_peer = std::make_unique<PythonPeer>(
        QStringLiteral(VQ_SOURCE_DIR "/tests/support/smtp_server.py"), args);
}

QList<ReceivedMail> SmtpServer::mails() const
{
    QStringList names = QDir(m_dir.path()).entryList({QStringLiteral("mail-*.json")}, QDir::Files);
    // "mail-" and ".json" are five characters each, so "mail-12.json" gives mid(5, 2) = "12".
    // Sorting by this number puts mail-10 after mail-9.
    auto number = [](const QString &n) { return n.mid(5, n.size() - 10).toInt(); };
    std::sort(names.begin(), names.end(),
              [&](const QString &a, const QString &b) { return number(a) < number(b); });
    QList<ReceivedMail> result;
    for (const QString &name : names) {
        QFile file(m_dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        ReceivedMail mail;
        mail.from = o.value(u"from").toString();
        for (const QJsonValue &v : o.value(u"to").toArray())
            mail.to.append(v.toString());
        // The message arrives as a JSON string; toLatin1 turns each character back into one byte.
        mail.data = o.value(u"data").toString().toLatin1();
        mail.subject = o.value(u"subject").toString();
        mail.text = o.value(u"text").toString();
        mail.parseError = o.value(u"parse_error").toString();
        result.append(mail);
    }
    return result;
}

bool SmtpServer::waitForMails(int count, int timeoutMs) const
{
    return waitUntil([&] { return mails().size() >= count; }, timeoutMs);
}

QStringList SmtpServer::exchange() const
{
    return readTextLines(m_dir.filePath(QStringLiteral("exchange.log")));
}

QStringList SmtpServer::logins() const
{
    return readTextLines(m_dir.filePath(QStringLiteral("auth.log")));
}

} // namespace vq::test

#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class QDeadlineTimer;
class QHostAddress;

namespace vq
{

// One mailbox of an address list: the display name (may be empty) and the address.
struct MailAddress {
    QString name;
    QString address;

    // The normalised form: the address alone, or the name (quoted when it needs it) and the
    // address in angle brackets.
    QString text() const;
    bool operator==(const MailAddress &) const = default;
};

// A mail header's address list (RFC 5322): mailboxes separated by commas, with display names,
// quoted strings, comments in parentheses and groups ("team: a@x, b@x;"). Empty members are
// skipped.
QList<MailAddress> parseAddressList(const QString &list);

struct MailMessage {
    QString fromAddress;
    QList<MailAddress> recipients;
    QString subject;
    QString body;     // line breaks of any kind become CR LF
    int priority = 1; // X-Priority: 1 is the highest
    QDateTime date;   // invalid: the time of composing
};

// The message as it goes after DATA, before dot-stuffing: the headers (From, To, Subject, Date,
// X-Priority, MIME), a blank line and the body, lines ended by CR LF. Texts are UTF-8: headers
// with other than printable ASCII as encoded words, such a body quoted-printable.
QByteArray composeMessage(const MailMessage &message);

// Lines starting with "." get a second one, and the text ends with CR LF.
QByteArray dotStuff(const QByteArray &text);

// The bounded waits of every SMTP conversation: for the connection and for each reply.
struct SmtpTimeouts {
    int connectMs = 30000;
    int replyMs = 60000;
};
void setSmtpTimeouts(const SmtpTimeouts &timeouts); // tests shorten them
SmtpTimeouts smtpTimeouts();

struct SmtpSettings {
    QString host;
    int port = 25;
    QString username;
    QString password;
    bool authLogin = false; // AUTH LOGIN after RSET
};

// A blocking SMTP client (plain SMTP, no TLS) for one conversation in the calling thread, which
// needs no event loop. Failures raise vq::Exception: a reply other than the expected one carries
// the server's reply text. The status handler hears "Resolving hostname %s.", "Connecting to
// %s.", "Connected.", "Encoding text", "Disconnecting." and "Disconnected.". Every wait (name
// lookup, connection, each reply) also ends when *cancelled is set.
class SmtpClient
{
public:
    using StatusHandler = std::function<void(const QString &status)>;

    explicit SmtpClient(SmtpSettings settings, StatusHandler status = {},
                        const std::atomic<bool> *cancelled = nullptr);
    ~SmtpClient();
    SmtpClient(const SmtpClient &) = delete;
    SmtpClient &operator=(const SmtpClient &) = delete;

    // Resolves, connects, reads the greeting and introduces itself (EHLO, else HELO).
    void connectToServer();
    // RSET, AUTH LOGIN when set, MAIL FROM, one RCPT TO per recipient, DATA.
    void send(const MailMessage &message);
    // QUIT and close when the connection is open; never raises. After a time-out, a cancel or
    // a reply out of the protocol the exchange is out of step: it closes without QUIT.
    void disconnectFromServer();
    bool isConnected() const;

    // The longest wait for the reply to QUIT.
    static constexpr int QuitReplyMs = 5000;

private:
    struct Reply {
        int code = 0;
        QStringList lines;
        QString text() const { return lines.join(u'\n'); }
    };

    void status(const QString &text);
    QHostAddress resolve(const QString &host);
    void open(const QHostAddress &address);
    // Waits for the events on the socket; false when the deadline has passed first.
    bool waitFor(short events, const QDeadlineTimer &deadline);
    void writeBytes(const QByteArray &bytes);
    QByteArray readLine(const QDeadlineTimer &deadline);
    Reply readReply(int timeoutMs);
    Reply command(const QByteArray &line, std::initializer_list<int> accepted);
    void expect(const Reply &reply, std::initializer_list<int> accepted);
    [[noreturn]] void outOfStep(const QString &why);
    void closed();

    SmtpSettings m_settings;
    StatusHandler m_status;
    const std::atomic<bool> *m_cancelled = nullptr;
    int m_fd = -1;
    QByteArray m_rx;
    bool m_open = false;
    bool m_outOfStep = false;
};

} // namespace vq

/*
 * Exercises the SMTP client against local test servers. Each test builds settings and a message,
 * runs one conversation through converse (which mirrors the e-mail action's connect, send,
 * disconnect sequence), and then compares three things: the status callbacks, the exception text,
 * and the client lines in the server's log. SmtpTimeoutsScope changes the client's process-wide
 * time-outs for a single test and puts the defaults back afterwards. The tests cover the exact
 * command order, dot-doubling, encoding, the HELO fallback, refusals, time-outs, cancellation, the
 * bound on reply size, guarding of the envelope addresses, and parsing of address lists.
 */
#include "engine/smtp_client.h"
#include "platform/exceptions.h"
#include "tests/support/qt_app.h"
#include "tests/support/smtp_server.h"

#include "tests/support/qt_print.h"
#include <QElapsedTimer>
#include <QHostInfo>
#include <QTcpServer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vq;
using vq::test::SmtpServer;
using vq::test::SmtpServerOptions;

namespace
{

// The result of one conversation: statuses holds every status callback in the order it fired, and
// error holds the message of the vq::Exception that ended it.
struct Conversation {
    QStringList statuses;
    QString error; // empty: the mail went through
};

// The second recipient's display name is quoted and contains a comma, so a plain comma split would
// give three entries; parseAddressList must give two, as the two RCPT lines in
// ExactExchangeWithLogin require.
MailMessage sampleMessage()
{
    MailMessage m;
    m.fromAddress = QStringLiteral("vq@example.org");
    m.recipients =
        parseAddressList(QStringLiteral("a@example.org, \"Doe, John\" <john@example.org>"));
    m.subject = QStringLiteral("Boiler room");
    m.body = QStringLiteral("Temperature  55.0 above 50");
    return m;
}

// One conversation as the e-mail action runs it: connect, send, and always disconnect.
Conversation converse(const SmtpSettings &settings, const MailMessage &message)
{
    // Only vq::Exception is caught; any other exception escapes and fails the test outright.
    Conversation c;
    SmtpClient client(settings, [&](const QString &s) { c.statuses.append(s); });
    try {
        client.connectToServer();
        client.send(message);
    } catch (const Exception &e) {
        c.error = e.message();
    }
    // This call sits outside the try so it also runs after a failure, which is why the refusal
    // tests can expect QUIT as the last client line and "Disconnecting.", "Disconnected." as the
    // last two statuses.
    client.disconnectFromServer();
    return c;
}

// A numeric loopback host means no name lookup, so the statuses start with "Connecting to" rather
// than "Resolving hostname".
SmtpSettings settingsFor(const SmtpServer &server)
{
    SmtpSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.port();
    return s;
}

// The server logs what the client sends with a "C: " prefix; mid(3) strips it, and every other
// entry (server replies, the "connected" marker) is dropped.
QStringList clientLines(const SmtpServer &server)
{
    QStringList lines;
    for (const QString &l : server.exchange()) {
        if (l.startsWith(QLatin1String("C: ")))
            lines.append(l.mid(3));
    }
    return lines;
}

// setSmtpTimeouts is global, so the destructor restores a default SmtpTimeouts. That way no later
// test inherits a short reply limit, even when an ASSERT leaves the test early.
class SmtpTimeoutsScope
{
public:
    explicit SmtpTimeoutsScope(SmtpTimeouts t) { setSmtpTimeouts(t); }
    ~SmtpTimeoutsScope() { setSmtpTimeouts(SmtpTimeouts{}); }
};

} // namespace

TEST(SmtpClient, ExactExchangeWithLogin)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    SmtpSettings settings = settingsFor(server);
    settings.username = QStringLiteral("watch");
    settings.password = QStringLiteral("s3cret");
    settings.authLogin = true;
    MailMessage message = sampleMessage();
    // The body mixes bare \n, \r\n and bare \r line ends, and has lines that begin with dots. The
    // checks below expect each leading dot to be doubled on the wire and all three line ends to
    // arrive as \n.
    message.body = QStringLiteral("first\n.dot line\r\n..two dots\rlast");

    const Conversation c = converse(settings, message);
    EXPECT_EQ(c.error, QString());
    EXPECT_EQ(c.statuses,
              QStringList({QStringLiteral("Connecting to 127.0.0.1."), QStringLiteral("Connected."),
                           QStringLiteral("Encoding text"), QStringLiteral("Disconnecting."),
                           QStringLiteral("Disconnected.")}));

    const QStringList lines = clientLines(server);
    const QString host = QHostInfo::localHostName();
    // At least eleven lines: the nine commands checked next, plus the closing "." and QUIT.
    ASSERT_GE(lines.size(), 11);
    // RSET comes right after EHLO and before AUTH LOGIN. The two lines after AUTH LOGIN are the
    // credentials in the form the server decodes, and server.logins() below confirms the result.
    EXPECT_EQ(lines.mid(0, 9),
              QStringList({QStringLiteral("EHLO ") + host, QStringLiteral("RSET"),
                           QStringLiteral("AUTH LOGIN"), QStringLiteral("d2F0Y2g="),
                           QStringLiteral("czNjcmV0"), QStringLiteral("MAIL FROM:<vq@example.org>"),
                           QStringLiteral("RCPT TO:<a@example.org>"),
                           QStringLiteral("RCPT TO:<john@example.org>"), QStringLiteral("DATA")}));
    // ".dot line" went out as "..dot line", and "..two dots" as "...two dots".
    EXPECT_TRUE(lines.contains(QStringLiteral("..dot line")));
    EXPECT_TRUE(lines.contains(QStringLiteral("...two dots")));
    EXPECT_EQ(lines.mid(lines.size() - 2),
              QStringList({QStringLiteral("."), QStringLiteral("QUIT")}));
    EXPECT_EQ(server.logins(), QStringList{QStringLiteral("watch:s3cret")});

    ASSERT_TRUE(server.waitForMails(1));
    const auto mail = server.mails().first();
    EXPECT_EQ(mail.from, QStringLiteral("vq@example.org"));
    EXPECT_EQ(mail.to,
              QStringList({QStringLiteral("a@example.org"), QStringLiteral("john@example.org")}));
    EXPECT_EQ(mail.parseError, QString());
    EXPECT_EQ(mail.subject, QStringLiteral("Boiler room"));
    // The server receives the original dots and a \n for every line end, plus a trailing \n that
    // the body itself lacked.
    EXPECT_EQ(mail.text, QStringLiteral("first\n.dot line\n..two dots\nlast\n"));
    EXPECT_EQ(mail.header("X-Priority"), "1");
    EXPECT_EQ(mail.header("From"), "vq@example.org");
    EXPECT_EQ(mail.header("To"), "a@example.org, \"Doe, John\" <john@example.org>");
    EXPECT_FALSE(mail.header("Date").isEmpty());
    EXPECT_EQ(mail.header("MIME-Version"), "1.0");
}

TEST(SmtpClient, NonAsciiSubjectAndBodyArriveDecoded)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    MailMessage message = sampleMessage();
    // The subject is long and not ASCII; the test only checks that it arrives intact after
    // decoding while the raw data stays 7-bit.
    message.subject =
        QStringLiteral("Kotelna – teplota příliš vysoká, čidlo č. 1 v suterénu budovy");
    message.body = QStringLiteral("Překročena mez: 55,0 °C = hodně");
    message.recipients = parseAddressList(QStringLiteral("Jiří Novák <jiri@example.org>"));

    const Conversation c = converse(settingsFor(server), message);
    ASSERT_EQ(c.error, QString());
    ASSERT_TRUE(server.waitForMails(1));
    const auto mail = server.mails().first();
    EXPECT_EQ(mail.parseError, QString());
    EXPECT_EQ(mail.subject, message.subject);
    // The server's text always ends with a line end, so one is appended to the body for the
    // comparison.
    EXPECT_EQ(mail.text, message.body + u'\n');
    EXPECT_TRUE(mail.header("To").endsWith("<jiri@example.org>"));
    EXPECT_FALSE(mail.data.contains("Jiří")); // headers stay 7-bit
}

TEST(SmtpClient, HostNameIsResolvedFirst)
{
    vq::test::ensureCoreApplication(); // the name lookup wants one
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    SmtpSettings settings = settingsFor(server);
    settings.host = QStringLiteral("localhost");
    const Conversation c = converse(settings, sampleMessage());
    EXPECT_EQ(c.error, QString());
    ASSERT_GE(c.statuses.size(), 3);
    // The lookup status comes first, then the connect to the resolved address; this expects
    // localhost to resolve to 127.0.0.1.
    EXPECT_EQ(c.statuses[0], QStringLiteral("Resolving hostname localhost."));
    EXPECT_EQ(c.statuses[1], QStringLiteral("Connecting to 127.0.0.1."));
}

TEST(SmtpClient, WithoutLoginThereIsNoAuth)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    SmtpSettings settings = settingsFor(server);
    // A username alone does not start AUTH; the client goes by authLogin only.
    settings.username = QStringLiteral("watch"); // the caller sets authLogin only with both
    EXPECT_EQ(converse(settings, sampleMessage()).error, QString());
    EXPECT_FALSE(clientLines(server).contains(QStringLiteral("AUTH LOGIN")));
    EXPECT_TRUE(server.logins().isEmpty());
}

TEST(SmtpClient, FallsBackToHelo)
{
    SmtpServerOptions options;
    // The server rejects EHLO, so the client's next line must be HELO, and the mail is still
    // delivered.
    options.noEhlo = true;
    SmtpServer server(options);
    ASSERT_TRUE(server.isRunning());
    EXPECT_EQ(converse(settingsFor(server), sampleMessage()).error, QString());
    const QStringList lines = clientLines(server);
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("EHLO ")));
    EXPECT_TRUE(lines[1].startsWith(QLatin1String("HELO ")));
    EXPECT_TRUE(server.waitForMails(1));
}

// Every refusal raises with the server's text, and the conversation still ends with QUIT.
TEST(SmtpClient, RefusalsRaiseAndStillQuit)
{
    struct Case {
        const char *name;
        QStringList refuseRecipients;
        bool refuseLogin;
        bool login;
        QString recipients;
        QString errorPart;
    };
    // One case per refusal: the server rejects the second of two recipients, the server rejects
    // the login, or the list is empty, where the error is the server's own refusal text.
    const Case cases[] = {
        {"refused recipient",
         {QStringLiteral("john@example.org")},
         false,
         false,
         QStringLiteral("a@example.org, john@example.org"),
         QStringLiteral("Recipient address rejected")},
        {"refused login",
         {},
         true,
         true,
         QStringLiteral("a@example.org"),
         QStringLiteral("Authentication")},
        {"no recipients", {}, false, false, QString(), QStringLiteral("need RCPT")},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        SmtpServerOptions options;
        options.refuseRecipients = tc.refuseRecipients;
        options.refuseLogin = tc.refuseLogin;
        SmtpServer server(options);
        ASSERT_TRUE(server.isRunning());
        SmtpSettings settings = settingsFor(server);
        settings.username = QStringLiteral("u");
        settings.password = QStringLiteral("p");
        settings.authLogin = tc.login;
        MailMessage message = sampleMessage();
        message.recipients = parseAddressList(tc.recipients);
        const Conversation c = converse(settings, message);
        EXPECT_TRUE(c.error.contains(tc.errorPart)) << c.error.toStdString();
        EXPECT_EQ(clientLines(server).last(), QStringLiteral("QUIT"));
        EXPECT_EQ(c.statuses.mid(c.statuses.size() - 2),
                  QStringList({QStringLiteral("Disconnecting."), QStringLiteral("Disconnected.")}));
        // No mail is stored in any case: one refused recipient fails the whole send rather than
        // delivering to the other.
        EXPECT_TRUE(server.mails().isEmpty());
    }
}

TEST(SmtpClient, UnreachablePortFails)
{
    // Listening on LocalHost without a port lets the system pick a free one, which is then closed
    // so the connect is refused.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    SmtpSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = probe.serverPort();
    probe.close(); // nobody listens there now

    const Conversation c = converse(settings, sampleMessage());
    EXPECT_FALSE(c.error.isEmpty());
    // Exactly one status: the connect never succeeded, so disconnectFromServer reports nothing at
    // all.
    EXPECT_EQ(c.statuses, QStringList{QStringLiteral("Connecting to 127.0.0.1.")});
}

TEST(SmtpClient, EmptyHostAndBadPortFail)
{
    SmtpSettings empty;
    // A default SmtpSettings has an empty host, which must fail.
    EXPECT_FALSE(converse(empty, sampleMessage()).error.isEmpty());
    SmtpSettings wrapped;
    wrapped.host = QStringLiteral("127.0.0.1");
    // 65561 is 65536 + 25, so cutting it to 16 bits would reach port 25; the client must reject it
    // using the full value.
    wrapped.port = 65536 + 25; // must not wrap round to 25
    EXPECT_EQ(converse(wrapped, sampleMessage()).error, QStringLiteral("Invalid port: 65561"));
}

TEST(SmtpClient, SilentServerIsCutByTheReplyTimeout)
{
    // A 300 ms reply limit makes the silent server's missing greeting fail fast.
    SmtpTimeoutsScope timeouts({.connectMs = 2000, .replyMs = 300});
    SmtpServerOptions options;
    options.silent = true;
    SmtpServer server(options);
    ASSERT_TRUE(server.isRunning());
    const Conversation c = converse(settingsFor(server), sampleMessage());
    EXPECT_EQ(c.error, QStringLiteral("Read timed out."));
    EXPECT_EQ(c.statuses,
              QStringList({QStringLiteral("Connecting to 127.0.0.1."), QStringLiteral("Connected."),
                           QStringLiteral("Disconnecting."), QStringLiteral("Disconnected.")}));
    // Out of step after the time-out: closed without QUIT, so without a second time-out.
    EXPECT_EQ(server.exchange(), QStringList{QStringLiteral("connected")});
}

// A cancel ends every wait of the conversation: the name lookup, the connection, a reply.
TEST(SmtpClient, CancelEndsTheConversation)
{
    SmtpServerOptions options;
    options.silent = true;
    SmtpServer server(options);
    ASSERT_TRUE(server.isRunning());
    // The flag is shared with the canceller thread, and the client is given a pointer to it.
    // Setting it after 300 ms must end the wait for the greeting, even though the default reply
    // time-out is in force here.
    std::atomic<bool> cancelled{false};
    QStringList statuses;
    QString error;
    QElapsedTimer elapsed;
    elapsed.start();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    {
        SmtpClient client(
            settingsFor(server), [&](const QString &s) { statuses.append(s); }, &cancelled);
        try {
            client.connectToServer();
        } catch (const Exception &e) {
            error = e.message();
        }
        client.disconnectFromServer();
    }
    canceller.join();
    EXPECT_LT(elapsed.elapsed(), 30000); // the reply time-out is a minute
    EXPECT_EQ(error, QStringLiteral("Cancelled."));
    EXPECT_EQ(statuses.last(), QStringLiteral("Disconnected."));
    EXPECT_EQ(server.exchange(), QStringList{QStringLiteral("connected")});

    // Already cancelled: nothing is looked up or connected.
    SmtpSettings named = settingsFor(server);
    named.host = QStringLiteral("localhost");
    // No status callback is given, and the flag is already set, so connectToServer throws before
    // any lookup and the client stays unconnected.
    SmtpClient client(named, {}, &cancelled);
    EXPECT_THROW(client.connectToServer(), Exception);
    EXPECT_FALSE(client.isConnected());
}

// A greeting that never ends: a continuation line every 50 ms for 5 s, or 100 KB without a line
// end. The bound is on the whole reply, not on each line.
TEST(SmtpClient, EndlessGreetingIsCutByTheReplyBounds)
{
    struct Case {
        QByteArray chunk;
        int pauseMs;
        QString error;
    };
    // In the first case each continuation line comes well inside 300 ms, so only a limit on the
    // whole reply stops it; in the second case 100 KB with no line end must hit the length bound.
    const Case cases[] = {
        {"220-still greeting\r\n", 50, QStringLiteral("Read timed out.")},
        {QByteArray(100 * 1024, 'x'), 0, QStringLiteral("Reply too long.")},
    };
    SmtpTimeoutsScope timeouts({.connectMs = 2000, .replyMs = 300});
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.error.toStdString());
        // A raw socket is used because SmtpServer cannot send such greetings. The address is
        // zeroed, so the port is 0, the kernel picks one, and getsockname reads it back.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);

        // The thread keeps sending until send fails once the client has closed, or until 5 s pass.
        std::thread server([&] {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            QElapsedTimer sending;
            sending.start();
            // Stops when the client has gone, or with a proper end after 5 s.
            while (sending.elapsed() < 5000 &&
                   ::send(peer, tc.chunk.constData(), tc.chunk.size(), MSG_NOSIGNAL) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(tc.pauseMs));
            ::send(peer, "220 ready\r\n", 11, MSG_NOSIGNAL);
            ::close(peer);
        });
        SmtpSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = ntohs(addr.sin_port);
        QElapsedTimer elapsed;
        elapsed.start();
        const Conversation c = converse(settings, sampleMessage());
        // Finishing under 3 s shows the cut came from the client's bounds and not from the
        // server's 5 s proper end.
        EXPECT_LT(elapsed.elapsed(), 3000);
        EXPECT_EQ(c.error, tc.error);
        EXPECT_EQ(c.statuses.last(), QStringLiteral("Disconnected."));
        // The join is safe here because the client has already closed, so the server thread's next
        // send fails and the thread returns.
        server.join();
        ::close(listener);
    }
}

TEST(SmtpClient, EnvelopeAddressesCannotCarryCommands)
{
    SmtpServer server;
    ASSERT_TRUE(server.isRunning());
    MailMessage message = sampleMessage();
    // The sender address carries CR LF followed by a second command; it must be refused as an
    // invalid address.
    message.fromAddress = QStringLiteral("a@example.org>\r\nRCPT TO:<evil@example.org");
    const Conversation c = converse(settingsFor(server), message);
    EXPECT_TRUE(c.error.startsWith(QLatin1String("Invalid address"))) << c.error.toStdString();
    // No line sent to the server contains the injected text, so the check happens before the
    // address reaches the wire.
    for (const QString &line : clientLines(server))
        EXPECT_FALSE(line.contains(QLatin1String("evil"))) << line.toStdString();
}

TEST(AddressList, ParsesHeaderForms)
{
    struct Case {
        QString text;
        QStringList addresses;
        QStringList shown;
    };
    // Empty input gives nothing, and empty entries between commas are skipped. Bracketed addresses
    // keep their display names, and quoted names keep their quotes and escapes in the shown form.
    // Parenthesised comments are dropped, and a group "team: ...;" yields its members.
    const Case cases[] = {
        {QString(), {}, {}},
        {QStringLiteral("a@x.cz"), {QStringLiteral("a@x.cz")}, {QStringLiteral("a@x.cz")}},
        {QStringLiteral(" a@x.cz ,, b@y.cz,"),
         {QStringLiteral("a@x.cz"), QStringLiteral("b@y.cz")},
         {QStringLiteral("a@x.cz"), QStringLiteral("b@y.cz")}},
        {QStringLiteral("Jan Novak <jan@x.cz>, <b@y.cz>"),
         {QStringLiteral("jan@x.cz"), QStringLiteral("b@y.cz")},
         {QStringLiteral("Jan Novak <jan@x.cz>"), QStringLiteral("b@y.cz")}},
        {QStringLiteral("\"Novak, Jan\" <jan@x.cz>, \"Say \\\"hi\\\"\" <h@x.cz>"),
         {QStringLiteral("jan@x.cz"), QStringLiteral("h@x.cz")},
         {QStringLiteral("\"Novak, Jan\" <jan@x.cz>"),
          QStringLiteral("\"Say \\\"hi\\\"\" <h@x.cz>")}},
        {QStringLiteral("a@x.cz (night shift, boiler), team: b@y.cz, c@z.cz;"),
         {QStringLiteral("a@x.cz"), QStringLiteral("b@y.cz"), QStringLiteral("c@z.cz")},
         {QStringLiteral("a@x.cz"), QStringLiteral("b@y.cz"), QStringLiteral("c@z.cz")}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text.toStdString());
        QStringList addresses, shown;
        for (const MailAddress &a : parseAddressList(tc.text)) {
            addresses.append(a.address);
            shown.append(a.text());
        }
        EXPECT_EQ(addresses, tc.addresses);
        EXPECT_EQ(shown, tc.shown);
    }
}

/*
 * SMTP client built on POSIX non-blocking sockets, plus the helpers that turn a MailMessage into a
 * plain-text RFC 5322 message. A conversation runs connectToServer (resolve, connect, greeting,
 * EHLO or HELO), then send (RSET, optional AUTH LOGIN, MAIL, RCPT, DATA, the dot-stuffed message,
 * "."), then disconnectFromServer. Every wait goes through waitFor in slices of at most
 * CancelPollMs, so the caller's cancel flag is seen soon. The time-outs are process-wide atomics
 * that each wait reads as it starts. m_outOfStep marks a conversation whose position in the
 * exchange is no longer known, and it makes the disconnect skip QUIT.
 */
#include "engine/smtp_client.h"

#include "platform/exceptions.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QLocale>
#include <QUrl>
#include <QUuid>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vq
{

namespace
{

// Shared by every client; a change from setSmtpTimeouts applies to the next wait that starts, not
// to one already running.
std::atomic<int> connectTimeoutMs{SmtpTimeouts{}.connectMs};
std::atomic<int> replyTimeoutMs{SmtpTimeouts{}.replyMs};

const QByteArray CRLF = QByteArrayLiteral("\r\n");
// Far above any real reply (a reply line has at most 512 bytes).
constexpr qsizetype MaxReplyBytes = 64 * 1024;
// The longest a wait goes without looking at the cancel flag.
constexpr int CancelPollMs = 50;
const QString CancelledText = QStringLiteral("Cancelled.");

// Empty text counts as printable; a tab does not, which is why composeMessage turns tabs into
// blanks before asking.
bool isPrintableAscii(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

// Header values are one line: control characters (a CR LF above all) become blanks.
QString headerSafe(const QString &text)
{
    // Only C0 controls and DEL are replaced; characters above 0x7E stay and are left to the
    // encoding that follows.
    QString out = text;
    for (QChar &c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u' ';
    }
    return out;
}

// RFC 2047 encoded words (UTF-8, base64), cut at character boundaries, folded.
QByteArray encodedWords(const QString &text)
{
    // 45 bytes of UTF-8 give 60 base64 characters, and with the 12-character wrapper each word is
    // 72 long. The inner loop steps back over continuation bytes (10xxxxxx): if byte 45 is the A9
    // of "é" (C3 A9), the word ends before C3. Words are joined by CRLF plus a blank, which is a
    // header fold.
    const QByteArray utf8 = text.toUtf8();
    QList<QByteArray> words;
    qsizetype start = 0;
    while (start < utf8.size()) {
        qsizetype end = qMin(start + 45, utf8.size());
        while (end < utf8.size() && end > start && (uchar(utf8[end]) & 0xC0) == 0x80)
            --end; // never split a character
        words.append("=?UTF-8?B?" + utf8.mid(start, end - start).toBase64() + "?=");
        start = end;
    }
    return words.join("\r\n ");
}

QByteArray headerText(const QString &text)
{
    const QString safe = headerSafe(text);
    // Printable ASCII goes out as is; anything else becomes encoded words.
    return isPrintableAscii(safe) ? safe.toLatin1() : encodedWords(safe);
}

bool needsQuoting(const QString &name)
{
    // These are the specials that make a display name need quoting.
    static const QString specials = QStringLiteral("()<>[]:;@\\,.\"");
    for (QChar c : name) {
        if (specials.contains(c))
            return true;
    }
    return false;
}

QString quoted(const QString &text)
{
    // Quotes and backslashes are escaped: a"b becomes "a\"b".
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

QByteArray addressHeader(const MailAddress &a)
{
    // The address is sent as UTF-8 without encoding; only the display name is quoted or encoded.
    const QByteArray address = headerSafe(a.address).toUtf8();
    if (a.name.isEmpty())
        return address;
    const QString name = headerSafe(a.name);
    const QByteArray shown = isPrintableAscii(name)
                                 ? (needsQuoting(name) ? quoted(name) : name).toLatin1()
                                 : encodedWords(name);
    return shown + " <" + address + '>';
}

// Encodes one body line without its line break. A soft break "=\r\n" is put in before a piece that
// would pass column 75, so no output line, counting the "=", exceeds 76. Pieces are 1 or 3 bytes,
// so an =XX escape is never split. A blank or tab as the last byte is escaped (=20, =09) because
// trailing white space may be stripped in transit; "=" always becomes =3D, and byte 0xE9 becomes
// =E9.
QByteArray quotedPrintableLine(const QByteArray &line)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    int column = 0;
    auto put = [&](const QByteArray &piece) {
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += int(piece.size());
    };
    for (qsizetype i = 0; i < line.size(); ++i) {
        const uchar c = uchar(line[i]);
        const bool last = i == line.size() - 1;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
            put(QByteArray(1, char(c)));
        else
            put(QByteArray("=") + hex[c >> 4] + hex[c & 15]);
    }
    return out;
}

// "Tue, 17 Dec 2026 10:00:00 +0100", in English whatever the locale.
QByteArray mailDate(const QDateTime &date)
{
    // offsetFromUtc is in seconds, so the result is in minutes. An offset of -90 gives "-" and
    // then 01 and 30, that is "-0130". The C locale keeps day and month names in English.
    const int offset = date.offsetFromUtc() / 60;
    const int minutes = qAbs(offset);
    return QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")).toLatin1() +
           (offset < 0 ? '-' : '+') + QByteArray::number(minutes / 60).rightJustified(2, '0') +
           QByteArray::number(minutes % 60).rightJustified(2, '0');
}

QStringList bodyLines(const QString &body)
{
    // CRLF is replaced before a lone CR, otherwise CRLF would become two breaks. An empty body
    // gives one empty line, and a trailing break gives an empty last line.
    QString text = body;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text.split(u'\n');
}

} // namespace

QString MailAddress::text() const
{
    // The display form uses the same quoting rule as the header but no header-safety or encoding.
    if (name.isEmpty())
        return address;
    return (needsQuoting(name) ? quoted(name) : name) + QStringLiteral(" <") + address + u'>';
}

// Single pass: a comma or semicolon outside quotes, comments and angle brackets ends an address,
// and an entry with an empty address is dropped. Without angle brackets the whole spec, quotes
// kept, is the address. Example: `"Doe, J" <j@x>, k@y` gives {name "Doe, J", address "j@x"} and
// {address "k@y"}, because the quote loop consumes the comma inside the quotes.
QList<MailAddress> parseAddressList(const QString &list)
{
    QList<MailAddress> result;
    QString display; // the phrase: quoted strings unquoted, comments dropped
    QString spec;    // the address as written, quoted strings kept, comments dropped
    QString angle;
    bool hasAngle = false;

    auto finish = [&] {
        MailAddress a;
        if (hasAngle) {
            a.name = display.simplified();
            a.address = angle.trimmed();
        } else {
            a.address = spec.trimmed();
        }
        if (!a.address.isEmpty())
            result.append(a);
        display.clear();
        spec.clear();
        angle.clear();
        hasAngle = false;
    };

    const qsizetype n = list.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = list[i];
        if (c == u'"') {
            spec += c;
            // The backslash goes into spec only; the escaped character goes into both. The loop
            // stops on the closing quote, which the outer ++i then skips.
            for (++i; i < n && list[i] != u'"'; ++i) {
                if (list[i] == u'\\' && i + 1 < n) {
                    spec += list[i];
                    ++i;
                }
                display += list[i];
                spec += list[i];
            }
            spec += u'"';
        } else if (c == u'(') {
            int depth = 1;
            // Nested comments are counted, so "(a (b) c)" is skipped whole; a backslash skips the
            // next character.
            for (++i; i < n && depth > 0; ++i) {
                if (list[i] == u'\\')
                    ++i;
                else if (list[i] == u'(')
                    ++depth;
                else if (list[i] == u')')
                    --depth;
            }
            // The loop has stepped one past the closing parenthesis; stepping back lets the outer
            // ++i land just after it.
            --i;
            // A dropped comment leaves a blank so the words on either side do not join;
            // simplified() later collapses the blanks.
            display += u' ';
        } else if (c == u'<') {
            hasAngle = true;
            // The text up to '>' is the address; the outer ++i steps over the '>'.
            for (++i; i < n && list[i] != u'>'; ++i)
                angle += list[i];
        } else if (c == u',' || c == u';') {
            finish();
        } else if (c == u':' && !hasAngle) {
            // A group's name: its members follow.
            display.clear();
            spec.clear();
        } else {
            display += c;
            spec += c;
        }
    }
    finish();
    return result;
}

// Headers go out in a fixed order, each ended by CRLF, then one empty line, then the body. From
// carries the bare address only; recipients are folded one per line. An invalid date is replaced
// by the current time, and the Message-ID pairs a random UUID with the local host name.
QByteArray composeMessage(const MailMessage &message)
{
    QByteArray out;
    auto header = [&out](const char *name, const QByteArray &value) {
        out += name;
        out += ": ";
        out += value;
        out += CRLF;
    };

    header("From", headerSafe(message.fromAddress).toUtf8());
    QList<QByteArray> to;
    for (const MailAddress &a : message.recipients)
        to.append(addressHeader(a));
    header("To", to.join(",\r\n "));
    header("Subject", headerText(message.subject));
    header("Date", mailDate(message.date.isValid() ? message.date : QDateTime::currentDateTime()));
    header("X-Priority", QByteArray::number(message.priority));
    header("Message-ID", '<' + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + "@" +
                             QHostInfo::localHostName().toUtf8() + '>');
    header("MIME-Version", "1.0");
    header("Content-Type", "text/plain; charset=UTF-8");

    const QStringList lines = bodyLines(message.body);
    bool plain = true;
    for (const QString &line : lines) {
        // The body goes out 7bit only if every line, with tabs allowed, is printable ASCII and at
        // most 900 characters, well under SMTP's 998-byte line limit. Otherwise every line is
        // quoted-printable from UTF-8.
        if (!isPrintableAscii(QString(line).replace(u'\t', u' ')) || line.size() > 900)
            plain = false;
    }
    header("Content-Transfer-Encoding", plain ? "7bit" : "quoted-printable");
    out += CRLF;
    for (const QString &line : lines) {
        out += plain ? line.toLatin1() : quotedPrintableLine(line.toUtf8());
        out += CRLF;
    }
    return out;
}

// A line starting with "." gets a second one, so the terminating "." line cannot appear inside the
// data. A final CRLF is added when missing, so the "." command starts a line of its own; empty
// text gives just CRLF.
QByteArray dotStuff(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + 16);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (!out.endsWith(CRLF))
        out += CRLF;
    return out;
}

// The values are stored without checking.
void setSmtpTimeouts(const SmtpTimeouts &timeouts)
{
    connectTimeoutMs = timeouts.connectMs;
    replyTimeoutMs = timeouts.replyMs;
}

SmtpTimeouts smtpTimeouts()
{
    return {connectTimeoutMs.load(), replyTimeoutMs.load()};
}

// cancelled may be null; when it is set, it must outlive the client, because every wait reads it.
SmtpClient::SmtpClient(SmtpSettings settings, StatusHandler status,
                       const std::atomic<bool> *cancelled)
    : m_settings(std::move(settings)), m_status(std::move(status)), m_cancelled(cancelled)
{
}

// The descriptor is closed without QUIT; the polite close is disconnectFromServer.
SmtpClient::~SmtpClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SmtpClient::isConnected() const
{
    return m_open;
}

void SmtpClient::status(const QString &text)
{
    if (m_status)
        m_status(text);
}

// Guarded by m_open, so "Disconnected." is reported at most once however many paths reach it.
void SmtpClient::closed()
{
    if (!m_open)
        return;
    m_open = false;
    ::close(m_fd);
    m_fd = -1;
    status(QStringLiteral("Disconnected."));
}

// Used where the exchange can no longer be trusted to line up with the server's replies (time-out,
// cancel, oversize or unreadable reply). Failures reported by expect do not come here, so QUIT is
// still sent after them.
void SmtpClient::outOfStep(const QString &why)
{
    m_outOfStep = true;
    throw Exception(why);
}

// getaddrinfo cannot be interrupted, so it runs on a detached thread. The shared_ptr keeps Lookup
// alive for that thread after a cancel has left this function. The name is converted to its ACE
// form for internationalised names, falling back to the UTF-8 bytes when the conversion gives
// nothing.
QHostAddress SmtpClient::resolve(const QString &host)
{
    // The lookup runs on a thread of its own, so that a silent name server holds only that
    // thread: a cancelled conversation leaves it behind, and it ends with the lookup.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int error = 0;
        std::vector<sockaddr_storage> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    QByteArray name = QUrl::toAce(host);
    if (name.isEmpty())
        name = host.toUtf8();
    std::thread([lookup, name] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *result = nullptr;
        const int error = ::getaddrinfo(name.constData(), nullptr, &hints, &result);
        std::vector<sockaddr_storage> addresses;
        for (const addrinfo *a = result; a; a = a->ai_next) {
            sockaddr_storage address{};
            // The copy is bounded by sockaddr_storage so an unexpected ai_addrlen cannot overrun
            // it.
            std::memcpy(&address, a->ai_addr, qMin<size_t>(a->ai_addrlen, sizeof address));
            addresses.push_back(address);
        }
        if (result)
            ::freeaddrinfo(result);
        std::lock_guard lock(lookup->mutex);
        lookup->error = error;
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    // The wait wakes at least every CancelPollMs to look at the cancel flag; a cancel throws
    // through outOfStep and leaves the thread running.
    while (!lookup->done.wait_for(lock, std::chrono::milliseconds(CancelPollMs),
                                  [&] { return lookup->finished; })) {
        if (m_cancelled && *m_cancelled)
            outOfStep(CancelledText);
    }
    // These lookup failures read as "Host not found"; any other error is reported through
    // gai_strerror.
    if (lookup->error == EAI_NONAME || lookup->error == EAI_FAIL || lookup->error == EAI_NODATA)
        throw Exception(QStringLiteral("Host not found"));
    if (lookup->error != 0)
        throw Exception(QString::fromLocal8Bit(::gai_strerror(lookup->error)));
    QHostAddress address;
    for (const sockaddr_storage &a : lookup->addresses) {
        const QHostAddress candidate(reinterpret_cast<const sockaddr *>(&a));
        // The first address is kept unless a later one is IPv4 and the kept one is not: [v6a, v4b,
        // v4c] gives v4b.
        if (address.isNull() || (candidate.protocol() == QAbstractSocket::IPv4Protocol &&
                                 address.protocol() != QAbstractSocket::IPv4Protocol))
            address = candidate;
    }
    if (address.isNull())
        throw Exception(QStringLiteral("Host not found"));
    return address;
}

// Fills the socket address by hand from the QHostAddress. An IPv6 scope id may be numeric or an
// interface name; if_nametoindex gives 0 for an unknown name. m_open is not set here: the caller
// sets it once this returns.
void SmtpClient::open(const QHostAddress &address)
{
    sockaddr_storage peer{};
    socklen_t length = 0;
    const quint16 port = quint16(m_settings.port);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        const QString scope = address.scopeId();
        bool numeric = false;
        in6->sin6_scope_id = scope.toUInt(&numeric);
        if (!numeric && !scope.isEmpty())
            in6->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
        length = sizeof *in6;
    }

    m_fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw Exception(QString::fromLocal8Bit(std::strerror(errno)));
    // fail closes the socket, resets m_fd and throws, so nothing after a call to it runs.
    auto fail = [this](int error) {
        ::close(m_fd);
        m_fd = -1;
        throw Exception(QString::fromLocal8Bit(std::strerror(error)));
    };
    // A non-blocking connect normally returns EINPROGRESS; the result is then read from SO_ERROR
    // once the socket is writable.
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&peer), length) != 0 &&
        errno != EINPROGRESS)
        fail(errno);
    // During the connect m_open is still false, so a cancel inside waitFor closes m_fd there
    // itself, since closed() only acts on an open connection.
    if (!waitFor(POLLOUT, QDeadlineTimer(smtpTimeouts().connectMs))) {
        ::close(m_fd);
        m_fd = -1;
        throw Exception(QStringLiteral("Connect timed out."));
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0)
        fail(error);
}

// Returns false only when the deadline has passed. A deadline with no end (negative remainingTime)
// is polled in CancelPollMs slices indefinitely, until the socket is ready or a cancel arrives. A
// poll time-out or EINTR simply loops.
bool SmtpClient::waitFor(short events, const QDeadlineTimer &deadline)
{
    // In short slices, so that a cancel is seen soon.
    for (;;) {
        if (m_cancelled && *m_cancelled) {
            if (!m_open && m_fd >= 0) {
                ::close(m_fd);
                m_fd = -1;
            }
            outOfStep(CancelledText);
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        pollfd p{m_fd, events, 0};
        const int n =
            ::poll(&p, 1, int(left < 0 ? CancelPollMs : qMin<qint64>(left, CancelPollMs)));
        // Errors and hang-ups come back too: the caller's next read or write reports them.
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
    }
}

void SmtpClient::connectToServer()
{
    const QString host = m_settings.host;
    // The port is checked before any lookup so a bad setting fails without network traffic.
    if (m_settings.port < 1 || m_settings.port > 65535)
        throw Exception(QStringLiteral("Invalid port: %1").arg(m_settings.port));

    // A literal address skips the name lookup.
    QHostAddress address(host);
    if (address.isNull()) {
        status(QStringLiteral("Resolving hostname %1.").arg(host));
        if (host.trimmed().isEmpty())
            throw Exception(QStringLiteral("Host not found"));
        address = resolve(host);
    }

    status(QStringLiteral("Connecting to %1.").arg(address.toString()));
    open(address);
    m_open = true;
    status(QStringLiteral("Connected."));

    // The server speaks first; only a 220 greeting continues.
    expect(readReply(smtpTimeouts().replyMs), {220});
    QString name = QHostInfo::localHostName();
    if (name.isEmpty())
        name = QStringLiteral("localhost");
    // EHLO accepts any reply code; anything other than 250 falls back to HELO, which must give
    // 250.
    const Reply ehlo = command("EHLO " + name.toUtf8(), {});
    if (ehlo.code != 250)
        command("HELO " + name.toUtf8(), {250});
}

void SmtpClient::send(const MailMessage &message)
{
    if (!m_open)
        throw Exception(QStringLiteral("Not Connected"));

    // Envelope addresses go into command lines: a line break there would be a second command.
    auto envelope = [](const QString &address) {
        for (QChar c : address) {
            if (c.unicode() < 0x20 || c == u'<' || c == u'>')
                throw Exception(QStringLiteral("Invalid address: ") + headerSafe(address));
        }
        return address.toUtf8();
    };

    // RSET clears what a previous transaction left on the connection; its reply code is not
    // checked.
    command("RSET", {});
    if (m_settings.authLogin) {
        // 334 is the server's prompt for the next base64 value and 235 the final success; the user
        // name and the password are sent as base64 in that order.
        command("AUTH LOGIN", {334});
        command(m_settings.username.toUtf8().toBase64(), {334});
        command(m_settings.password.toUtf8().toBase64(), {235});
    }
    command("MAIL FROM:<" + envelope(message.fromAddress) + '>', {250});
    for (const MailAddress &a : message.recipients)
        command("RCPT TO:<" + envelope(a.address) + '>', {250, 251});
    command("DATA", {354});
    status(QStringLiteral("Encoding text"));
    writeBytes(dotStuff(composeMessage(message)));
    command(".", {250});
}

void SmtpClient::disconnectFromServer()
{
    if (!m_open)
        return;
    status(QStringLiteral("Disconnecting."));
    // A server out of step would read QUIT as part of what it waits for, and one that has
    // stopped answering has already cost its time-out: close at once.
    if (!m_outOfStep) {
        // QUIT's reply is awaited for at most QuitReplyMs, and any failure is swallowed.
        try {
            writeBytes("QUIT" + CRLF);
            readReply(qMin(smtpTimeouts().replyMs, QuitReplyMs));
        } catch (const Exception &) {
            // The connection is closed whatever the server says.
        }
    }
    closed();
}

// One deadline covers the whole buffer. MSG_NOSIGNAL makes a closed peer return an error instead
// of raising SIGPIPE. A zero return or any other error closes the connection. A time-out goes
// through outOfStep because part of the command may already have been sent.
void SmtpClient::writeBytes(const QByteArray &bytes)
{
    if (!m_open)
        throw Exception(QStringLiteral("Not Connected"));
    const QDeadlineTimer deadline(smtpTimeouts().replyMs);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::send(m_fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n > 0) {
            written += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline))
                outOfStep(QStringLiteral("Write timed out."));
        } else {
            closed();
            throw Exception(QStringLiteral("Connection Closed Gracefully."));
        }
    }
}

// Bytes after the returned line stay in m_rx for the next call. The size check runs before each
// recv, so m_rx can reach MaxReplyBytes plus one buffer before it stops.
QByteArray SmtpClient::readLine(const QDeadlineTimer &deadline)
{
    for (;;) {
        const qsizetype lf = m_rx.indexOf('\n');
        if (lf >= 0) {
            QByteArray line = m_rx.left(lf);
            m_rx.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            return line;
        }
        if (m_rx.size() > MaxReplyBytes)
            outOfStep(QStringLiteral("Reply too long."));
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_rx.append(buffer, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLIN, deadline))
                outOfStep(QStringLiteral("Read timed out."));
        } else {
            closed();
            throw Exception(QStringLiteral("Connection Closed Gracefully."));
        }
    }
}

// A "-" as the fourth character continues the reply; a blank there, or a bare three-digit line,
// ends it. The code is that of the last line. Example: "250-mx hello" and then "250 OK" give code
// 250 and lines ["mx hello", "OK"].
SmtpClient::Reply SmtpClient::readReply(int timeoutMs)
{
    if (!m_open)
        throw Exception(QStringLiteral("Not Connected"));
    // One deadline and one size bound for the whole reply: a server that trickles
    // continuation lines must not hold the thread past the reply time-out.
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype size = 0;
    Reply reply;
    for (;;) {
        const QByteArray line = readLine(deadline);
        size += line.size();
        if (size > MaxReplyBytes)
            outOfStep(QStringLiteral("Reply too long."));
        bool ok = false;
        // "2x0" or a line shorter than three characters is not a code and leaves the exchange out
        // of step.
        const int code = line.left(3).toInt(&ok);
        if (line.size() < 3 || !ok)
            outOfStep(QStringLiteral("Invalid reply: ") + QString::fromUtf8(line));
        reply.code = code;
        reply.lines.append(QString::fromUtf8(line.mid(4)));
        if (line.size() < 4 || line[3] != '-')
            return reply;
    }
}

// One line, one reply; the code is checked against accepted.
SmtpClient::Reply SmtpClient::command(const QByteArray &line, std::initializer_list<int> accepted)
{
    writeBytes(line + CRLF);
    Reply reply = readReply(smtpTimeouts().replyMs);
    expect(reply, accepted);
    return reply;
}

void SmtpClient::expect(const Reply &reply, std::initializer_list<int> accepted)
{
    // An empty list accepts any code; otherwise a code outside the list throws the reply's text
    // without marking the conversation out of step.
    if (accepted.size() == 0)
        return;
    for (int code : accepted) {
        if (reply.code == code)
            return;
    }
    throw Exception(reply.text());
}

} // namespace vq

#include "platform/event_log.h"

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vq
{

namespace
{

int syslogPriority(int type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE:
        return LOG_INFO;
    case 0x10: // audit failure
        return LOG_ERR;
    default:
        return LOG_NOTICE;
    }
}

void appendJsonString(QByteArray &out, const QString &s)
{
    out.append('"');
    const QByteArray utf8 = s.toUtf8();
    for (char ch : utf8) {
        const uchar c = uchar(ch);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out.append(buf);
            } else {
                out.append(ch);
            }
        }
    }
    out.append('"');
}

bool appendToFile(const QByteArray &path, const QByteArray &line)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write per entry: O_APPEND keeps lines of several processes whole.
    ssize_t n;
    do {
        n = ::write(fd, line.constData(), size_t(line.size()));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == line.size();
}

std::mutex syslogMutex;

struct Entry {
    QString source;
    int type = 0;
    int category = 0;
    int id = 0;
    QStringList strings;
};

// Any repeated failure would otherwise fill the system log at the rate of its cause (a client
// flooding a socket, say). An entry the same as one written less than a second ago is held back
// and counted; the next one that goes out says how many were. Held ones left when the second has
// passed go out with the next entry of any kind: no count is lost, and only the entries of the
// last seconds are remembered.
class RepeatLimit
{
public:
    static constexpr auto Window = std::chrono::seconds(1);

    struct Passed {
        std::vector<Entry> late;    // held ones whose window has passed
        std::optional<Entry> entry; // this one, unless it is held back
    };

    Passed pass(Entry entry)
    {
        const auto now = std::chrono::steady_clock::now();
        const QString key = keyOf(entry);
        Passed out;
        std::lock_guard lock(m_mutex);
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            Seen &seen = it->second;
            if (it->first == key || now - seen.written < Window) {
                ++it;
                continue;
            }
            if (seen.held == 0) {
                it = m_seen.erase(it);
                continue;
            }
            // The last one held goes out late, standing for itself and the others.
            out.late.push_back(counted(seen.entry, seen.held - 1));
            seen.held = 0;
            seen.written = now;
            ++it;
        }
        auto [it, fresh] = m_seen.try_emplace(key);
        Seen &seen = it->second;
        if (!fresh && now - seen.written < Window) {
            ++seen.held;
            return out;
        }
        out.entry = counted(entry, std::exchange(seen.held, 0));
        seen.written = now;
        seen.entry = std::move(entry);
        return out;
    }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }

private:
    struct Seen {
        std::chrono::steady_clock::time_point written;
        qint64 held = 0; // since written
        Entry entry;
    };

    static QString keyOf(const Entry &e)
    {
        QStringList parts{e.source, QString::number(e.type), QString::number(e.category),
                          QString::number(e.id)};
        parts += e.strings;
        return parts.join(u'\x1f');
    }

    // The original text stays the first string, so whoever matches it still does.
    static Entry counted(Entry e, qint64 held)
    {
        if (held > 0)
            e.strings << QStringLiteral("(%1 more like this held back)").arg(held);
        return e;
    }

    std::mutex m_mutex;
    std::unordered_map<QString, Seen> m_seen;
};

RepeatLimit &repeatLimit()
{
    static RepeatLimit value;
    return value;
}

bool writeEntry(const Entry &entry)
{
    const auto &[source, type, category, id, strings] = entry;
    {
        // openlog keeps the ident pointer, and the ident is per process: one entry at a time.
        std::lock_guard lock(syslogMutex);
        static QByteArray ident;
        ident = source.toUtf8();
        openlog(ident.constData(), LOG_PID | LOG_NDELAY, LOG_USER);
        syslog(syslogPriority(type), "%s", strings.join(u' ').toUtf8().constData());
        closelog();
    }

    const QByteArray file = qgetenv("VQ_EVENTLOG_FILE");
    if (file.isEmpty())
        return true;
    QByteArray line;
    line.reserve(128);
    line.append("{\"time\":\"");
    line.append(QDateTime::currentDateTime().toString(u"yyyy-MM-ddTHH:mm:ss.zzz").toLatin1());
    line.append("\",\"source\":");
    appendJsonString(line, source);
    line.append(",\"type\":").append(QByteArray::number(type));
    line.append(",\"category\":").append(QByteArray::number(category));
    line.append(",\"id\":").append(QByteArray::number(id));
    line.append(",\"strings\":[");
    for (qsizetype i = 0; i < strings.size(); ++i) {
        if (i)
            line.append(',');
        appendJsonString(line, strings[i]);
    }
    line.append("]}\n");
    return appendToFile(file, line);
}

} // namespace

bool reportEvent(const QString &source, int type, int category, int id, const QStringList &strings)
{
    const auto passed = repeatLimit().pass(Entry{source, type, category, id, strings});
    for (const Entry &late : passed.late)
        writeEntry(late);
    // Held back is no failure.
    return !passed.entry || writeEntry(*passed.entry);
}

void forgetRepeatedEvents()
{
    repeatLimit().reset();
}

void TEventLogger::LogMessage(const QString &message, int eventType, int category, int id)
{
    reportEvent(m_source, eventType, category, id, {message});
}

} // namespace vq

#include "platform/event_log.h"

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <deque>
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

// A failure that repeats at the rate of its cause (a client flooding a socket, say) would fill
// the system log, with one text or with a new text each time. So entries are held back and
// counted, and the next entry that goes out says how many were:
//  - one the same as an entry written less than a second ago: "(N more like this held back)";
//  - beyond Burst entries a second of one source, whatever their texts: "(N other entries held
//    back)".
// Held ones still uncounted when their second has passed go out with the next entry of any kind:
// the last one held, standing for itself and the others, so no count is lost. Whatever is
// remembered expires in the order it was written, through one queue, so an entry costs the same
// however many texts came before it; and as only written entries are remembered, the tables hold
// no more than two bursts per source.
class FloodLimit
{
public:
    static constexpr auto Window = std::chrono::seconds(1);
    static constexpr int Burst = EventBurst; // entries a second of one source
    // Sources are the program's own few names; should there ever be more, the rest share one
    // burst.
    static constexpr std::size_t MaxSources = 64;

    struct Passed {
        std::vector<Entry> late;    // held ones whose second has passed
        std::optional<Entry> entry; // this one, unless it is held back
    };

    Passed pass(Entry entry)
    {
        Passed out;
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        expire(now, out.late);
        const QString key = keyOf(entry);
        if (const auto seen = m_seen.find(key); seen != m_seen.end()) {
            ++seen->second.held; // written less than a second ago: expire() left only those
            return out;
        }
        Source &source = sourceOf(entry.source, now);
        if (source.written < Burst)
            out.entry = write(source, key, std::move(entry), 0, now);
        else
            holdOther(source, std::move(entry), 1);
        return out;
    }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
        m_sources.clear();
        m_due.clear();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Seen {
        quint64 stamp = 0; // of its pending expiry
        qint64 held = 0;   // like it, since it was written
        Entry entry;
    };
    struct Source {
        quint64 stamp = 0; // of its second's end
        int written = 0;   // in this second
        qint64 held = 0;   // beyond the burst of this second
        Entry last;        // the last of those
    };
    // A remembered entry's or a source's second ends.
    struct Due {
        Clock::time_point at;
        quint64 stamp;
        bool source;
        QString name;
    };

    void expire(Clock::time_point now, std::vector<Entry> &out)
    {
        while (!m_due.empty() && m_due.front().at <= now) {
            const Due due = std::move(m_due.front());
            m_due.pop_front();
            if (due.source)
                endSecond(due, now, out);
            else
                forget(due, now, out);
        }
    }

    // The record whose time is due, unless a later time has replaced it; one that holds nothing
    // back is forgotten.
    template <class Records>
    static typename Records::mapped_type *holding(Records &records, const Due &due)
    {
        const auto it = records.find(due.name);
        if (it == records.end() || it->second.stamp != due.stamp)
            return nullptr;
        if (it->second.held == 0) {
            records.erase(it);
            return nullptr;
        }
        return &it->second;
    }

    void endSecond(const Due &due, Clock::time_point now, std::vector<Entry> &out)
    {
        Source *held = holding(m_sources, due);
        if (!held)
            return;
        Source &source = *held;
        // The last one held goes out late, standing for itself and the others.
        open(due.name, source, now);
        const qint64 others = std::exchange(source.held, 0) - 1;
        Entry last = std::exchange(source.last, Entry());
        const QString key = keyOf(last);
        out.push_back(write(source, key, std::move(last), 0, now));
        if (others > 0)
            out.back().strings << QStringLiteral("(%1 other entries held back)").arg(others);
    }

    void forget(const Due &due, Clock::time_point now, std::vector<Entry> &out)
    {
        Seen *held = holding(m_seen, due);
        if (!held)
            return;
        Seen &seen = *held;
        Source &source = sourceOf(seen.entry.source, now);
        if (source.written >= Burst) {
            holdOther(source, std::move(seen.entry), seen.held);
            m_seen.erase(due.name);
            return;
        }
        const qint64 likeIt = std::exchange(seen.held, 0) - 1;
        out.push_back(write(source, due.name, seen.entry, likeIt, now));
    }

    Source &sourceOf(const QString &name, Clock::time_point now)
    {
        auto it = m_sources.find(name);
        if (it != m_sources.end())
            return it->second;
        const QString &group = m_sources.size() < MaxSources ? name : SharedSource;
        auto [shared, fresh] = m_sources.try_emplace(group);
        if (fresh)
            open(group, shared->second, now);
        return shared->second;
    }

    void open(const QString &name, Source &source, Clock::time_point now)
    {
        source.written = 0;
        source.stamp = ++m_stamp;
        m_due.push_back(Due{now + Window, source.stamp, true, name});
    }

    static void holdOther(Source &source, Entry entry, qint64 count)
    {
        source.held += count;
        source.last = std::move(entry);
    }

    // The entry goes out with the count of those held back like it, and is remembered for a
    // second.
    Entry write(Source &source, const QString &key, Entry entry, qint64 likeIt,
                Clock::time_point now)
    {
        ++source.written;
        Seen &seen = m_seen[key];
        likeIt += std::exchange(seen.held, 0);
        seen.stamp = ++m_stamp;
        seen.entry = entry;
        m_due.push_back(Due{now + Window, seen.stamp, false, key});
        // The original text stays the first string, so whoever matches it still does.
        if (likeIt > 0)
            entry.strings << QStringLiteral("(%1 more like this held back)").arg(likeIt);
        return entry;
    }

    static QString keyOf(const Entry &e)
    {
        QStringList parts{e.source, QString::number(e.type), QString::number(e.category),
                          QString::number(e.id)};
        parts += e.strings;
        return parts.join(u'\x1f');
    }

    inline static const QString SharedSource = QStringLiteral("\x1f");

    std::mutex m_mutex;
    std::unordered_map<QString, Seen> m_seen;
    std::unordered_map<QString, Source> m_sources;
    std::deque<Due> m_due; // in the order of their times
    quint64 m_stamp = 0;
};

FloodLimit &floodLimit()
{
    static FloodLimit value;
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
    const auto passed = floodLimit().pass(Entry{source, type, category, id, strings});
    for (const Entry &late : passed.late)
        writeEntry(late);
    // Held back is no failure.
    return !passed.entry || writeEntry(*passed.entry);
}

void forgetRepeatedEvents()
{
    floodLimit().reset();
}

void TEventLogger::LogMessage(const QString &message, int eventType, int category, int id)
{
    reportEvent(m_source, eventType, category, id, {message});
}

} // namespace vq

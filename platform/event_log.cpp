#include "platform/event_log.h"

#include "platform/event_limiter.h"
#include "platform/safe_files.h"

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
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

// The copy file is opened as a data file is: its folders walked by descriptors, a link followed
// only when it is the writer's or root's, another user's file in a folder others may write
// refused, a FIFO never waited for.
bool appendToFile(const QByteArray &path, const QByteArray &line)
{
    const std::optional<WalkedPath> place = walkPath(QFile::decodeName(path));
    struct stat st;
    const FdCloser file(place ? openInFolder(*place, O_WRONLY | O_APPEND | O_CREAT, 0644, &st,
                                             nullptr)
                              : -1);
    if (file.fd < 0)
        return false;
    // One write per entry: O_APPEND keeps lines of several processes whole.
    ssize_t n;
    do {
        n = ::write(file.fd, line.constData(), size_t(line.size()));
    } while (n < 0 && errno == EINTR);
    return n == line.size();
}

std::mutex syslogMutex;

bool writeEntry(const EventEntry &entry)
{
    {
        // openlog keeps the ident pointer, and the ident is per process: one entry at a time.
        // Never destroyed, so that the flush at exit and a thread still logging then find it.
        std::lock_guard lock(syslogMutex);
        static QByteArray &ident = *new QByteArray;
        ident = entry.source.toUtf8();
        openlog(ident.constData(), LOG_PID | LOG_NDELAY, LOG_USER);
        syslog(syslogPriority(entry.type), "%s", entry.strings.join(u' ').toUtf8().constData());
        closelog();
    }

    if (entry.file.isEmpty())
        return true;
    QByteArray line;
    line.reserve(128);
    line.append("{\"time\":\"");
    line.append(localTimeText(QDateTime::currentMSecsSinceEpoch(), true));
    line.append("\",\"source\":");
    appendJsonString(line, entry.source);
    line.append(",\"type\":").append(QByteArray::number(entry.type));
    line.append(",\"category\":").append(QByteArray::number(entry.category));
    line.append(",\"id\":").append(QByteArray::number(entry.id));
    line.append(",\"strings\":[");
    for (qsizetype i = 0; i < entry.strings.size(); ++i) {
        if (i)
            line.append(',');
        appendJsonString(line, entry.strings[i]);
    }
    line.append("]}\n");
    return appendToFile(entry.file, line);
}

void writeEntries(const std::vector<EventEntry> &entries)
{
    for (const EventEntry &entry : entries)
        writeEntry(entry);
}

// The process's event log: the limiter, and the timer thread that writes what it held back once
// its time has come. Never freed: it is used until the very end of the process, where an exit
// handler writes whatever is still held. Writing an entry uses nothing that has a destructor, so
// neither that handler nor a thread still logging while the process exits meets freed memory.
class EventLog
{
public:
    using Clock = std::chrono::steady_clock;

    static EventLog &instance()
    {
        static EventLog *const log = new EventLog;
        return *log;
    }

    bool report(EventEntry entry, EventHold hold)
    {
        EventLimiter::Passed passed;
        {
            std::lock_guard lock(m_mutex);
            if (hold == EventHold::Never || m_closed) {
                passed.entry = std::move(entry);
            } else {
                const bool timed = m_limiter.nextDue().has_value();
                passed = m_limiter.pass(std::move(entry), Clock::now());
                if (!timed && m_limiter.nextDue())
                    wakeTimer();
            }
        }
        writeEntries(passed.late);
        // Held back is no failure.
        return !passed.entry || writeEntry(*passed.entry);
    }

    // Writes everything held; a closing log writes every later entry at once.
    void flush(bool close)
    {
        std::vector<EventEntry> held;
        {
            std::unique_lock lock(m_mutex);
            m_closed = m_closed || close;
            m_wake.notify_all();
            // What the timer has taken is written before this returns. A forked child has no
            // timer: the one it knows of is its parent's.
            if (m_timerPid == ::getpid())
                m_idle.wait(lock, [this] { return !m_timerWriting; });
            held = m_limiter.drain();
        }
        writeEntries(held);
    }

    void forget()
    {
        std::lock_guard lock(m_mutex);
        m_limiter.clear();
    }

private:
    EventLog()
    {
        std::atexit([] { instance().flush(true); });
    }

    void wakeTimer()
    {
        if (m_timerPid == ::getpid()) {
            m_wake.notify_one();
            return;
        }
        m_timerPid = ::getpid();
        m_timerWriting = false;
        std::thread([this] { runTimer(); }).detach();
    }

    void runTimer()
    {
        std::unique_lock lock(m_mutex);
        while (!m_closed) {
            if (const auto next = m_limiter.nextDue())
                m_wake.wait_until(lock, *next);
            else
                m_wake.wait(lock);
            if (m_closed)
                break;
            const std::vector<EventEntry> late = m_limiter.due(Clock::now());
            if (late.empty())
                continue;
            m_timerWriting = true;
            lock.unlock();
            writeEntries(late);
            lock.lock();
            m_timerWriting = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    EventLimiter m_limiter;
    pid_t m_timerPid = 0; // the process whose timer thread runs
    bool m_timerWriting = false;
    bool m_closed = false;
};

} // namespace

bool reportEvent(const QString &source, int type, int category, int id, const QStringList &strings,
                 EventHold hold)
{
    return EventLog::instance().report(EventEntry{source, type, category, id, strings,
                                                  QDateTime::currentMSecsSinceEpoch(),
                                                  qgetenv("VQ_EVENTLOG_FILE")},
                                       hold);
}

void flushHeldEvents()
{
    EventLog::instance().flush(false);
}

void forgetRepeatedEvents()
{
    EventLog::instance().forget();
}

void TEventLogger::LogMessage(const QString &message, int eventType, int category, int id)
{
    reportEvent(m_source, eventType, category, id, {message});
}

} // namespace vq

#include "platform/event_log.h"

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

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

} // namespace

bool reportEvent(const QString &source, int type, int category, int id, const QStringList &strings)
{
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

void TEventLogger::LogMessage(const QString &message, int eventType, int category, int id)
{
    reportEvent(m_source, eventType, category, id, {message});
}

} // namespace vq

#pragma once

#include <QString>
#include <QStringList>

namespace vq {

// Windows event types.
enum EventType : int {
    EVENTLOG_SUCCESS = 0,
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};

// Writes one entry: to syslog with the source as ident and the type as priority, and, when
// VQ_EVENTLOG_FILE is set, appended there as one JSON object on one line. An entry the same as
// one written less than a second ago is held back; the next such entry written carries, after
// its strings, "(N more like this held back)" (the last one held goes out so, late, with the next
// entry of any kind once the second has passed). True when written or held back.
bool reportEvent(const QString &source, int type, int category, int id,
                 const QStringList &strings);
// Forgets the entries seen so far, held ones included (a fresh event log, as in a test).
void forgetRepeatedEvents();

// The service framework's event-log writer: one source, kept until the writer is freed.
class TEventLogger
{
public:
    explicit TEventLogger(QString source) : m_source(std::move(source)) {}
    void LogMessage(const QString &message, int eventType = EVENTLOG_ERROR_TYPE,
                    int category = 0, int id = 0);
    const QString &source() const { return m_source; }

private:
    QString m_source;
};

} // namespace vq

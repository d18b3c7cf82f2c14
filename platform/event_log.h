#pragma once

#include <QString>
#include <QStringList>

namespace vq
{

// Windows event types.
enum EventType : int {
    EVENTLOG_SUCCESS = 0,
    EVENTLOG_ERROR_TYPE = 1,
    EVENTLOG_WARNING_TYPE = 2,
    EVENTLOG_INFORMATION_TYPE = 4,
};

// Entries a second of one source beyond which the rest are held back.
inline constexpr int EventBurst = 20;

// Writes one entry: to syslog with the source as ident and the type as priority, and, when
// VQ_EVENTLOG_FILE is set, appended there as one JSON object on one line. Floods are held back
// and counted:
//  - an entry the same as one written less than a second ago is held back; the next such entry
//    written carries, after its strings, "(N more like this held back)";
//  - a source writes at most EventBurst entries a second, whatever their texts; the last one held
//    beyond them goes out after the second with "(N other entries held back)" after its strings.
// Held ones go out late so, with the next entry of any kind once their second has passed.
// True when written or held back.
bool reportEvent(const QString &source, int type, int category, int id, const QStringList &strings);
// Forgets the entries seen so far, held ones included (a fresh event log, as in a test).
void forgetRepeatedEvents();

// The service framework's event-log writer: one source, kept until the writer is freed.
class TEventLogger
{
public:
    explicit TEventLogger(QString source) : m_source(std::move(source)) {}
    void LogMessage(const QString &message, int eventType = EVENTLOG_ERROR_TYPE, int category = 0,
                    int id = 0);
    const QString &source() const { return m_source; }

private:
    QString m_source;
};

} // namespace vq

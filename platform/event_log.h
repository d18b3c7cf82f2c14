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

// Entries one source writes in any second, whatever their kinds.
inline constexpr int EventBurst = 20;
// Kinds of one source kept in view at a time: written in the last second, or holding entries.
inline constexpr int EventKinds = 64;
// Sources kept in view at a time.
inline constexpr int EventSources = 64;

// Whether a flood may hold an entry back. The service's own life-cycle entries never wait.
enum class EventHold { WhenFlooding, Never };

// Writes one entry: to syslog with the source as ident and the type as priority, and, when
// VQ_EVENTLOG_FILE is set, appended there as one JSON object on one line. Floods are held back
// and counted, so that no flood fills the log and none hides another:
//  - A kind is the entries of one source with the same type, category, id and strings, once
//    every run of digits in the strings is taken as one ("Write data error [requested: 5, free:
//    0]" and "[requested: 700, free: 0]" are one kind).
//  - A kind is written at most once a second. An entry of a kind written less than a second ago
//    is held back; when that second ends, the last one held goes out, with "(N more like this
//    held back, reported 10:00:00.120 to 10:00:00.980)" after its strings (the times of the
//    first and last held), or "(held back, reported 10:00:00.980)" when it is the only one.
//  - A source writes at most EventBurst entries in any second. A kind that comes when they are
//    used up is held and goes out as soon as one is free, before any kind that came after it.
//  - Beyond EventKinds kinds of a source in view, its entries of further kinds are held as one,
//    the last going out with "(N other entries held back, ...)". Beyond EventSources sources in
//    view, the entries of further sources share one entry a second, written under its own
//    source, the others counted as "(N entries of untracked sources held back, ...)".
// So every entry is either written or counted in exactly one later entry, of its own source
// while that source is in view; and an entry whose kind was not written in the last second gets
// out, late at worst, whatever floods other kinds, as long as its source has no more than
// EventKinds kinds in view. Held entries go out from the event log's own timer as soon as their
// time comes (about a second after their second ends, never waiting for another entry), and all
// at once with flushHeldEvents() and at the exit of the process. EventHold::Never writes at once
// and counts nowhere. True when written or held back.
bool reportEvent(const QString &source, int type, int category, int id, const QStringList &strings,
                 EventHold hold = EventHold::WhenFlooding);
// Writes every entry held back now, with its count.
void flushHeldEvents();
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

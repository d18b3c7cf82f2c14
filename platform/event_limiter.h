#pragma once

#include "platform/event_log.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vq
{

// One entry as it was reported.
struct EventEntry {
    QString source;
    int type = 0;
    int category = 0;
    int id = 0;
    QStringList strings;
    qint64 reportedMs = 0; // since the epoch: the count line of a held entry gives it
    QByteArray file;       // the JSON-lines file it goes to, if any
};

// The local time of a moment as "2026-12-17T10:00:00.123", or "10:00:00.123" without the date.
// Made with the C library alone: the event log uses it while the process exits, when the
// objects of other libraries may be gone.
QByteArray localTimeText(qint64 msSinceEpoch, bool withDate);

// The flood rules of reportEvent(), on a clock of the caller's: each call is told what time it
// is, and a time that goes back is taken as the last one seen. Not thread-safe.
class EventLimiter
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds Window{1000};

    struct Passed {
        std::vector<EventEntry> late;    // held ones whose time has come meanwhile
        std::optional<EventEntry> entry; // this one, unless it is held back
    };

    Passed pass(EventEntry entry, TimePoint now);
    // Held entries whose time has come, each with its count line.
    std::vector<EventEntry> due(TimePoint now);
    // When due() next may give something; nothing while nothing is held.
    std::optional<TimePoint> nextDue() const;
    // Every held entry at once, with its count line; then a fresh start.
    std::vector<EventEntry> drain();
    void clear();

    std::size_t trackedSources() const { return m_sources.size(); }
    std::size_t trackedKinds() const;

private:
    struct Held {
        qint64 count = 0;
        qint64 firstMs = 0;
        EventEntry last;
    };
    struct Kind {
        quint64 stamp = 0; // of the end of the second it was last written in; 0 when past
        Held held;
    };
    struct Source {
        int burst = EventBurst;
        int written = 0; // in the last second
        std::unordered_map<QString, Kind> kinds;
        std::deque<QString> waiting; // kinds holding entries, due, for a free write
    };
    // The end of a second that began with a write.
    struct SecondEnd {
        TimePoint at;
        quint64 stamp;
        bool untracked;
        QString source;
        QString kind;
    };

    // What a source wrote through the untracked group in its last second: one that takes a
    // tracked slot brings it along, so that the move starts no fresh second for it.
    struct UntrackedWrite {
        TimePoint end;
        QString source;
        QString kind;
    };

    void track(Source &source, const QString &name);
    void advance(TimePoint now, std::vector<EventEntry> &out);
    void endSecond(const SecondEnd &end, TimePoint now, std::vector<EventEntry> &out);
    void serve(Source &source, bool untracked, const QString &name, TimePoint now,
               std::vector<EventEntry> &out);
    void write(Source &source, bool untracked, const QString &name, const QString &key, Kind &kind,
               TimePoint now);
    void hold(Kind &kind, EventEntry entry);
    EventEntry takeHeld(Kind &kind, bool untracked, const QString &key);

    std::unordered_map<QString, Source> m_sources;
    Source m_untracked{1, 0, {}, {}}; // the sources beyond EventSources: one entry a second
    std::deque<SecondEnd> m_ends;     // in the order of their times
    std::deque<UntrackedWrite> m_untrackedWrites; // in the order of their ends
    quint64 m_stamp = 0;
    qint64 m_holding = 0; // kinds holding entries
    TimePoint m_now{};
};

} // namespace vq

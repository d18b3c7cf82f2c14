/*
 * Applies reportEvent's flood rules. pass() either lets an entry through, charging its source's
 * one-second budget, or holds it under its kind; each write queues the end of its second in
 * m_ends. advance(), called by pass() and due(), pops the ends that are past. endSecond() then
 * returns the write to the budget and frees or queues the kind, and serve() sends waiting kinds in
 * arrival order, each folded by takeHeld() into its last entry plus a count. Sources beyond the
 * tracked bound share m_untracked, and track() replays their writes when such a source later gets
 * a slot.
 */
#include "platform/event_limiter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace vq
{

namespace
{

// The type, category, id and strings, every run of digits taken as one.
QString kindOf(const EventEntry &e)
{
    QString key = QString::number(e.type) + u'\x1f' + QString::number(e.category) + u'\x1f' +
                  QString::number(e.id);
    for (const QString &s : e.strings) {
        key += u'\x1f';
        bool digits = false;
        // Each run of digits adds a single '#': "free: 0" and "free: 700" both become "free: #",
        // so they are one kind.
        for (const QChar c : s) {
            if (!c.isDigit())
                key += c;
            else if (!digits)
                key += u'#';
            digits = c.isDigit();
        }
    }
    return key;
}

QString timeOf(qint64 ms)
{
    return QString::fromLatin1(localTimeText(ms, false));
}

// Sources beyond the bound are all one kind; so are a source's kinds beyond its bound.
const QString OtherKinds;

} // namespace

QByteArray localTimeText(qint64 msSinceEpoch, bool withDate)
{
    const time_t seconds = time_t(msSinceEpoch / 1000);
    struct tm local {
    };
    localtime_r(&seconds, &local);
    char text[48];
    // Example: 1500 ms gives second 1 for localtime_r and 500 for the milliseconds field.
    const int ms = int(msSinceEpoch % 1000);
    if (withDate)
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
    else
        snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                 local.tm_sec, ms);
    return QByteArray(text);
}

EventLimiter::Passed EventLimiter::pass(EventEntry entry, TimePoint now)
{
    // Clamping keeps m_ends sorted, because write() appends now + Window, which is then never
    // earlier than an end already queued.
    now = m_now = std::max(now, m_now);
    Passed out;
    // Ends that are past are handled first, so any write they return to the budget is free for
    // this entry.
    advance(now, out.late);
    auto found = m_sources.find(entry.source);
    // A new source gets a slot only while fewer than EventSources are tracked; otherwise it joins
    // the shared group.
    const bool untracked = found == m_sources.end() && m_sources.size() >= EventSources;
    if (!untracked && found == m_sources.end()) {
        found = m_sources.try_emplace(entry.source).first;
        track(found->second, entry.source);
    }
    Source &source = untracked ? m_untracked : found->second;
    // The untracked group is one kind; beyond its bound of kinds, so are a source's further ones.
    QString key = untracked ? OtherKinds : kindOf(entry);
    // OtherKinds itself is not counted against the bound, so with 64 real kinds in view the 65th
    // and every later new kind share that one key.
    if (!untracked && !source.kinds.contains(key) &&
        source.kinds.size() - source.kinds.count(OtherKinds) >= std::size_t(EventKinds))
        key = OtherKinds;

    const auto [it, fresh] = source.kinds.try_emplace(key);
    Kind &kind = it->second;
    if (!fresh) {
        // Written less than a second ago, or waiting already.
        hold(kind, std::move(entry));
    } else if (source.written < source.burst) {
        write(source, untracked, entry.source, key, kind, now);
        if (untracked) // remembered with its real kind, for when the source gets a slot
            m_untrackedWrites.push_back(UntrackedWrite{now + Window, entry.source, kindOf(entry)});
        out.entry = std::move(entry);
    } else {
        // The budget is used up, so the kind holds and queues; serve() sends it out in arrival
        // order as writes free up.
        hold(kind, std::move(entry));
        source.waiting.push_back(key);
    }
    return out;
}

std::vector<EventEntry> EventLimiter::due(TimePoint now)
{
    now = m_now = std::max(now, m_now);
    std::vector<EventEntry> out;
    advance(now, out);
    return out;
}

std::optional<EventLimiter::TimePoint> EventLimiter::nextDue() const
{
    // A held kind waits either for the end of its own second or for one of its source's.
    if (m_holding == 0 || m_ends.empty())
        return std::nullopt;
    // The earliest end may release a held kind or free a write its source's waiting kinds need, or
    // it may pass without giving anything.
    return m_ends.front().at;
}

std::vector<EventEntry> EventLimiter::drain()
{
    std::vector<EventEntry> out;
    const auto drainSource = [&](Source &source, bool untracked) {
        for (auto &[key, kind] : source.kinds) {
            if (kind.held.count > 0)
                out.push_back(takeHeld(kind, untracked, key));
        }
    };
    for (auto &[name, source] : m_sources)
        drainSource(source, false);
    drainSource(m_untracked, true);
    // Stable, so entries with the same reportedMs keep the order the maps gave them.
    std::stable_sort(out.begin(), out.end(), [](const EventEntry &a, const EventEntry &b) {
        return a.reportedMs < b.reportedMs;
    });
    // Everything held is now taken, so the pending ends and counters go as well.
    clear();
    return out;
}

void EventLimiter::clear()
{
    m_sources.clear();
    // Fields are reset one by one so that m_untracked keeps its burst of 1; a default Source would
    // get EventBurst.
    m_untracked.written = 0;
    m_untracked.kinds.clear();
    m_untracked.waiting.clear();
    m_ends.clear();
    m_untrackedWrites.clear();
    m_holding = 0;
}

std::size_t EventLimiter::trackedKinds() const
{
    std::size_t n = m_untracked.kinds.size();
    for (const auto &[name, source] : m_sources)
        n += source.kinds.size();
    return n;
}

void EventLimiter::track(Source &source, const QString &name)
{
    for (const UntrackedWrite &w : m_untrackedWrites) {
        if (w.source != name)
            continue;
        // Each replayed write counts against the new source's burst and keeps its kind in view, so
        // a repeat within that second is held, not written again.
        ++source.written;
        Kind &kind = source.kinds[w.kind];
        kind.stamp = ++m_stamp;
        // The carried end comes before now + Window, so it is inserted in order rather than
        // appended, keeping m_ends sorted for advance().
        const auto at = std::upper_bound(m_ends.begin(), m_ends.end(), w.end,
                                         [](TimePoint t, const SecondEnd &e) { return t < e.at; });
        m_ends.insert(at, SecondEnd{w.end, kind.stamp, false, name, w.kind});
    }
}

void EventLimiter::advance(TimePoint now, std::vector<EventEntry> &out)
{
    // Writes whose second has ended can no longer be carried into a slot.
    while (!m_untrackedWrites.empty() && m_untrackedWrites.front().end <= now)
        m_untrackedWrites.pop_front();
    while (!m_ends.empty() && m_ends.front().at <= now) {
        const SecondEnd end = std::move(m_ends.front());
        m_ends.pop_front();
        endSecond(end, now, out);
    }
}

void EventLimiter::endSecond(const SecondEnd &end, TimePoint now, std::vector<EventEntry> &out)
{
    const auto found = m_sources.find(end.source);
    if (!end.untracked && found == m_sources.end())
        return;
    Source &source = end.untracked ? m_untracked : found->second;
    --source.written;
    // Only the end of the kind's latest write touches it; an older end, whose stamp a later write
    // replaced, only returns the budget.
    if (const auto it = source.kinds.find(end.kind);
        it != source.kinds.end() && it->second.stamp == end.stamp) {
        it->second.stamp = 0;
        // A kind still holding entries waits for a free write; an idle one is erased, freeing its
        // place under EventKinds.
        if (it->second.held.count > 0)
            source.waiting.push_back(end.kind);
        else
            source.kinds.erase(it);
    }
    serve(source, end.untracked, end.source, now, out);
    // A count of zero means no end of this source is still queued, so erasing it leaves none
    // pointing at a missing source.
    if (!end.untracked && source.written == 0 && source.kinds.empty())
        m_sources.erase(found);
}

// Waiting kinds go out, first come first, while the source has writes left in this second.
void EventLimiter::serve(Source &source, bool untracked, const QString &name, TimePoint now,
                         std::vector<EventEntry> &out)
{
    while (source.written < source.burst && !source.waiting.empty()) {
        const QString key = std::move(source.waiting.front());
        source.waiting.pop_front();
        Kind &kind = source.kinds.at(key);
        out.push_back(takeHeld(kind, untracked, key));
        // Writing the released entry starts a new second for its kind, so entries held after this
        // wait again.
        write(source, untracked, name, key, kind, now);
    }
}

void EventLimiter::write(Source &source, bool untracked, const QString &name, const QString &key,
                         Kind &kind, TimePoint now)
{
    ++source.written;
    kind.stamp = ++m_stamp;
    m_ends.push_back(SecondEnd{now + Window, kind.stamp, untracked, name, key});
}

void EventLimiter::hold(Kind &kind, EventEntry entry)
{
    // The first held entry counts the kind in m_holding and records when the run began.
    if (kind.held.count++ == 0) {
        ++m_holding;
        kind.held.firstMs = entry.reportedMs;
    }
    // Only the latest entry is kept; the earlier ones survive as the count.
    kind.held.last = std::move(entry);
}

// The last one held, standing for itself and the others, with when they were reported.
EventEntry EventLimiter::takeHeld(Kind &kind, bool untracked, const QString &key)
{
    // Resetting Held lets the kind hold afresh; m_holding drops because this kind held at least
    // one.
    Held held = std::exchange(kind.held, Held());
    --m_holding;
    EventEntry entry = std::move(held.last);
    const qint64 others = held.count - 1;
    if (others == 0) {
        entry.strings << QStringLiteral("(held back, reported %1)").arg(timeOf(entry.reportedMs));
        return entry;
    }
    // Example: five held entries of a tracked kind give "(4 more like this held back, reported
    // <first> to <last>)".
    const QString what = untracked           ? QStringLiteral("entries of untracked sources")
                         : key == OtherKinds ? QStringLiteral("other entries")
                                             : QStringLiteral("more like this");
    // The original text stays the first string, so whoever matches it still does.
    entry.strings << QStringLiteral("(%1 %2 held back, reported %3 to %4)")
                         .arg(others)
                         .arg(what, timeOf(held.firstMs), timeOf(entry.reportedMs));
    return entry;
}

} // namespace vq

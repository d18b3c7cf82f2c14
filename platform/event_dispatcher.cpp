/*
 * An epoll-based Qt event dispatcher for one thread. processEvents delivers posted events, may
 * block in epoll until the next timer is due or a wake-up arrives, and then sends SockAct events
 * to the notifiers marked pending and QTimerEvents to the due timers. When socket notifiers are
 * excluded, it blocks in ppoll on the wake eventfd alone. wakeUp writes the eventfd at most once
 * until drainWakeUp clears the flag, and interrupt also stops the current pass. Notifiers are kept
 * per descriptor, at most one per type, and the epoll mask is derived from them. Under sustained
 * load, moderate spaces the waits HoldOff apart.
 */
#include "platform/event_dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <time.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vq
{

namespace
{

// Ready descriptors beyond this many per wait stay ready and are reported by the next call, since
// the watches are level-triggered (no EPOLLET).
constexpr int MaxEvents = 256;

// The Exception type maps to urgent or priority data (EPOLLPRI), not to errors.
quint32 epollEvents(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return EPOLLIN;
    case QSocketNotifier::Write:
        return EPOLLOUT;
    case QSocketNotifier::Exception:
        return EPOLLPRI;
    }
    return 0;
}

// The count is taken as non-negative nanoseconds; for example, 1'500'000'000 becomes {1 s,
// 500'000'000 ns}.
timespec toTimespec(qint64 ns)
{
    return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

} // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so draining an already empty counter returns at once instead of hanging.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0)
        qFatal("EpollEventDispatcher: no epoll or eventfd (%s)", strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The wake descriptor is told apart from the sockets by its own number in data.fd.
    ev.data.fd = m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupt.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Whatever is posted from now on wakes the wait below.
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.load();
    if (canWait)
        emit aboutToBlock();
    // An interrupt raised by an aboutToBlock handler, or by another thread, ends the pass before
    // any wait.
    if (m_interrupt.load())
        return false;

    if (canWait && notifiers)
        moderate();
    // 0 only polls, and -1 blocks with no limit; the latter applies when timers are excluded or
    // none can be waited for.
    qint64 waitNs = 0;
    if (canWait)
        waitNs = timers ? nextTimerWait() : -1;
    // A wake-up counts as one handled event, so the pass reports true even if nothing else fired.
    int handled = wait(waitNs, notifiers) ? 1 : 0;
    if (notifiers)
        handled += activateNotifiers();
    if (timers)
        handled += activateTimers();
    return handled > 0;
}

bool EpollEventDispatcher::wait(qint64 waitNs, bool notifiers)
{
    timespec limit{};
    const timespec *timeout = nullptr;
    if (waitNs >= 0) {
        limit = toTimespec(waitNs);
        timeout = &limit;
    }
    // Only the eventfd is watched here; socket readiness is left in epoll for a later pass.
    if (!notifiers) {
        pollfd wake{m_wake, POLLIN, 0};
        if (::ppoll(&wake, 1, timeout, nullptr) <= 0)
            return false;
        drainWakeUp();
        return true;
    }

    epoll_event events[MaxEvents];
    int n = ::epoll_pwait2(m_epoll, events, MaxEvents, timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
        // Kernels before 5.11 wait in milliseconds: round up, a timer must not fire early.
        const int ms = waitNs < 0 ? -1 : int((waitNs + 999'999) / 1'000'000);
        // For example, 2'500'000 ns becomes 3 ms, and a negative wait becomes -1, meaning no
        // limit.
        n = ::epoll_wait(m_epoll, events, MaxEvents, ms);
    }
    // Notifiers left over by an interrupted activation are dropped; their descriptors are still
    // ready and are reported again.
    m_pending.clear();
    // The moment the wait returned is the base of the HoldOff spacing in moderate.
    m_lastRound = Clock::now();
    // A round is busy when anything was ready; a failed wait (n < 0) counts as idle.
    if (n > 0)
        ++m_busyRounds;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == m_wake) {
            drainWakeUp();
            woken = true;
        } else {
            markPending(events[i].data.fd, events[i].events);
        }
    }
    return woken;
}

void EpollEventDispatcher::moderate()
{
    const Clock::time_point now = Clock::now();
    if (now - m_periodStart >= LoadPeriod) {
        // Hysteresis: moderation starts above HighLoad busy rounds per LoadPeriod and stops only
        // when a period has no more than LowLoad.
        m_moderating = m_busyRounds > (m_moderating ? LowLoad : HighLoad);
        m_busyRounds = 0;
        m_periodStart = now;
    }
    // Nothing is slept when not moderating or once HoldOff has passed since the last round.
    if (!m_moderating || now >= m_lastRound + HoldOff)
        return;
    const timespec pause = toTimespec((m_lastRound + HoldOff - now).count());
    ::nanosleep(&pause, nullptr);
}

void EpollEventDispatcher::drainWakeUp()
{
    // Read, then clear: a wake-up between the two needs no write, as what it announced is
    // posted already and the next pass takes it.
    quint64 count = 0;
    // One read resets the eventfd counter to zero, however many writes preceded it.
    [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
    m_wakePending.store(false);
}

void EpollEventDispatcher::wakeUp()
{
    // Only the first wake-up since the last drain writes; the rest see the flag and spare the
    // system call.
    if (m_wakePending.exchange(true))
        return;
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupt.store(true);
    wakeUp();
}

// ---- Socket notifiers --------------------------------------------------------------------------

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    // The watch is copied and changed, so updateWatch can compare the old mask with the new one.
    Watch watch = it != m_watches.end() ? it->second : Watch();
    watch.notifiers[notifier->type()] = notifier; // the last one of a type wins, as in Qt's own
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_watches.find(fd);
    // A notifier replaced by a newer one of its type only leaves the pending list; the newer one
    // stays watched.
    if (it != m_watches.end() && it->second.notifiers[notifier->type()] == notifier) {
        Watch watch = it->second;
        watch.notifiers[notifier->type()] = nullptr;
        updateWatch(fd, watch);
    }
    // Not to be activated any more in this round.
    std::replace(m_pending.begin(), m_pending.end(), notifier,
                 static_cast<QSocketNotifier *>(nullptr));
}

quint32 EpollEventDispatcher::Watch::events() const
{
    quint32 mask = 0;
    // The indexes are the QSocketNotifier::Type values Read, Write and Exception.
    for (int type = 0; type < 3; ++type) {
        if (notifiers[type])
            mask |= epollEvents(QSocketNotifier::Type(type));
    }
    return mask;
}

void EpollEventDispatcher::updateWatch(int fd, const Watch &watch)
{
    const auto it = m_watches.find(fd);
    // The descriptor is registered in epoll only while its stored mask is non-zero.
    const bool known = it != m_watches.end() && it->second.events() != 0;
    const quint32 mask = watch.events();
    // With no notifier left, the descriptor leaves epoll and the map.
    if (mask == 0) {
        if (known)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(fd);
        return;
    }
    m_watches[fd] = watch;
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = fd;
    // A descriptor closed while watched has left epoll on its own; its number may be back.
    int done = ::epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // ENOENT on MOD means the descriptor left epoll, so it is added; EEXIST on ADD means it is
    // still there, so it is modified.
    if (done != 0 && (errno == ENOENT || errno == EEXIST))
        done = ::epoll_ctl(m_epoll, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (done != 0)
        qWarning("EpollEventDispatcher: cannot watch descriptor %d (%s)", fd, strerror(errno));
}

void EpollEventDispatcher::markPending(int fd, quint32 events)
{
    const auto it = m_watches.find(fd);
    // Events for a descriptor no longer in the map are ignored.
    if (it == m_watches.end())
        return;
    for (int type = 0; type < 3; ++type) {
        QSocketNotifier *notifier = it->second.notifiers[type];
        // A hang-up or an error is news for every notifier of the descriptor.
        if (notifier &&
            (events & (epollEvents(QSocketNotifier::Type(type)) | EPOLLHUP | EPOLLERR)))
            m_pending.push_back(notifier);
    }
}

int EpollEventDispatcher::activateNotifiers()
{
    // By index: a handler may unregister notifiers, or spin a loop that refills the list.
    int activated = 0;
    QEvent event(QEvent::SockAct);
    for (std::size_t i = 0; i < m_pending.size() && !m_interrupt.load(); ++i) {
        // The slot is nulled before sending, so a nested loop walking the same list cannot
        // activate it twice.
        if (QSocketNotifier *notifier = std::exchange(m_pending[i], nullptr)) {
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

// ---- Timers ------------------------------------------------------------------------------------

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    // The interval is in milliseconds and the first expiry counts from registration.
    m_timers.push_back(Timer{timerId, interval, timerType, object,
                             Clock::now() + std::chrono::milliseconds(interval)});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    return std::erase_if(m_timers, [timerId](const Timer &t) { return t.id == timerId; }) > 0;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    return std::erase_if(m_timers, [object](const Timer &t) { return t.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const Timer &t : m_timers) {
        if (t.object == object)
            timers.append(TimerInfo(t.id, int(t.interval), t.type));
    }
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    for (const Timer &t : m_timers) {
        if (t.id != timerId)
            continue;
        // The remainder is rounded up, so 1 ns left reports 1 ms; an overdue timer reports 0 and
        // an unknown id reports -1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.due - Clock::now());
        return int(std::max<qint64>(left.count(), 0));
    }
    return -1;
}

qint64 EpollEventDispatcher::nextTimerWait() const
{
    // A timer whose handler is running (a nested loop) is not waited for.
    std::optional<Clock::time_point> next;
    for (const Timer &t : m_timers) {
        if (!t.running && (!next || t.due < *next))
            next = t.due;
    }
    if (!next)
        return -1;
    // An overdue timer gives 0, so the wait only polls.
    return std::max<qint64>((*next - Clock::now()).count(), 0);
}

int EpollEventDispatcher::activateTimers()
{
    const Clock::time_point now = Clock::now();
    // Each timer due now fires once, the earliest first; what the handlers start or restart
    // meanwhile waits for the next round.
    std::vector<std::pair<Clock::time_point, int>> due;
    for (const Timer &t : m_timers) {
        if (!t.running && t.due <= now)
            due.emplace_back(t.due, t.id);
    }
    // Due times are sorted earliest first, with the id deciding ties.
    std::sort(due.begin(), due.end());

    auto find = [this](int id) {
        return std::find_if(m_timers.begin(), m_timers.end(),
                            [id](const Timer &t) { return t.id == id; });
    };
    int fired = 0;
    for (const auto &[when, id] : due) {
        auto it = find(id);
        // The timer is found again by id, because an earlier handler may have killed it, restarted
        // it or be running it.
        if (it == m_timers.end() || it->running || it->due > now)
            continue;
        // The next time counts from this one; one that is already past is not caught up.
        it->due += std::chrono::milliseconds(it->interval);
        // With interval 100, due 1000 and now 1030, the next expiry is 1100; if now is 1250, it
        // becomes 1350.
        if (it->due < now)
            it->due = now + std::chrono::milliseconds(it->interval);
        // While its handler runs, a nested processEvents neither fires this timer nor waits for
        // it.
        it->running = true;
        QObject *object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        // The handler may have registered timers (reallocating the vector) or removed this one, so
        // the iterator is fetched anew.
        it = find(id);
        if (it != m_timers.end())
            it->running = false;
    }
    return fired;
}

} // namespace vq

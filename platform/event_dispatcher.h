#pragma once

#include <QAbstractEventDispatcher>
#include <atomic>
#include <chrono>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace vq
{

// A thread's event dispatcher on epoll. Qt's own dispatchers poll every socket the thread
// watches at each wake-up; a service thread with hundreds of TCP clients and servers that wakes
// for every serial line pays that at every line. Here a wake-up costs what is ready. Socket
// notifiers and timers behave as with Qt's dispatchers; a timer never fires early.
// Like a network card's interrupt moderation, it gathers a little under load: when the thread
// wakes for news thousands of times a second, a round of waiting begins no sooner than HoldOff
// after the previous one, so that one wake-up serves several descriptors. Below that load
// everything is served at once. Install it with QThread::setEventDispatcher() before the thread
// starts.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject *parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // Safe from any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    // Load is the number of rounds with news within a period of this length. Above HighLoad a
    // round waits until HoldOff after the previous one; below LowLoad rounds go at once again.
    // Waking costs as much as the reads and sends of several lines, and a quarter millisecond
    // stays far below what anyone would notice.
    static constexpr auto LoadPeriod = std::chrono::milliseconds(100);
    static constexpr int HighLoad = 300;
    static constexpr int LowLoad = 225;
    static constexpr auto HoldOff = std::chrono::microseconds(250);

    // The notifiers of one descriptor, by type (read, write, exception).
    struct Watch {
        QSocketNotifier *notifiers[3] = {};
        quint32 events() const; // what epoll watches for them
    };
    struct Timer {
        int id;
        qint64 interval;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point due;
        bool running = false; // its event is being handled: it does not fire again meanwhile
    };

    void updateWatch(int fd, const Watch &watch);
    void markPending(int fd, quint32 events);
    int activateNotifiers();
    int activateTimers();
    // Nanoseconds to the next timer, 0 when one is due, -1 when there is none.
    qint64 nextTimerWait() const;
    void moderate();
    void drainWakeUp();
    bool wait(qint64 waitNs, bool notifiers);

    int m_epoll = -1;
    int m_wake = -1;
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupt{false};
    std::unordered_map<int, Watch> m_watches;
    std::vector<QSocketNotifier *> m_pending;
    std::vector<Timer> m_timers;
    Clock::time_point m_lastRound;
    Clock::time_point m_periodStart;
    int m_busyRounds = 0;
    bool m_moderating = false;
};

} // namespace vq

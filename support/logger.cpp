#include "support/logger.h"

#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/thread_name.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vq
{

namespace
{

using namespace std::chrono_literals;

// One queued line. The clock is read as a raw wall-clock stamp, the cheapest read there is;
// the logger thread turns it into local time.
struct TLogEntry {
    TLogEntry *Next = nullptr;
    qint64 StampNs = 0;
    QString Text;
};

void freeEntries(TLogEntry *list)
{
    while (list) {
        std::unique_ptr<TLogEntry> entry(list);
        list = entry->Next;
    }
}

// The queue outlives every logger (it is never destroyed), so WriteLog can never touch a
// freed object, whatever thread calls it during a stop.
struct LogQueue {
    std::mutex FLock; // guards everything below
    std::condition_variable wake;
    TLogEntry *FHead = nullptr;
    TLogEntry *FTail = nullptr;
    bool FEvent = false; // auto-reset: set when a line joins an empty queue
    bool terminated = false;
    std::atomic<bool> accepting{false};
};

LogQueue &logQueue()
{
    static LogQueue *const queue = new LogQueue; // intentionally never freed
    return *queue;
}

qint64 wallClockNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct LocalStamp {
    qint64 day;
    int hour, minute, second, msec;
    TDateTime time;
};

LocalStamp localStamp(qint64 ns)
{
    // Lines come in bursts within one second: convert each second once.
    thread_local time_t cachedSecond = -1;
    thread_local tm cachedTm{};
    thread_local qint64 cachedDay = 0;
    qint64 sec = ns / 1000000000;
    qint64 rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --sec;
    }
    if (time_t(sec) != cachedSecond) {
        const time_t t = time_t(sec);
        localtime_r(&t, &cachedTm);
        cachedDay =
            QDate(1899, 12, 30)
                .daysTo(QDate(cachedTm.tm_year + 1900, cachedTm.tm_mon + 1, cachedTm.tm_mday));
        cachedSecond = t;
    }
    LocalStamp s;
    s.day = cachedDay;
    s.hour = cachedTm.tm_hour;
    s.minute = cachedTm.tm_min;
    s.second = qMin(cachedTm.tm_sec, 59);
    s.msec = int(rest / 1000000);
    s.time =
        double(s.day) + ((s.hour * 3600 + s.minute * 60 + s.second) * 1000 + s.msec) / 86400000.0;
    return s;
}

// ---- the display callback and its hand-over to the main thread ----

std::mutex callbackMutex;
TLogCallback logCallback;
std::atomic<bool> callbackSet{false};

void showEntries(TLogEntry *batch)
{
    TLogCallback callback;
    {
        std::lock_guard lock(callbackMutex);
        callback = logCallback;
    }
    if (!callback)
        return;
    try {
        for (TLogEntry *e = batch; e; e = e->Next)
            callback(e->Text, 0, localStamp(e->StampNs).time);
    } catch (...) {
        // A display that fails loses the rest of this batch on screen; the file has it.
    }
}

// One hand-over at a time: the logger thread posts its batch and waits; the main thread
// serves it from its event loop or from StopLogger's wait.
struct HandOver {
    std::mutex m;
    std::condition_variable cv;
    TLogEntry *pending = nullptr;
    bool done = false;
    QThread *mainThread = nullptr;
    bool loggerFinished = false;
};

HandOver &handOver()
{
    static HandOver *const h = new HandOver; // intentionally never freed
    return *h;
}

void serveHandOver()
{
    HandOver &h = handOver();
    TLogEntry *batch;
    {
        std::lock_guard lock(h.m);
        batch = h.pending;
        if (!batch)
            return;
        h.pending = nullptr;
    }
    showEntries(batch);
    {
        std::lock_guard lock(h.m);
        h.done = true;
    }
    h.cv.notify_all();
}

// ---- the logger thread ----

QByteArray twoDigits(int v)
{
    const char buf[2] = {char('0' + v / 10 % 10), char('0' + v % 10)};
    return QByteArray(buf, 2);
}

class TThreadLogger
{
public:
    TThreadLogger() : m_thread([this] { Execute(); }) {}
    ~TThreadLogger()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    TThreadLogger(const TThreadLogger &) = delete;
    TThreadLogger &operator=(const TThreadLogger &) = delete;

    // Waits for the thread to end; in the main thread it serves hand-overs meanwhile.
    void WaitFor()
    {
        HandOver &h = handOver();
        QThread *self = QThread::currentThread();
        {
            std::unique_lock lock(h.m);
            for (;;) {
                h.cv.wait(lock,
                          [&] { return h.loggerFinished || (h.pending && h.mainThread == self); });
                if (h.loggerFinished)
                    break;
                lock.unlock();
                serveHandOver();
                lock.lock();
            }
            h.loggerFinished = false;
        }
        m_thread.join();
    }

private:
    void Execute();
    // What a failed attempt left: a file that can take the next group as it is, or none.
    enum class Attempt { Written, FailedFileIntact, FailedNewFile };

    void WriteBatch(TLogEntry *batch);
    Attempt WriteGroup(TLogEntry *first, TLogEntry *end);
    void ShowBatch(TLogEntry *batch);

    const QByteArray FLineEnd = QByteArrayLiteral("\r");
    QString FFileName;
    qint64 FDay = 0;
    int FFailCount = 0;
    std::thread m_thread; // last: starts once everything above is set
};

void TThreadLogger::Execute()
{
    NameCurrentThread(QStringLiteral("Logger"));
    LogQueue &q = logQueue();
    for (;;) {
        TLogEntry *batch = nullptr;
        bool terminated;
        {
            std::unique_lock lock(q.FLock);
            // A stop cuts the sleep and the wait short; the cycle still takes what is queued.
            q.wake.wait_for(lock, 500ms, [&] { return q.terminated; });
            q.wake.wait_for(lock, 2500ms, [&] { return q.FEvent || q.terminated; });
            q.FEvent = false;
            batch = q.FHead;
            q.FHead = nullptr;
            terminated = q.terminated;
        }
        if (batch) {
            WriteBatch(batch);
            ShowBatch(batch);
            freeEntries(batch);
        }
        // The stop closes the queue before it sets the flag, so the last take drains it.
        if (terminated)
            break;
    }
    HandOver &h = handOver();
    {
        std::lock_guard lock(h.m);
        h.loggerFinished = true;
    }
    h.cv.notify_all();
}

void TThreadLogger::WriteBatch(TLogEntry *batch)
{
    TLogEntry *first = batch;
    while (first) {
        const qint64 day = localStamp(first->StampNs).day;
        TLogEntry *end = first->Next;
        while (end && localStamp(end->StampNs).day == day)
            end = end->Next;
        if (day != FDay) {
            FDay = day;
            FFileName = FormatDateTime(QStringLiteral("yyyy-mm-dd hh_nn_ss_zzz"), NowDateTime()) +
                        QStringLiteral(".txt");
        }
        const Attempt attempt = WriteGroup(first, end);
        if (attempt != Attempt::Written) {
            ++FFailCount;
            // A file that holds only whole lines takes the next group again: a new file would
            // fail the same way on a full disk, one more empty file per batch.
            if (attempt == Attempt::FailedNewFile)
                FDay = 0;
            if (FFailCount == 1) {
                WriteSystemLog(1, 0, 0,
                               QStringLiteral("Chyba při zápisu do logovacího souboru \"") +
                                   FFileName + u'"');
            }
        }
        first = end;
    }
}

TThreadLogger::Attempt TThreadLogger::WriteGroup(TLogEntry *first, TLogEntry *end)
{
    const QByteArray path = QFile::encodeName(FFileName);
    // No advisory lock: anyone who may read the file could hold one. Each group goes out in one
    // appending write, which lands whole at the end whoever else appends meanwhile.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return Attempt::FailedNewFile;
    const QString sep = RegionalSettings::current().timeSeparator;
    const QByteArray timeSep = sep.toUtf8();
    QByteArray buffer;
    for (TLogEntry *e = first; e != end; e = e->Next) {
        const LocalStamp s = localStamp(e->StampNs);
        buffer += twoDigits(s.hour);
        buffer += timeSep;
        buffer += twoDigits(s.minute);
        buffer += timeSep;
        buffer += twoDigits(s.second);
        buffer += '.';
        buffer += char('0' + s.msec / 100);
        buffer += twoDigits(s.msec % 100);
        buffer += "; ";
        buffer += e->Text.toUtf8();
        buffer += FLineEnd;
    }
    const char *p = buffer.constData();
    qsizetype left = buffer.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            // A line cut short would run on into the next group's first line.
            return left == buffer.size() ? Attempt::FailedFileIntact : Attempt::FailedNewFile;
        }
        p += n;
        left -= n;
    }
    if (::fdatasync(fd) != 0) {
        ::close(fd);
        return Attempt::FailedFileIntact;
    }
    if (FFailCount > 0) {
        WriteSystemLog(1, 0, 0,
                       QStringLiteral("Bylo zaznamenáno ") + QString::number(FFailCount) +
                           QStringLiteral(" neůpěšných pokusů o zápis do logovacích souborů"));
        FFailCount = 0;
    }
    ::close(fd);
    return Attempt::Written;
}

void TThreadLogger::ShowBatch(TLogEntry *batch)
{
    if (!callbackSet.load())
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        showEntries(batch);
        return;
    }
    HandOver &h = handOver();
    {
        std::lock_guard lock(h.m);
        h.pending = batch;
        h.done = false;
        h.mainThread = app->thread();
    }
    h.cv.notify_all(); // a StopLogger waiting in the main thread serves it at once
    QMetaObject::invokeMethod(
        app, [] { serveHandOver(); }, Qt::QueuedConnection);
    std::unique_lock lock(h.m);
    h.cv.wait(lock, [&] { return h.done; });
}

std::mutex lifecycleMutex;
std::unique_ptr<TThreadLogger> Logger;
std::atomic<bool> loggerRunning{false};

void enqueue(TLogEntry *raw)
{
    std::unique_ptr<TLogEntry> entry(raw);
    LogQueue &q = logQueue();
    bool signal = false;
    {
        std::lock_guard lock(q.FLock);
        if (!q.accepting.load(std::memory_order_relaxed))
            return;
        TLogEntry *e = entry.release();
        if (!q.FHead) {
            q.FHead = e;
            q.FEvent = true;
            signal = true;
        } else {
            q.FTail->Next = e;
        }
        q.FTail = e;
    }
    if (signal)
        q.wake.notify_one();
}

// Read from /proc rather than the application object: the logger thread may report while the
// main thread creates or destroys that object.
QString programFileName()
{
    static const QString name = [] {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return QStringLiteral("VQservice");
        return QFileInfo(QFile::decodeName(QByteArray(buf, n))).fileName();
    }();
    return name;
}

} // namespace

void WriteLog(const QString &text)
{
    if (!logQueue().accepting.load(std::memory_order_relaxed))
        return;
    enqueue(new TLogEntry{nullptr, wallClockNs(), text});
}

void WriteLogStamped(const QString &text, const QDateTime &time)
{
    if (!logQueue().accepting.load(std::memory_order_relaxed))
        return;
    enqueue(new TLogEntry{nullptr, time.toMSecsSinceEpoch() * 1000000, text});
}

void StartLogger()
{
    std::lock_guard lifecycle(lifecycleMutex);
    if (Logger)
        return;
    LogQueue &q = logQueue();
    {
        std::lock_guard lock(q.FLock);
        q.terminated = false;
        q.FEvent = false;
        q.accepting.store(true);
    }
    Logger = std::make_unique<TThreadLogger>();
    loggerRunning.store(true);
}

void StopLogger()
{
    std::lock_guard lifecycle(lifecycleMutex);
    if (!Logger)
        return;
    loggerRunning.store(false);
    LogQueue &q = logQueue();
    {
        std::lock_guard lock(q.FLock);
        q.accepting.store(false); // from here on WriteLog drops its lines
        q.terminated = true;
    }
    q.wake.notify_all();
    Logger->WaitFor();
    Logger.reset();
}

bool LoggerRunning()
{
    return loggerRunning.load();
}

void SetLogCallback(TLogCallback callback)
{
    std::lock_guard lock(callbackMutex);
    callbackSet.store(bool(callback));
    logCallback = std::move(callback);
}

bool HasLogCallback()
{
    return callbackSet.load();
}

bool WriteSystemLog(int eventType, int category, int eventId, const QString &message)
{
    if (eventType < 0 || eventType > 65535 || category < 0 || category > 65535 || eventId < 0)
        throw RangeError(QStringLiteral("Range check error"));
    return reportEvent(programFileName(), eventType, category, eventId, {message});
}

void NameCurrentThread(const QString &name)
{
    setCurrentThreadName(name);
}

} // namespace vq

/*
 * Tests the logger end to end. Each test runs with the current directory set to a log directory of
 * its own, starts and stops the logger, and checks the dated files, the lines passed to the
 * callback and the event-log entries the sandbox records. The callback runs off the test thread,
 * so its arguments are stored under a mutex. TearDown stops the logger and clears the callback
 * before restoring the directory, so nothing carries over to the next test. The full-disk and
 * file-locking cases use FullDisk and a child forked as another user, and skip when those are not
 * available.
 */
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "support/logger.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_files.h"
#include "tests/support/other_user.h"
#include "tests/support/qt_print.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace vq;

namespace
{

// Source, type, category and id of an event-log entry.
QString header(const test::EventLogEntry &e)
{
    // Joins the four fields with spaces, for example "logger_test 1 0 0".
    return QStringLiteral("%1 %2 %3 %4").arg(e.source).arg(e.type).arg(e.category).arg(e.id);
}

// Runs each test in a log directory of its own and collects what the callback is shown.
class LoggerTest : public test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // Default settings, so a separator set by an earlier test does not change the stamps here.
        RegionalSettings::setCurrent(RegionalSettings{});
        m_oldDir = QDir::currentPath();
        logDir = sandbox->filePath("logs");
        QDir().mkpath(logDir);
        // The logger creates its files in the current directory, so this makes logDir their home.
        ASSERT_TRUE(QDir::setCurrent(logDir));
    }
    void TearDown() override
    {
        StopLogger();
        SetLogCallback({});
        QDir::setCurrent(m_oldDir);
        SandboxTest::TearDown();
    }

    void collectShown()
    {
        // All three lists are appended under one lock, so the same index refers to the same line
        // in each.
        SetLogCallback([this](const QString &text, int reserved, TDateTime time) {
            std::lock_guard lock(m_shownMutex);
            m_shown.append(text);
            m_reserved.append(reserved);
            m_times.append(time);
        });
    }
    QStringList shown()
    {
        std::lock_guard lock(m_shownMutex);
        return m_shown;
    }
    bool waitShown(const QString &text)
    {
        return test::waitUntil([&] { return shown().contains(text); });
    }
    bool waitWritten(const QString &text)
    {
        return test::waitUntil([&] { return test::allLogTexts(logDir).contains(text); });
    }
    // Expects exactly one log file and gives an empty array when it is missing or unreadable.
    QByteArray onlyFileContent()
    {
        const QStringList names = test::logFileNames(logDir);
        EXPECT_EQ(names.size(), 1);
        QFile f(QDir(logDir).filePath(names.value(0)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString logDir;
    std::mutex m_shownMutex;
    QStringList m_shown;
    QList<int> m_reserved;
    QList<TDateTime> m_times;

private:
    QString m_oldDir;
};

TEST_F(LoggerTest, WritesStampedLinesToADatedFile)
{
    // Taken before the start, so the time in the file name can only be earlier by rounding.
    const TDateTime before = NowDateTime();
    StartLogger();
    EXPECT_TRUE(LoggerRunning());
    WriteLog("VQPlatform create");
    WriteLog("");
    WriteLog("a\r\nb");
    WriteLog(QStringLiteral("Chyba při zápisu"));
    StopLogger();
    EXPECT_FALSE(LoggerRunning());

    const QStringList names = test::logFileNames(logDir);
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d_\d\d_\d\d_\d{3}\.txt$)")
                    .match(names[0])
                    .hasMatch())
        << qPrintable(names[0]);
    const QString stamp = R"(\d\d:\d\d:\d\d\.\d{3}; )";
    // The file is matched as raw text because the embedded "\r" of "a\r\nb" would split it in
    // logFileLines; an empty text still gets its stamp and carriage return.
    const QRegularExpression content("^" + stamp + "VQPlatform create\r" + stamp + "\r" + stamp +
                                     "a\r\nb\r" + stamp + QStringLiteral("Chyba při zápisu\r$"));
    EXPECT_TRUE(content.match(QString::fromUtf8(onlyFileContent())).hasMatch())
        << onlyFileContent().constData();
    // The name tells when the file was begun.
    const QDateTime begun = QDateTime::fromString(names[0].left(23), "yyyy-MM-dd hh_mm_ss_zzz");
    // Allows one millisecond (1/86400000 of a day) for rounding of the name's time.
    EXPECT_GE(toDateTime(begun), before - 1.0 / 86400000);
}

TEST_F(LoggerTest, TimeStampUsesTheTimeSeparator)
{
    RegionalSettings s;
    s.timeSeparator = u'.';
    RegionalSettings::setCurrent(s);
    StartLogger();
    WriteLogStamped("x", QDateTime(QDate(2024, 3, 15), QTime(14, 5, 9, 123)));
    StopLogger();
    // The stamp's separators come from the settings: 14:05:09 is written 14.05.09, followed by
    // .123.
    EXPECT_EQ(onlyFileContent(), "14.05.09.123; x\r");
}

TEST_F(LoggerTest, LinesOutsideTheLoggersLifeAreDropped)
{
    collectShown();
    WriteLog("before");
    StartLogger();
    StartLogger(); // a second start changes nothing
    WriteLog("during");
    StopLogger();
    WriteLog("after");
    StopLogger(); // a second stop neither
    EXPECT_EQ(test::allLogTexts(logDir), QStringList{"during"});
    EXPECT_EQ(shown(), QStringList{"during"});
}

TEST_F(LoggerTest, StopWritesEveryLineQueuedBeforeIt)
{
    StartLogger();
    // Stop comes right after the last write, so any line still queued must be drained by the stop
    // itself.
    for (int i = 0; i < 2000; ++i)
        WriteLog(QString::number(i));
    StopLogger();
    const QStringList texts = test::allLogTexts(logDir);
    ASSERT_EQ(texts.size(), 2000);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(texts[i], QString::number(i));
}

TEST_F(LoggerTest, EveryStartBeginsANewFile)
{
    StartLogger();
    WriteLog("first");
    StopLogger();
    // File names have millisecond resolution, so the pause keeps the second name distinct.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StartLogger();
    WriteLog("second");
    StopLogger();
    const QStringList names = test::logFileNames(logDir);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(test::logFileLines(QDir(logDir).filePath(names[0])).value(0).mid(14), "first");
    EXPECT_EQ(test::logFileLines(QDir(logDir).filePath(names[1])).value(0).mid(14), "second");
}

TEST_F(LoggerTest, EachChangeOfDayBeginsANewFile)
{
    // One millisecond on either side of midnight.
    const QDateTime day1(QDate(2024, 3, 15), QTime(23, 59, 59, 999));
    const QDateTime day2(QDate(2024, 3, 16), QTime(0, 0, 0, 1));
    StartLogger();
    WriteLogStamped("old 1", day1);
    // Each wait lets the line reach a file before the next is queued.
    ASSERT_TRUE(waitWritten("old 1"));
    WriteLogStamped("old 2", day1); // same day: same file
    ASSERT_TRUE(waitWritten("old 2"));
    WriteLogStamped("new", day2);
    ASSERT_TRUE(waitWritten("new"));
    // The expected three files show that a late line of the earlier day opens a new file rather
    // than reopening the first.
    WriteLogStamped("old again", day1); // a late line of the earlier day
    WriteLogStamped("old again 2", day1);
    StopLogger();

    const QStringList names = test::logFileNames(logDir);
    ASSERT_EQ(names.size(), 3);
    const auto lines = [&](int i) { return test::logFileLines(QDir(logDir).filePath(names[i])); };
    EXPECT_EQ(lines(0), (QStringList{"23:59:59.999; old 1", "23:59:59.999; old 2"}));
    EXPECT_EQ(lines(1), QStringList{"00:00:00.001; new"});
    EXPECT_EQ(lines(2), (QStringList{"23:59:59.999; old again", "23:59:59.999; old again 2"}));
}

TEST_F(LoggerTest, UnwritableDirectoryIsReportedOnceThenCounted)
{
    collectShown();
    // A deleted current directory refuses new files, even to root.
    const QString gone = sandbox->filePath("gone");
    QDir().mkpath(gone);
    ASSERT_TRUE(QDir::setCurrent(gone));
    ASSERT_TRUE(QDir().rmdir(gone));

    StartLogger();
    WriteLog("lost 1");
    ASSERT_TRUE(waitShown("lost 1"));
    WriteLog("lost 2");
    ASSERT_TRUE(waitShown("lost 2"));
    // New files go to logDir again from here, so only "kept" lands on disk.
    ASSERT_TRUE(QDir::setCurrent(logDir));
    WriteLog("kept");
    ASSERT_TRUE(waitShown("kept"));
    StopLogger();

    EXPECT_EQ(test::allLogTexts(logDir), QStringList{"kept"});
    EXPECT_EQ(shown(), (QStringList{"lost 1", "lost 2", "kept"}));
    // The callback's second argument is 0 for every line, lost or kept.
    EXPECT_EQ(m_reserved, (QList<int>{0, 0, 0}));

    const auto entries = sandbox->eventLog();
    // One entry reports the first failed file; the second reports the count of failed attempts, 2
    // here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(header(entries[0]), "logger_test 1 0 0");
    EXPECT_EQ(header(entries[1]), "logger_test 1 0 0");
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Chyba při zápisu do logovacího souboru "
                                          R"("\d{4}-\d\d-\d\d \d\d_\d\d_\d\d_\d{3}\.txt"$)"))
            .match(entries[0].text())
            .hasMatch())
        << qPrintable(entries[0].text());
    EXPECT_EQ(entries[1].text(),
              QStringLiteral("Bylo zaznamenáno 2 neůpěšných pokusů o zápis do logovacích souborů"));
}

// A disk that refuses a write: a file that holds only whole lines takes the next group again,
// so a full disk begins no new (empty) file per batch; one with a line cut short is left as it is.
TEST_F(LoggerTest, FailedWriteGoesToTheSameFileWhileItsLinesAreWhole)
{
    const QString fullDir = sandbox->filePath("full");
    test::FullDisk disk(fullDir);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    ASSERT_TRUE(QDir::setCurrent(fullDir));
    collectShown();
    StartLogger();
    WriteLog("first");
    ASSERT_TRUE(waitShown("first"));
    // Filled only after "first" is written, so the file exists and holds one whole line.
    disk.fill();
    // Longer than the file's last page: the first is cut short, the second finds no room at all.
    const QString lost1 = QStringLiteral("lost 1 ") + QString(8192, u'x');
    const QString lost2 = QStringLiteral("lost 2 ") + QString(8192, u'x');
    WriteLog(lost1);
    ASSERT_TRUE(waitShown(lost1));
    WriteLog(lost2);
    ASSERT_TRUE(waitShown(lost2));
    // Frees 64 KiB so that "kept" fits.
    disk.release(64 * 1024);
    WriteLog("kept");
    StopLogger();
    // Leaves the tmpfs before the disk object unmounts it at the end of the scope.
    ASSERT_TRUE(QDir::setCurrent(logDir));

    // Two files: the first with "first" and a cut-off lost1, the second with only "kept"; lost2 is
    // nowhere on disk.
    const QStringList names = test::logFileNames(fullDir);
    ASSERT_EQ(names.size(), 2) << qPrintable(names.join(u' '));
    const auto lines = [&](int i) { return test::logFileLines(QDir(fullDir).filePath(names[i])); };
    EXPECT_EQ(lines(0).value(0).mid(14), "first");
    EXPECT_TRUE(lost1.startsWith(lines(0).value(1).mid(14)));
    // The cut line, stamp included, is shorter than a whole stamped lost1.
    EXPECT_LT(lines(0).value(1).size(), 14 + lost1.size());
    EXPECT_EQ(lines(1).size(), 1);
    EXPECT_EQ(lines(1).value(0).mid(14), "kept");
    const auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text(),
              QStringLiteral("Chyba při zápisu do logovacího souboru \"") + names[0] + u'"');
    EXPECT_EQ(entries[1].text(),
              QStringLiteral("Bylo zaznamenáno 2 neůpěšných pokusů o zápis do logovacích souborů"));
}

// In a forked child (system calls only): opens every "*.txt" of dir read-only as it appears and
// takes each lock a reader can take on it (again and again until they hold), keeping them all.
// Writes a byte to ready for each file it holds; ends when stop has data or is closed, or after a
// bounded number of rounds.
[[noreturn]] void lockEveryLogFile(const char *dir, int ready, int stop)
{
    // fd carries the flock and the POSIX record lock, ofd the open-file-description lock; name
    // holds at most 63 characters and its terminator.
    struct Held {
        char name[64];
        int fd, ofd; // stay open to the end
        bool locked;
    };
    Held held[256];
    int heldCount = 0;
    // Each round waits at most 1 ms on stop, which bounds the child's run.
    for (int round = 0; round < 30000; ++round) {
        pollfd p = {stop, POLLIN, 0};
        // Any nonzero result, whether data, hang-up or a poll error, ends the loop.
        if (::poll(&p, 1, 1) != 0)
            break;
        // The directory is reopened each round so files created since are listed.
        const int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            ::_exit(2);
        char buf[4096];
        long n;
        // getdents64 is called through syscall, and the records are walked by d_reclen.
        while ((n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf)) > 0) {
            for (long off = 0; off < n;) {
                const auto *d = reinterpret_cast<const struct dirent64 *>(buf + off);
                off += d->d_reclen;
                const size_t len = ::strlen(d->d_name);
                // Skips names shorter than 4 characters, too long for name, or not ending in
                // ".txt".
                if (len < 4 || len >= sizeof held[0].name || ::strcmp(d->d_name + len - 4, ".txt"))
                    continue;
                bool known = false;
                for (int i = 0; i < heldCount && !known; ++i)
                    known = ::strcmp(held[i].name, d->d_name) == 0;
                // A name already held, or a full table of 256, is skipped.
                if (known || heldCount == 256)
                    continue;
                Held &h = held[heldCount];
                h.fd = ::openat(dirFd, d->d_name, O_RDONLY | O_CLOEXEC);
                h.ofd = ::openat(dirFd, d->d_name, O_RDONLY | O_CLOEXEC);
                h.locked = false;
                ::memcpy(h.name, d->d_name, len + 1);
                // The slot counts only when both opens succeed; otherwise it is overwritten by the
                // next name.
                if (h.fd >= 0 && h.ofd >= 0)
                    ++heldCount;
            }
        }
        ::close(dirFd);
        for (int i = 0; i < heldCount; ++i) {
            Held &h = held[i];
            if (h.locked)
                continue;
            struct flock lock = {};
            lock.l_type = F_RDLCK;
            // All three locks must succeed; && stops at the first failure, and the file is tried
            // again next round.
            h.locked = ::flock(h.fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fcntl(h.fd, F_SETLK, &lock) == 0 &&
                       ::fcntl(h.ofd, F_OFD_SETLK, &lock) == 0;
            // One byte per newly locked file tells the parent how many files are held.
            if (h.locked) {
                const char byte = 1;
                (void)!::write(ready, &byte, 1);
            }
        }
    }
    ::_exit(heldCount > 0 ? 0 : 3);
}

// Another user who may only read the log files locks each one as it appears: no write fails.
TEST_F(LoggerTest, AReaderLockingTheFilesHoldsUpNoWrite)
{
    QString reason;
    const auto user = test::unprivilegedUser(&reason);
    if (!user)
        GTEST_SKIP() << reason.toStdString();
    // 0755 lets the other user enter the directories and read the files.
    ASSERT_EQ(::chmod(QFile::encodeName(sandbox->path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(logDir).constData(), 0755), 0);
    const QByteArray dir = QFile::encodeName(logDir);
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    // The child never returns from lockEveryLogFile, so only the parent goes on.
    const pid_t locker = test::forkAs(*user);
    if (locker == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        lockEveryLogFile(dir.constData(), ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    int seen = 0;
    // Drains the ready pipe without blocking, adds the bytes read to seen, and succeeds once seen
    // reaches atLeast.
    const auto lockedFiles = [&](int atLeast) {
        return test::waitUntil([&] {
            char bytes[16];
            pollfd p = {ready[0], POLLIN, 0};
            while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(ready[0], bytes, sizeof bytes);
                if (n <= 0)
                    break;
                seen += int(n);
            }
            return seen >= atLeast;
        });
    };

    collectShown();
    StartLogger();
    QStringList written;
    for (int i = 0; i < 6; ++i) {
        written.append(QStringLiteral("line %1").arg(i));
        WriteLog(written.last());
        ASSERT_TRUE(waitShown(written.last()));
        // The file exists once the first line is shown, so later lines are written while it is
        // locked.
        if (i == 0) {
            ASSERT_TRUE(lockedFiles(1)) << "the other user never locked the file";
        }
    }
    StopLogger();
    ::close(stop[1]);
    // Closing the write end of stop makes the child's poll see a hang-up; exit status 0 means it
    // held at least one file.
    EXPECT_EQ(test::waitForChild(locker, 10000), 0);
    ::close(ready[0]);

    QStringList reports;
    for (const auto &entry : sandbox->eventLog())
        reports.append(entry.text());
    // No event-log entry means no write was reported as failed.
    EXPECT_EQ(reports, QStringList());
    EXPECT_EQ(test::logFileNames(logDir).size(), 1);
    EXPECT_EQ(test::allLogTexts(logDir), written);
}

TEST_F(LoggerTest, CallbackSeesEveryLineInFileOrderWithItsStamp)
{
    collectShown();
    const QDateTime stamp(QDate(2025, 6, 1), QTime(8, 30, 0, 250));
    StartLogger();
    WriteLogStamped("stamped", stamp);
    // Eight threads write 2000 lines each, interleaved with one another.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i)
                WriteLog(QStringLiteral("t%1 %2").arg(t).arg(i));
        });
    }
    for (auto &th : threads)
        th.join();
    StopLogger();

    const QStringList texts = test::allLogTexts(logDir);
    // The callback sees the lines in exactly the order of the files.
    EXPECT_EQ(texts, shown());
    ASSERT_EQ(texts.size(), 1 + 8 * 2000);
    // The first line keeps the stamp it was given.
    EXPECT_DOUBLE_EQ(m_times[0], toDateTime(stamp));
    // next holds each thread's expected count: "t3 17" becomes "3" and "17" after mid(1), so each
    // thread's own lines must be in order.
    int next[8] = {};
    for (int i = 1; i < texts.size(); ++i) {
        const QStringList parts = texts[i].mid(1).split(u' ');
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[t]++) << "thread " << t;
    }
}

TEST_F(LoggerTest, FailingCallbackDoesNotEndTheLogger)
{
    std::atomic<int> calls{0};
    // Throws on "bad" only; the logger must still call it for "good".
    SetLogCallback([&](const QString &text, int, TDateTime) {
        ++calls;
        if (text == "bad")
            throw std::runtime_error("view full");
    });
    EXPECT_TRUE(HasLogCallback());
    StartLogger();
    WriteLog("bad");
    ASSERT_TRUE(test::waitUntil([&] { return calls > 0; }));
    WriteLog("good");
    ASSERT_TRUE(waitWritten("good"));
    StopLogger();
    // Both calls were made, and both lines are in the file.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(test::allLogTexts(logDir), (QStringList{"bad", "good"}));
    SetLogCallback({});
    EXPECT_FALSE(HasLogCallback());
}

TEST_F(LoggerTest, LoggerThreadIsNamed)
{
    StartLogger();
    // Looks for a thread whose /proc comm entry reads "Logger".
    const bool found = test::waitUntil([] {
        for (const QString &task :
             QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm("/proc/self/task/" + task + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Logger")
                return true;
        }
        return false;
    });
    EXPECT_TRUE(found);
}

TEST_F(LoggerTest, WriteSystemLogChecksItsRanges)
{
    // Each row puts one of the three numbers just outside its range, at -1 or 65536.
    const int bad[][3] = {{-1, 0, 0}, {65536, 0, 0}, {1, -1, 0}, {1, 65536, 0}, {1, 0, -1}};
    for (const auto &b : bad) {
        try {
            WriteSystemLog(b[0], b[1], b[2], "x");
            ADD_FAILURE() << b[0] << " " << b[1] << " " << b[2];
        } catch (const RangeError &e) {
            EXPECT_EQ(e.message(), "Range check error");
        }
    }
    // Rejected calls add no entry to the event log.
    EXPECT_TRUE(sandbox->eventLog().empty());
    // 65535 is accepted for the first two numbers.
    EXPECT_TRUE(WriteSystemLog(65535, 65535, 7, "edge"));
    const auto entries = sandbox->eventLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(header(entries[0]), "logger_test 65535 65535 7");
    EXPECT_EQ(entries[0].strings, QStringList{"edge"});
}

} // namespace

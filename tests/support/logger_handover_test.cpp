#include "support/logger.h"
#include "tests/support/log_files.h"
#include "tests/support/qt_app.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace vq;

namespace
{

// With a QCoreApplication the callback runs in its thread while the logger waits.
class LoggerHandOverTest : public test::SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        test::ensureCoreApplication();
        m_oldDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(sandbox->path()));
        SetLogCallback([this](const QString &text, int, TDateTime) {
            std::lock_guard lock(m_mutex);
            m_shown.append(text);
            m_threads.append(QThread::currentThread());
        });
    }
    void TearDown() override
    {
        StopLogger();
        SetLogCallback({});
        QDir::setCurrent(m_oldDir);
        SandboxTest::TearDown();
    }
    QStringList shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

    std::mutex m_mutex;
    QStringList m_shown;
    QList<QThread *> m_threads;

private:
    QString m_oldDir;
};

TEST_F(LoggerHandOverTest, CallbackRunsInTheMainThread)
{
    StartLogger();
    std::thread([] { WriteLog("from a worker"); }).join();
    WriteLog("from main");
    ASSERT_TRUE(test::waitUntil([&] { return shown().size() == 2; }));
    StopLogger();
    EXPECT_EQ(shown(), (QStringList{"from a worker", "from main"}));
    for (QThread *t : m_threads)
        EXPECT_EQ(t, QCoreApplication::instance()->thread());
}

TEST_F(LoggerHandOverTest, StopInTheMainThreadServesAPendingHandOver)
{
    StartLogger();
    WriteLog("waiting to be shown");
    // The main thread serves no events, so this wait polls without serving them: once the line
    // is in the file, the logger sits in the hand-over (or is about to).
    QElapsedTimer waited;
    waited.start();
    while (!test::allLogTexts(sandbox->path()).contains("waiting to be shown")) {
        ASSERT_LT(waited.elapsed(), 5000);
        QThread::msleep(5);
    }
    QThread::msleep(50);
    EXPECT_TRUE(shown().isEmpty());
    WriteLog("queued at the stop");
    alarm(60); // a dead-lock ends the test instead of hanging it
    StopLogger();
    alarm(0);
    EXPECT_EQ(shown(), (QStringList{"waiting to be shown", "queued at the stop"}));
    for (QThread *t : m_threads)
        EXPECT_EQ(t, QCoreApplication::instance()->thread());
}

} // namespace

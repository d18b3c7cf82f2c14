/*
 * Provides polling waits for tests. Between checks, each pause serves up to 10 ms of Qt events
 * when called on the application's thread, then sleeps 5 ms.
 */
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace vq::test
{

namespace
{

void serveOnce()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
}

} // namespace

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The condition is checked before the timeout, so timeoutMs 0 still checks once.
        if (condition())
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        serveOnce();
    }
}

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        serveOnce();
}

} // namespace vq::test

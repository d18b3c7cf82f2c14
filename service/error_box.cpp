/*
 * Shows error messages one modal box at a time and folds floods of them into counts. Both show and
 * post go through add. It counts a repeat of the open or a waiting message, queues a new one, or,
 * when the queue is full, counts it as dropped. showWaiting then drains the queue in a loop. post
 * hands its work to the application's thread and lets that thread's event loop open the box.
 */
#include "service/error_box.h"

#include "platform/exceptions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>
#include <QThread>
#include <algorithm>

namespace vq
{

namespace
{
// Distinct errors waiting behind the open box; more are dropped (and counted), so a flood stays
// bounded.
constexpr size_t kMaxWaiting = 100;
} // namespace

ErrorBoxes &ErrorBoxes::instance()
{
    static ErrorBoxes boxes;
    return boxes;
}

void ErrorBoxes::setBox(Box box)
{
    m_box = std::move(box);
}

void ErrorBoxes::show(const QString &message)
{
    add(message);
    if (!m_open)
        showWaiting();
}

void ErrorBoxes::post(const QString &message)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Off the application's thread, the call is reposted to that thread, so post changes the queue
    // and flags only there.
    if (QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(
            app, [message] { instance().post(message); }, Qt::QueuedConnection);
        return;
    }
    add(message);
    // m_scheduled stops several posts that arrive before the event loop runs from queuing more
    // than one drain.
    if (m_open || m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(
        app,
        [this] {
            m_scheduled = false;
            if (!m_open)
                showWaiting();
        },
        Qt::QueuedConnection);
}

void ErrorBoxes::add(const QString &message)
{
    const QString text = applicationErrorText(message);
    // A repeat of the message on screen only updates its counts: three identical messages while it
    // is open give "Repeated 3 more times."
    if (m_open && m_open->text == text) {
        ++m_open->repeats;
        showCounts();
        return;
    }
    const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                      [&text](const Entry &e) { return e.text == text; });
    // A repeat of a waiting message is counted instead of queued. Once kMaxWaiting distinct
    // messages wait, each new one is counted as dropped on the last entry in line.
    if (waiting != m_waiting.end())
        ++waiting->repeats;
    else if (m_waiting.size() < kMaxWaiting)
        m_waiting.push_back({text});
    else
        ++m_waiting.back().droppedAfter;
}

void ErrorBoxes::showWaiting()
{
    // A loop, not a box inside the box: errors that come while one is open only queue.
    while (!m_waiting.empty()) {
        m_open = m_waiting.front();
        m_waiting.pop_front();
        // The guard resets m_open even when the box throws, so a stale open entry does not keep
        // later messages from being shown.
        struct Closed {
            std::optional<Entry> &open;
            ~Closed() { open.reset(); }
        } closed{m_open};
        if (m_box)
            m_box(m_open->text);
        else
            showDefaultBox();
    }
}

void ErrorBoxes::showDefaultBox()
{
    const QString title = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QMessageBox box(QMessageBox::Critical, title, m_open->text, QMessageBox::Ok);
    // Keeping the box here lets add update its informative text while exec runs its nested event
    // loop.
    m_defaultBox = &box;
    showCounts();
    box.exec();
}

void ErrorBoxes::showCounts()
{
    if (!m_defaultBox || !m_open)
        return;
    QStringList lines;
    if (m_open->repeats > 0)
        lines << (m_open->repeats == 1
                      ? QStringLiteral("Repeated once more.")
                      : QStringLiteral("Repeated %1 more times.").arg(m_open->repeats));
    if (m_open->droppedAfter > 0)
        lines << (m_open->droppedAfter == 1
                      ? QStringLiteral("1 later error was dropped.")
                      : QStringLiteral("%1 later errors were dropped.").arg(m_open->droppedAfter));
    m_defaultBox->setInformativeText(lines.join(u'\n'));
}

} // namespace vq

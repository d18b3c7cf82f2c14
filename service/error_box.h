#pragma once

#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

class QMessageBox;

namespace vq
{

// The application's error box in window mode: an error's message with the final period the
// application adds, under the program's name. One box at a time: an error that arrives while a
// box is open waits behind it, and one whose text is open or waiting already is only counted
// there, so a flood of errors never stacks boxes. Errors beyond the ones waiting are dropped and
// counted in the box of the last one that waits. GUI thread; post() from any thread.
class ErrorBoxes
{
public:
    // Shows one box and returns once it has been closed. The default is a critical message box
    // that shows how often its error came again while it was open, and how many errors were
    // dropped after it.
    using Box = std::function<void(const QString &text)>;

    static ErrorBoxes &instance();
    void setBox(Box box); // empty: the default

    // Opens the box at once and returns when it, and every box waiting behind it, is closed.
    // While a box is open it only queues or counts the error and returns.
    void show(const QString &message);
    // The same, but the box opens after the event being handled has returned.
    void post(const QString &message);

private:
    struct Entry {
        QString text;
        int repeats = 0;
        int droppedAfter = 0; // errors that found the waiting boxes full behind this one
    };

    void add(const QString &message);
    void showWaiting();
    void showDefaultBox();
    void showCounts();

    Box m_box;
    std::optional<Entry> m_open;
    std::deque<Entry> m_waiting;
    bool m_scheduled = false;
    QPointer<QMessageBox> m_defaultBox; // while open
};

} // namespace vq

#pragma once

#include "platform/regional_settings.h"

#include <QDateTime>
#include <QString>
#include <functional>

namespace vq
{

// The logger's display callback: (text, always 0, the line's time stamp). Runs in the main
// (GUI) thread while the logger thread waits for it.
using TLogCallback = std::function<void(const QString &text, int reserved, TDateTime time)>;

// Stamps the line with the current time and queues it; never waits for file I/O.
// Does nothing while no logger runs.
void WriteLog(const QString &text);
// WriteLog with a given time stamp in place of the clock (for tests of day changes).
void WriteLogStamped(const QString &text, const QDateTime &time);

void StartLogger();
// Ends the logger thread after its current cycle and the lines still queued; safe to call
// from the main thread while a hand-over to it is in progress.
void StopLogger();
bool LoggerRunning();

void SetLogCallback(TLogCallback callback); // empty function clears it
bool HasLogCallback();

// Runs the logger for its lifetime: the first object of main(), so the logger starts before
// the entry's first line and stops after the host and the engine are gone.
class LoggerLifetime
{
public:
    LoggerLifetime() { StartLogger(); }
    ~LoggerLifetime() { StopLogger(); }
    LoggerLifetime(const LoggerLifetime &) = delete;
    LoggerLifetime &operator=(const LoggerLifetime &) = delete;
};

// Writes one error entry to the event log under the running program's file name.
// EventType and Category must lie in 0..65535 and EventID must be >= 0, else vq::RangeError
// ("Range check error"). True when the entry was written.
bool WriteSystemLog(int eventType, int category, int eventId, const QString &message);

// Names the calling thread ("Logger").
void NameCurrentThread(const QString &name);

} // namespace vq

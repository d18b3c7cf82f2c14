#pragma once

// Helpers for tests of the interval items: a fixed locale, a settable engine clock, a platform
// with one sensor whose value the test sets, and raw file contents.

#include "engine/engine_timing.h"
#include "platform/regional_settings.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_files.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>

class TVQ;
class TVQPlatform;

namespace vq::test
{

// Local date-time value.
TDateTime at(int year, int month, int day, int hour, int minute, int second = 0);

// Regional settings for the life of the object: date "d.m.yyyy", time "hh:nn:ss", the given
// decimal separator, English names.
class ScopedLocale
{
public:
    explicit ScopedLocale(QChar decimalSeparator = u'.');
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale &operator=(const ScopedLocale &) = delete;
    static RegionalSettings settings(QChar decimalSeparator);

private:
    RegionalSettings m_saved;
};

// The engine's clock for the life of the object, set by the test (safe from the tick thread).
class FakeClock
{
public:
    explicit FakeClock(TDateTime start, EngineTiming timing = quietTiming());
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    TDateTime now() const { return m_now.load(); }
    void set(TDateTime value) { m_now.store(value); }
    void advanceSeconds(double seconds) { m_now.store(m_now.load() + seconds / 86400.0); }

    static EngineTiming quietTiming(); // no tick pass within a test

private:
    std::atomic<double> m_now;
};

// A platform loaded from xml (the sandbox's configuration) and its first sensor.
class OneSensorEngine
{
public:
    OneSensorEngine(const Sandbox &sandbox, const QByteArray &xml);
    ~OneSensorEngine();

    TVQPlatform *platform() const { return m_platform.get(); }
    TVQ *sensor() const;
    // The sensor's last value as if a line had just been parsed (under the engine lock).
    void setValue(float value);
    void disconnect();

private:
    std::unique_ptr<TVQPlatform> m_platform;
};

// Sets LC_ALL for the whole process. The system locale is read once per process: call it from a
// static initialiser, before anything asks. Returns true.
bool setProcessLocale(const char *name);

// A sensor with a "TXTX" saver and a poster, run once by the sensor's tick, both with the
// template "%#232%%#138%%#65%": expects the saver to write the characters as UTF-8 bytes and the
// poster to request "/echo?t=" followed by them percent-encoded.
void expectCodeCharacters(const QByteArray &utf8, const QString &percentEncoded);

} // namespace vq::test

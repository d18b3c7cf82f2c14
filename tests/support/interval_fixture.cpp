/*
 * Provides helpers for interval-item tests: regional settings swapped in and restored, an engine
 * clock the test moves by hand, and a platform built from XML whose first sensor the test feeds.
 * Sensor fields are written under EngineLocker, so the engine's tick never sees them half-written.
 * expectCodeCharacters chains these helpers. It installs a config with a saver and a poster that
 * share one template and advances the fake clock so both are due. It then ticks the sensor once
 * and checks the saved file and the request line the test server logged.
 */
#include "tests/support/interval_fixture.h"

#include "engine/engine_lock.h"
#include "engine/save_worker.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/qt_app.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vq::test
{

TDateTime at(int year, int month, int day, int hour, int minute, int second)
{
    return toDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second)));
}

// The current settings are copied in the member initialiser before setCurrent replaces them, so
// the destructor can put them back.
ScopedLocale::ScopedLocale(QChar decimalSeparator) : m_saved(RegionalSettings::current())
{
    RegionalSettings::setCurrent(settings(decimalSeparator));
}

ScopedLocale::~ScopedLocale()
{
    RegionalSettings::setCurrent(m_saved);
}

RegionalSettings ScopedLocale::settings(QChar decimalSeparator)
{
    RegionalSettings s;
    s.decimalSeparator = decimalSeparator;
    s.dateSeparator = u'.';
    s.timeSeparator = u':';
    s.shortDateFormat = QStringLiteral("d/m/yyyy");
    s.longDateFormat = QStringLiteral("d. mmmm yyyy");
    s.shortTimeFormat = QStringLiteral("hh:nn");
    s.longTimeFormat = QStringLiteral("hh:nn:ss");
    const QLocale english(QLocale::English);
    // Months 1 to 12 give twelve short and twelve long names, in calendar order.
    for (int m = 1; m <= 12; ++m) {
        s.shortMonthNames << english.monthName(m, QLocale::ShortFormat);
        s.longMonthNames << english.monthName(m, QLocale::LongFormat);
    }
    // QLocale numbers Monday 1 to Sunday 7, so the order 7, 1, ..., 6 puts Sunday at index 0.
    for (int d : {7, 1, 2, 3, 4, 5, 6}) { // Sunday first
        s.shortDayNames << english.dayName(d, QLocale::ShortFormat);
        s.longDayNames << english.dayName(d, QLocale::LongFormat);
    }
    return s;
}

FakeClock::FakeClock(TDateTime start, EngineTiming timing) : m_now(start)
{
    // The clock lambda captures this and reads the atomic, so the tick thread may call it. The
    // destructor's resetEngineTiming removes it before the object goes away.
    timing.clock = [this] { return m_now.load(); };
    setEngineTiming(timing);
}

FakeClock::~FakeClock()
{
    resetEngineTiming();
}

EngineTiming FakeClock::quietTiming()
{
    return ScopedEngineTiming::quiet();
}

OneSensorEngine::OneSensorEngine(const Sandbox &sandbox, const QByteArray &xml)
{
    ensureCoreApplication();
    installConfig(sandbox, xml);
    m_platform = std::make_unique<TVQPlatform>(nullptr);
    // Throwing here means sensor() never takes constFirst of an empty list.
    if (m_platform->Sensors().isEmpty())
        throw std::runtime_error("the configuration made no sensor");
}

OneSensorEngine::~OneSensorEngine() = default;

TVQ *OneSensorEngine::sensor() const
{
    return m_platform->Sensors().constFirst();
}

void OneSensorEngine::setValue(float value)
{
    // One lock covers all three stores, so a tick sees the new value, its validity and the fresh
    // tick count together.
    EngineLocker lock;
    sensor()->FTemperature = value;
    sensor()->FValid = true;
    sensor()->FTicksSinceData = 0;
}

void OneSensorEngine::disconnect()
{
    EngineLocker lock;
    sensor()->FValid = false;
}

bool setProcessLocale(const char *name)
{
    // Only sets the environment variable; the constant true lets the call initialise a static.
    qputenv("LC_ALL", name);
    return true;
}

void expectCodeCharacters(const QByteArray &utf8, const QString &percentEncoded)
{
    Sandbox sandbox;
    HttpServer http;
    ASSERT_TRUE(http.isRunning());
    FakeClock clock(at(2024, 1, 5, 14, 5));
    const QByteArray templ = "%#232%%#138%%#65%";
    const QString path = sandbox.filePath(QStringLiteral("x.txt"));
    const QByteArray url = http.url(QStringLiteral("/echo?t=")).toUtf8();
    OneSensorEngine engine(sandbox, "<root><VQ comport=\"300\"><SAVE type=\"TXTX\" filename=\"" +
                                        sandbox.filePath(QStringLiteral("x")).toUtf8() +
                                        "\"><![CDATA[" + templ + "]]></SAVE><HTMLPOST><![CDATA[" +
                                        url + templ + "]]></HTMLPOST></VQ></root>");
    clock.advanceSeconds(15); // both items are due
    {
        EngineLocker lock;
        // Tick is run under the engine lock, as the engine's own thread would run it.
        engine.sensor()->Tick();
    }
    // The saver writes in the background; its work must finish before the file is read.
    ASSERT_TRUE(waitForSaveWork(10000));
    EXPECT_EQ(fileBytes(path), utf8);
    ASSERT_TRUE(http.waitForRequests(1));
    EXPECT_EQ(http.requests(),
              QStringList{QStringLiteral("GET /echo?t=%1 HTTP/1.1").arg(percentEncoded)});
}

} // namespace vq::test

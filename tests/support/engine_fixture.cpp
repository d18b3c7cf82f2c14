/*
 * Test helpers for the engine. installConfig writes a configuration file and stores its path in
 * the registry value used as the configuration path, the two scoped types set engine timing or the
 * decimal separator for their lifetime, and RecordingPublisher keeps every line a sensor publishes
 * together with the reading behind it.
 */
#include "tests/support/engine_fixture.h"

#include "engine/config_document.h"
#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "platform/registry_store.h"

#include <QFile>
#include <cmath>
#include <stdexcept>

namespace vq::test
{

QString installConfig(const Sandbox &sandbox, const QByteArray &bytes, const QString &name)
{
    const QString path = sandbox.filePath(name);
    QFile file(path);
    // A failed open or a short write raises, so the registry never points at a partly written
    // file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the configuration");
    file.close();
    setConfigPath(path);
    return path;
}

void setConfigPath(const QString &path)
{
    RegistryStore::writeValue(QString::fromLatin1(TVQPlatform::ConfigKey),
                              QString::fromLatin1(TVQPlatform::ConfigValue),
                              RegValue::string(path));
}

ScopedEngineTiming::ScopedEngineTiming(EngineTiming timing)
{
    setEngineTiming(timing);
}

ScopedEngineTiming::~ScopedEngineTiming()
{
    // Restores the programs' defaults, not whatever timing was set before this object.
    resetEngineTiming();
}

EngineTiming ScopedEngineTiming::quiet()
{
    EngineTiming t;
    // 600000 ms is ten minutes, so no tick runs within a test.
    t.startDelayMs = 600000;
    t.tickPauseMs = 20;
    return t;
}

EngineTiming ScopedEngineTiming::fast(int startDelayMs, int tickPauseMs)
{
    EngineTiming t;
    t.startDelayMs = startDelayMs;
    t.tickPauseMs = tickPauseMs;
    return t;
}

ScopedDecimalSeparator::ScopedDecimalSeparator(QChar separator)
    : m_saved(RegionalSettings::current())
{
    set(separator);
}

ScopedDecimalSeparator::~ScopedDecimalSeparator()
{
    RegionalSettings::setCurrent(m_saved);
}

void ScopedDecimalSeparator::set(QChar separator)
{
    RegionalSettings settings = RegionalSettings::current();
    settings.decimalSeparator = separator;
    RegionalSettings::setCurrent(settings);
}

RecordingPublisher::RecordingPublisher(TVQ *sensor)
    : TDataPublisher(sensor, childElement(sensor->FNode, QStringLiteral("recording")))
{
}

void RecordingPublisher::Publish(const QByteArray &line)
{
    lines.append(line);
    // NaN marks a line published while the sensor's reading was not valid.
    readings.append(FSensor->FValid ? FSensor->FTemperature : std::nanf(""));
}

} // namespace vq::test

#pragma once

// Helpers for engine tests: a configuration file the registry points to, short engine timing,
// and a publisher that records the lines a sensor hands out.

#include "engine/data_publisher.h"
#include "engine/engine_timing.h"
#include "platform/regional_settings.h"
#include "tests/support/sandbox.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace vq::test
{

// Writes bytes to <sandbox>/<name> and stores that path as the engine's configuration path.
QString installConfig(const Sandbox &sandbox, const QByteArray &bytes,
                      const QString &name = QStringLiteral("vq.xml"));
// Stores any path (also one that does not exist) as the configuration path.
void setConfigPath(const QString &path);

// Engine timing for the life of the object; the defaults of the programs come back after.
// By default the tick thread never ticks within a test (a long start delay); tests that want
// ticks set startDelayMs/tickPauseMs.
class ScopedEngineTiming
{
public:
    explicit ScopedEngineTiming(EngineTiming timing = quiet());
    ~ScopedEngineTiming();
    ScopedEngineTiming(const ScopedEngineTiming &) = delete;
    ScopedEngineTiming &operator=(const ScopedEngineTiming &) = delete;

    static EngineTiming quiet(); // no tick within ten minutes
    static EngineTiming fast(int startDelayMs = 200, int tickPauseMs = 50);
};

// The regional settings' decimal separator for the life of the object.
class ScopedDecimalSeparator
{
public:
    explicit ScopedDecimalSeparator(QChar separator);
    ~ScopedDecimalSeparator();
    ScopedDecimalSeparator(const ScopedDecimalSeparator &) = delete;
    ScopedDecimalSeparator &operator=(const ScopedDecimalSeparator &) = delete;
    void set(QChar separator);

private:
    RegionalSettings m_saved;
};

// Attached to a sensor after its creation, it sees every line the sensor publishes.
class RecordingPublisher : public TDataPublisher
{
    Q_OBJECT
public:
    explicit RecordingPublisher(TVQ *sensor);
    void Publish(const QByteArray &line) override;

    QList<QByteArray> lines; // under the engine lock
    // The sensor's reading as each line was published: its value, or NaN when the line did not
    // convert.
    QList<float> readings;
};

} // namespace vq::test

#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vq
{
class TEventLogger;
class TThreadRunner;
class ConfigDocument;
} // namespace vq
class TVQ;

// Verbose engine log lines are written only while set; the program entry sets it before any
// engine object exists.
extern bool DebugMode;

// The service module's event-log writer while one exists (service mode), else nullptr.
extern vq::TEventLogger *ServiceEventLogger;

// The engine's root: creating it (in the thread that becomes the event thread, which must run a
// Qt event loop afterwards) loads the configuration, creates the sensors and starts the tick
// thread; destroying it stops the tick thread, cuts short the mails and requests in progress
// and frees the sensors. Creation failures raise vq::Exception and leave nothing behind.
class TVQPlatform : public QObject
{
    Q_OBJECT
public:
    explicit TVQPlatform(QObject *owner);
    ~TVQPlatform() override;

    // Registry key and value of the configuration path.
    static constexpr const char *ConfigKey = "SOFTWARE\\Korvale\\VQservice";
    static constexpr const char *ConfigValue = "config";
    // Source of the engine's own event-log entries (the service module writes under "ZAvud").
    static constexpr const char *EventSource = "VQservice";

    // Writes one event-log entry under EventSource; failures are ignored.
    void LogEvent(const QString &msg, int eventType, int category, int id);

    // The owned sensors in creation order.
    QList<TVQ *> Sensors() const;
    // The loaded configuration, or nullptr when no file was found.
    vq::ConfigDocument *Config() const { return FConfig.get(); }
    // Tick passes run so far (tests).
    int TickCount() const;

    // Any thread, once the host is stopping for good: the "WAIT" pause in progress ends at once
    // and the load skips its later ones (so does a load that begins afterwards); the load itself
    // still finishes.
    static void EndLoadPauses();

private:
    void LoadConfiguration();
    void RunTicks(vq::TThreadRunner *sender);
    void TickSensors();
    void FreeSensors();

    std::unique_ptr<vq::TThreadRunner> FRunner;
    std::unique_ptr<vq::TEventLogger> FEventLog;
    std::unique_ptr<vq::ConfigDocument> FConfig;
    std::atomic<int> FTickCount{0};
    std::mutex FStopMutex;
    std::condition_variable FStopWake;
    bool FStopping = false;
    QHash<TVQ *, QString> FLastTickFailure; // tick thread
};

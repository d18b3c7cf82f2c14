#include "engine/vq_platform.h"

#include "engine/config_document.h"
#include "engine/engine_events.h"
#include "engine/engine_lock.h"
#include "engine/engine_timing.h"
#include "engine/owned.h"
#include "engine/peer_worker.h"
#include "engine/save_worker.h"
#include "engine/sensor.h"
#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "support/logger.h"
#include "support/thread_runner.h"
#include "support/utils.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

bool DebugMode = false;
vq::TEventLogger *ServiceEventLogger = nullptr;

namespace
{

void debugLog(const char *text)
{
    if (DebugMode)
        vq::WriteLog(QString::fromLatin1(text));
}

// Milliseconds of a "WAIT" element: Windows took the product as an unsigned 32-bit count; a
// negative or non-finite value does not pause, a huge one is held at the largest finite wait.
quint32 waitMilliseconds(double seconds, double scale)
{
    const double ms = std::nearbyint(seconds * 1000 * scale);
    if (!std::isfinite(ms) || ms <= 0)
        return 0;
    if (ms >= 4294967295.0)
        return 4294967294u;
    return quint32(ms);
}

quint32 waitElementMilliseconds(xmlNodePtr wait, double scale)
{
    return waitMilliseconds(vq::toNumber(vq::ReadXmlAttribute(wait, QStringLiteral("wait"), 10)),
                            scale);
}

// Set once the host is stopping: no "WAIT" pause lasts beyond it.
std::mutex loadPauseMutex;
std::condition_variable loadPauseWake;
bool loadPausesEnded = false;

void loadPause(quint32 ms)
{
    std::unique_lock lock(loadPauseMutex);
    loadPauseWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return loadPausesEnded; });
}

} // namespace

void TVQPlatform::EndLoadPauses()
{
    {
        std::lock_guard lock(loadPauseMutex);
        loadPausesEnded = true;
    }
    loadPauseWake.notify_all();
}

TVQPlatform::TVQPlatform(QObject *owner) : QObject(owner)
{
    // COM apartments have no counterpart here.
    debugLog("VQPlatform create");
    try {
        LoadConfiguration();
    } catch (...) {
        FreeSensors();
        FConfig.reset();
        throw;
    }
    FRunner = std::make_unique<vq::TThreadRunner>(
        [this](vq::TThreadRunner *sender) { RunTicks(sender); });
    debugLog("VQPlatform created");
}

TVQPlatform::~TVQPlatform()
{
    debugLog("VQPlatform destroy");
    if (FRunner) {
        {
            std::lock_guard lock(FStopMutex);
            FStopping = true;
        }
        FStopWake.notify_all();
        FRunner->Terminate();
        FRunner->WaitFor();
        FRunner.reset();
    }
    // Mails and requests still in progress are cut short, so a silent peer cannot hold the stop;
    // a save that still waits for its file after a short while is left behind.
    vq::cancelPeerWork();
    vq::stopSaveWork();
    FreeSensors();
    debugLog("VQPlatform destroyed");
    FEventLog.reset();
    FConfig.reset();
}

void TVQPlatform::LoadConfiguration()
{
    debugLog("VQPlatform configuration load");
    const QString path =
        vq::RegReadString(QString::fromLatin1(ConfigKey), QString::fromLatin1(ConfigValue));
    if (!path.isEmpty() && QFileInfo(path).isFile())
        FConfig = vq::ConfigDocument::loadFile(path);
    else
        LogEvent(QStringLiteral("Config file not found! (") + path + u')', vq::EVENTLOG_ERROR_TYPE,
                 0, 0);

    if (FConfig) {
        const double waitScale = vq::engineTiming().waitScale;
        for (xmlNodePtr child : vq::childNodes(FConfig->documentElement())) {
            if (vq::hasNameAnyCase(child, "WAIT")) {
                // Blocks the event thread on purpose: devices are given time to come up.
                loadPause(waitElementMilliseconds(child, waitScale));
            } else if (vq::hasNameAnyCase(child, "VQ")) {
                try {
                    auto *sensor = new TVQ(this, child);
                    sensor->Register();
                } catch (...) {
                    LogEvent(QStringLiteral("Cannot create VQ subservice!\r") + vq::nodeXml(child),
                             vq::EVENTLOG_ERROR_TYPE, 0, 0);
                    // The reason beside it, so that a typo in the element can be found.
                    LogEvent(QStringLiteral("Error: ") + vq::currentExceptionMessage(),
                             vq::EVENTLOG_ERROR_TYPE, 0, 0);
                }
            }
        }
    }
    debugLog("VQPlatform confuguration loaded");
}

void TVQPlatform::RunTicks(vq::TThreadRunner *sender)
{
    using Clock = std::chrono::steady_clock;
    const vq::EngineTiming timing = vq::engineTiming();
    const auto start = Clock::now() + std::chrono::milliseconds(timing.startDelayMs);
    const auto pause = std::chrono::milliseconds(timing.tickPauseMs);
    for (;;) {
        {
            // The destructor wakes the pause, so stopping never waits out a whole second.
            std::unique_lock lock(FStopMutex);
            FStopWake.wait_for(lock, pause, [&] { return FStopping || sender->Terminated(); });
            if (FStopping || sender->Terminated())
                break;
        }
        if (Clock::now() > start)
            TickSensors();
    }
}

void TVQPlatform::TickSensors()
{
    QList<QPointer<TVQ>> sensors;
    {
        vq::EngineLocker lock;
        for (TVQ *sensor : Sensors())
            sensors.append(sensor);
    }
    // Each sensor's share of the pass holds the engine lock; events of the event thread run in
    // between. The sensor contains the failures of its objects; whatever else raises is
    // reported the same way, and the other sensors tick on. Error entries go to the event log
    // once the lock is given back.
    for (const QPointer<TVQ> &sensor : sensors) {
        QStringList entries;
        {
            vq::EngineLocker lock;
            if (!sensor)
                continue;
            QString failure;
            try {
                sensor->Tick();
            } catch (...) {
                failure = vq::currentExceptionMessage();
            }
            sensor->ReportTickFailure(FLastTickFailure[sensor.data()], failure);
            entries = sensor->TakeErrorEntries();
        }
        TVQ::WriteErrorEntries(entries);
    }
    ++FTickCount;
}

void TVQPlatform::FreeSensors()
{
    vq::EngineLocker lock;
    const QList<TVQ *> sensors = Sensors();
    for (auto it = sensors.crbegin(); it != sensors.crend(); ++it)
        std::unique_ptr<TVQ>(*it).reset();
    FLastTickFailure.clear();
}

void TVQPlatform::LogEvent(const QString &msg, int eventType, int category, int id)
{
    try {
        if (!FEventLog)
            FEventLog = std::make_unique<vq::TEventLogger>(QString::fromLatin1(EventSource));
        FEventLog->LogMessage(msg, eventType, category, id);
    } catch (...) {
        // The event log is the last resort; a failure there has nowhere to go.
    }
}

QList<TVQ *> TVQPlatform::Sensors() const
{
    return vq::ownedOf<TVQ>(this);
}

int TVQPlatform::TickCount() const
{
    return FTickCount.load();
}

#include "engine/shutdown_action.h"

#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/engine_events.h"
#include "engine/engine_timing.h"
#include "engine/peer_worker.h"
#include "engine/sensor.h"
#include "platform/shutdown.h"
#include "platform/windows_version.h"
#include "support/utils.h"

#include <QTimer>
#include <climits>
#include <cmath>

namespace
{

// "type" and "value" have no defaults: a missing one converts like a null variant (raises).
vq::Variant requiredAttribute(xmlNodePtr element, const QString &name)
{
    if (!vq::hasAttribute(element, name))
        return vq::Variant(vq::Variant::Null{});
    return vq::Variant(vq::attributeText(element, name));
}

} // namespace

QString GetOSName()
{
    vq::OSVersionInfo v;
    if (!vq::GetVersionEx(v))
        return {};
    switch (v.platformId) {
    case 0:
        return QStringLiteral("3.x");
    case 1:
        if (v.majorVersion == 4 && v.minorVersion == 0)
            return QStringLiteral("95");
        if (v.majorVersion == 4 && v.minorVersion == 10)
            return v.csdVersion.size() > 1 && v.csdVersion[1] == 'A' ? QStringLiteral("98SE")
                                                                     : QStringLiteral("98");
        if (v.majorVersion == 4 && v.minorVersion == 90)
            return QStringLiteral("ME");
        return {};
    case 2:
        if (v.majorVersion <= 4)
            return QStringLiteral("NT");
        if (v.majorVersion == 5 && v.minorVersion == 0)
            return QStringLiteral("2000");
        if (v.majorVersion == 5 && v.minorVersion == 1)
            return QStringLiteral("XP");
        return {};
    default:
        return {};
    }
}

void EnableShutdownPrivilege() {}

namespace vq
{

quint32 chooseShutdownFlags(xmlNodePtr root, const QString &osName)
{
    // The first "DEFAULT" gives the flags for a version no element names: its value is read only
    // once the walk has found no such element, so a broken one cannot spoil a later match.
    xmlNodePtr fallback = nullptr;
    for (xmlNodePtr child : childNodes(root)) {
        if (child->type != XML_ELEMENT_NODE || nodeName(child) != QLatin1String("SHUTDOWN"))
            continue;
        const QString type =
            upperAscii(requiredAttribute(child, QStringLiteral("type")).toString());
        if (type == osName)
            return quint32(toInteger(requiredAttribute(child, QStringLiteral("value"))));
        if (type == QLatin1String("DEFAULT") && !fallback)
            fallback = child;
    }
    if (fallback)
        return quint32(toInteger(requiredAttribute(fallback, QStringLiteral("value"))));
    return EWX_POWEROFF | EWX_FORCE;
}

} // namespace vq

void TCondition::ScheduleShutdown()
{
    xmlNodePtr off = vq::childElement(FNode, QStringLiteral("off"));
    const double wait = vq::toNumber(vq::ReadXmlAttribute(off, QStringLiteral("wait"), 1));
    const double ms = std::round(wait * 1000 * 60);

    // A wait of 0 (or less) never fires: no timer. Beyond QTimer's range the timer fires at its
    // limit, about 24 days, rather than at a wrapped-round time.
    if (ms < 1)
        return;
    const int interval = ms >= double(INT_MAX) ? INT_MAX : int(ms);
    // A pending timer of the same wait fires before a new one would, and its shut-down frees
    // every timer: a sensor flapping across its off value adds none.
    for (const QTimer *pending : findChildren<QTimer *>(Qt::FindDirectChildrenOnly)) {
        if (pending->isActive() && pending->interval() == interval)
            return;
    }

    auto *timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
    connect(timer, &QTimer::timeout, this, [this, timer] {
        vq::runEngineEvent(vq::EngineEventKind::Timer, [&] { DoShutdown(timer); });
    });
    timer->setInterval(interval);
    timer->start();
}

void TCondition::DoShutdown(QTimer *timer)
{
    // Everything read from the configuration is read before the sensors, and this condition
    // with them, are gone.
    const quint32 flags =
        vq::chooseShutdownFlags(vq::rootElement(FNode), vq::upperAscii(GetOSName()));
    EnableShutdownPrivilege();
    if (timer) {
        // The firing timer must outlive its own handler: it leaves the owner tree and goes once
        // the event loop is back.
        timer->stop();
        timer->setParent(nullptr);
        timer->deleteLater();
    }
    CloseAllSensors(); // frees this condition

    // The alarms already queued get a short while to go out before the machine goes down, the
    // "off" ones first; what still waits then is discarded. Neither that wait nor the start of
    // the command holds the engine.
    const int drainMs = vq::engineTiming().shutdownDrainMs;
    auto shutDown = [flags, drainMs](const vq::CancelFlag &) {
        vq::drainPeerWork(vq::PeerWorker::Kind::Notification, drainMs);
        vq::ExitWindowsEx(flags, 0);
    };
    if (!vq::PeerWorker(vq::PeerWorker::Kind::Request).post(shutDown))
        vq::ExitWindowsEx(flags, 0); // no thread to be had: at once
}

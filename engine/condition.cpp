#include "engine/condition.h"

#include "engine/config_document.h"
#include "engine/engine_timing.h"
#include "engine/owned.h"
#include "engine/sensor.h"
#include "platform/exceptions.h"
#include "platform/program_start.h"
#include "support/logger.h"
#include "support/utils.h"

#include <algorithm>

TCondition::TCondition(TVQ *sensor, xmlNodePtr node) : QObject(sensor), FSensor(sensor)
{
    for (xmlNodePtr child : vq::childNodes(node)) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const QString name = vq::nodeName(child);
        if (name == QLatin1String("email") || name == QLatin1String("netmessage"))
            new TConditionItem(this, child);
    }
    FNode = node;
    // Each item keeps the places it would have with a worker of its own.
    const auto items = std::max<qsizetype>(Items().size(), 1);
    FNotifier = std::make_unique<vq::PeerWorker>(vq::PeerWorker::Kind::Notification,
                                                 int(items) * vq::PeerWorker::MaxPending);
}

void TCondition::dispatch(const QString &action, vq::PeerWorker::Job job)
{
    const auto priority =
        FState == csOff ? vq::PeerWorker::Priority::Urgent : vq::PeerWorker::Priority::Normal;
    FNotifier->post(std::move(job), FSensor->GetCaption(), action, priority);
}

QList<TConditionItem *> TCondition::Items() const
{
    return vq::ownedOf<TConditionItem>(this);
}

float TCondition::threshold(const char *element, int defaultValue)
{
    // Read anew at every line; single precision, as the sensor's value is held.
    xmlNodePtr node = vq::childElement(FNode, QString::fromLatin1(element));
    return float(vq::toNumber(vq::ReadXmlAttribute(node, QStringLiteral("value"), defaultValue)));
}

void TCondition::Evaluate()
{
    const float min = threshold("min", -55);
    const float max = threshold("max", 50);
    const float off = threshold("off", 100);

    TConditionState state = csError;
    if (FSensor->IsConnected()) {
        const float t = FSensor->FTemperature;
        if (t < min)
            state = csMin;
        if (t > max)
            state = csMax;
        // A value on the min or max threshold has not crossed it: normal, as a value on the off
        // threshold is not off. csError would claim a connected sensor is not connected.
        if (t >= min && t <= max)
            state = csNormal;
        if (t > off)
            state = csOff;
    }

    if (state != FState) {
        switch (state) {
        case csMin:
            SetState(vq::childElement(FNode, QStringLiteral("min")), csMin);
            break;
        case csNormal:
            SetState(vq::childElement(FNode, QStringLiteral("normal")), csNormal);
            break;
        case csMax:
            SetState(vq::childElement(FNode, QStringLiteral("max")), csMax);
            break;
        case csOff:
            ScheduleShutdown();
            SetState(vq::childElement(FNode, QStringLiteral("off")), csOff);
            break;
        default:
            break; // csError: the tick side fires the error items
        }
    }
    FState = state;
}

void TCondition::SetState(xmlNodePtr stateNode, TConditionState state)
{
    FState = state;
    FStateNode = stateNode;
    for (TConditionItem *item : Items())
        item->Fire();
}

void TCondition::EnterError()
{
    xmlNodePtr error = vq::childElement(FNode, QStringLiteral("error"));
    if (error == FStateNode)
        return;
    SetState(error, csError);
}

bool TCondition::CheckRepeats()
{
    bool due = false;
    for (TConditionItem *item : Items()) {
        if (item->CheckRepeat())
            due = true;
    }
    return due;
}

QString TCondition::ExpandMessage()
{
    QString result;
    if (!FStateNode)
        return result;
    QString s = vq::stateText(FStateNode);
    while (!s.isEmpty()) {
        qsizetype percent = s.indexOf(u'%');
        if (percent < 0) {
            result += s;
            break;
        }
        result += s.left(percent);
        s.remove(0, percent + 1);

        QString token;
        percent = s.indexOf(u'%');
        if (percent >= 0) {
            token = s.left(percent);
            s.remove(0, percent + 1);
        }

        if (token == QLatin1String("value")) {
            result += vq::formatFloat(FSensor->FTemperature, 5, 1);
        } else if (token == QLatin1String("conditionvalue")) {
            if (vq::hasAttribute(FStateNode, QStringLiteral("value")))
                result += vq::attributeText(FStateNode, QStringLiteral("value"));
        } else if (token.isEmpty()) {
            result += u'%';
        }
    }
    return result;
}

// ---- TConditionItem -------------------------------------------------------------------------

TConditionItem::TConditionItem(TCondition *condition, xmlNodePtr node)
    : QObject(condition), FMessengers(std::make_shared<vq::ProgramGroup>(MaxMessengers))
{
    const int minutes =
        vq::toInteger(vq::ReadXmlAttribute(node, QStringLiteral("repeatinterval"), 0));
    if (minutes < 0) {
        throw vq::Exception(QStringLiteral("Invalid repeatinterval '%1': the minutes between "
                                           "repeats cannot be negative")
                                .arg(minutes));
    }
    FRepeatInterval = minutes;
    FMessages = MessagesFromFilter(
        vq::ReadXmlAttribute(node, QStringLiteral("message"), QString()).toString());
    FCondition = condition;
    FNode = node;
}

quint8 TConditionItem::MessagesFromFilter(const QString &filter)
{
    const QString text = vq::upperAscii(filter);
    if (text.isEmpty())
        return stateBit(csNone) | stateBit(csMin) | stateBit(csMax) | stateBit(csError) |
               stateBit(csOff);
    quint8 states = 0;
    if (text.contains(QLatin1String("MIN")))
        states |= stateBit(csMin);
    if (text.contains(QLatin1String("MAX")))
        states |= stateBit(csMax);
    if (text.contains(QLatin1String("NORMAL")))
        states |= stateBit(csNormal);
    if (text.contains(QLatin1String("ERROR")))
        states |= stateBit(csError);
    if (text.contains(QLatin1String("OFF")))
        states |= stateBit(csOff);
    return states;
}

void TConditionItem::Fire()
{
    FLastMessage = FCondition->ExpandMessage();
    if (!(FMessages & stateBit(FCondition->FState)))
        return;
    try {
        // The send step hands the action to the condition's worker. The actions catch their own
        // failures, so a firing has always counted as sent: it does so now, not once the peer
        // has answered.
        const QString name = vq::nodeName(FNode);
        if (name == QLatin1String("netmessage"))
            SendNetMessage();
        if (name == QLatin1String("email"))
            SendEmail();
        FLastFired = vq::EngineNow();
    } catch (...) {
        // A failed send leaves no trace; the next repeat tries again.
    }
}

bool TConditionItem::CheckRepeat()
{
    if (FRepeatInterval == 0)
        return false;
    if (FLastFired + FRepeatInterval / 1440.0 > vq::EngineNow())
        return false;
    Fire();
    return true;
}

void TConditionItem::SendNetMessage()
{
    if (!vq::hasAttribute(FNode, QStringLiteral("address")))
        return;
    const QString address = vq::attributeText(FNode, QStringLiteral("address"));
    // The address is one argument of the messenger; one that starts with "-" would be read as
    // an option, so it is refused (silently, as a failed net send is).
    if (address.isEmpty() || address.startsWith(u'-'))
        return;

    vq::ProgramStart start;
    start.program = qEnvironmentVariable("VQ_NETSEND_COMMAND");
    if (start.program.isEmpty())
        start.program = QStringLiteral("smbclient");
    start.arguments = {QStringLiteral("-N"), QStringLiteral("-M"), address};
    start.standardInput = FLastMessage.toUtf8();
    const QString caption = FCondition->FSensor->GetCaption();
    auto send = [start, caption, messengers = FMessengers](const vq::CancelFlag &cancelled) {
        if (cancelled)
            return;
        // Not waited for; a messenger that is missing fails silently. Messengers that hang
        // would pile up without the cap.
        if (messengers->start(start) == vq::ProgramGroup::Result::Full)
            vq::WriteLog(
                u'[' + caption +
                QStringLiteral("] ! NET SEND dropped - %1 running").arg(messengers->limit()));
    };
    FCondition->dispatch(QStringLiteral("NET SEND"), send);
}

#pragma once

#include "engine/peer_worker.h"
#include "platform/regional_settings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <libxml/tree.h>
#include <memory>

class QTimer;
class TVQ;
class TConditionItem;

namespace vq
{
class ProgramGroup;
}

// The one-byte state of a condition.
enum TConditionState : quint8 { csNone, csMin, csNormal, csMax, csError, csOff };

// A threshold condition of a sensor; owned by the sensor. Owns its notification items and the
// shut-down timers it starts. Every member runs under the engine lock (the sensor's line
// handling in the event thread, its tick in the tick thread).
class TCondition : public QObject
{
    Q_OBJECT
public:
    TCondition(TVQ *sensor, xmlNodePtr node);

    void Evaluate();         // the data side, event thread
    QString ExpandMessage(); // the current state's message with its tokens replaced
    void SetState(xmlNodePtr stateNode, TConditionState state);
    void EnterError();   // tick thread, sensor not connected
    bool CheckRepeats(); // tick thread

    // The shut-down action (engine/shutdown_action.cpp): a timer per entry into csOff, unless
    // one with the same wait is pending (it fires first, and its shut-down frees them all);
    // living in the event thread; its handler closes every sensor and shuts the system down.
    void ScheduleShutdown();
    void DoShutdown(QTimer *timer);

    // The owned notification items in creation order.
    QList<TConditionItem *> Items() const;

    // Queues an item's action on the condition's worker, where the actions of one change run one
    // after another in the order of the items; an "off" state's go ahead of everything waiting.
    void dispatch(const QString &action, vq::PeerWorker::Job job);

    TVQ *FSensor = nullptr;
    xmlNodePtr FNode = nullptr;
    xmlNodePtr FStateNode = nullptr;
    TConditionState FState = csNone;

private:
    float threshold(const char *element, int defaultValue);

    std::unique_ptr<vq::PeerWorker> FNotifier; // a queue as long as its items' together
};

// One "email" or "netmessage" element of a condition; owned by the condition. Firing takes
// the message, the settings and the recipients under the engine lock; the mail conversation and
// the start of the messenger run on the condition's worker, in firing order.
class TConditionItem : public QObject
{
    Q_OBJECT
public:
    // Raises when "repeatinterval" is not a whole number of minutes, or is negative.
    TConditionItem(TCondition *condition, xmlNodePtr node);

    void Fire();
    bool CheckRepeat();
    void SendNetMessage();
    void SendEmail(); // engine/email_notification.cpp
    // The mail client's status line; runs on the worker, so the caption is the one of firing.
    static void SmtpStatus(const QString &caption, const QString &statusText);

    // The states a "message" filter selects: bit n stands for the state of value n.
    static quint8 MessagesFromFilter(const QString &filter);
    static constexpr quint8 stateBit(TConditionState state) { return quint8(1u << state); }

    TCondition *FCondition = nullptr;
    QString FLastMessage;
    xmlNodePtr FNode = nullptr;
    vq::TDateTime FLastFired = 0;
    qint32 FRepeatInterval = 0;
    quint8 FMessages = 0;

    // Messengers of one item alive at a time; a firing beyond them is dropped, as from a full
    // queue.
    static constexpr int MaxMessengers = 10;

private:
    std::shared_ptr<vq::ProgramGroup> FMessengers; // shared with the queued net sends
};

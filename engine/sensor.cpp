#include "engine/sensor.h"

#include "engine/condition.h"
#include "engine/config_document.h"
#include "engine/data_publisher.h"
#include "engine/engine_events.h"
#include "engine/engine_lock.h"
#include "engine/interval_poster.h"
#include "engine/interval_saver.h"
#include "engine/owned.h"
#include "engine/vq_platform.h"
#include "platform/event_log.h"
#include "platform/exceptions.h"
#include "platform/regional_settings.h"
#include "platform/serial_port.h"
#include "support/logger.h"
#include "support/utils.h"

#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

std::vector<TVQ *> SensorList;

namespace
{

// Frees the object's children, the last created first.
void freeChildrenReversed(QObject *owner)
{
    const QObjectList owned = owner->children();
    for (auto it = owned.crbegin(); it != owned.crend(); ++it)
        std::unique_ptr<QObject>(*it).reset();
}

} // namespace

TVQ::TVQ(TVQPlatform *platform, xmlNodePtr node)
    : QObject(platform), FNode(node), FPlatform(platform)
{
    if (DebugMode)
        vq::WriteLog(QStringLiteral("VQ create"));
    try {
        FPort = new vq::SerialPort(this);
        connect(FPort, &vq::SerialPort::dataReceived, this, &TVQ::PortDataReceived);

        FComNumber =
            quint16(vq::toInteger(vq::ReadXmlAttribute(node, QStringLiteral("comport"), 0)));
        FPort->setComNumber(FComNumber);
        FPort->setBaudRate(9600);
        if (FComNumber == 0)
            throw vq::Exception(QStringLiteral("Number of ComPort is not set!"));

        try {
            FPort->open();
        } catch (const vq::Exception &e) {
            if (DebugMode)
                vq::WriteLog(u'[' + GetCaption() + QStringLiteral("] ! Exception - ") +
                             e.message());
            const QString entry = QStringLiteral("Error: ") + e.message();
            if (ServiceEventLogger)
                ServiceEventLogger->LogMessage(entry, vq::EVENTLOG_ERROR_TYPE, 0, 0);
            else if (FPlatform)
                FPlatform->LogEvent(entry, vq::EVENTLOG_ERROR_TYPE, 0, 0);
        }

        for (xmlNodePtr child : vq::childNodes(node)) {
            if (child->type != XML_ELEMENT_NODE)
                continue;
            const QString name = vq::upperName(child);
            if (name == QLatin1String("CONDITION"))
                new TCondition(this, child);
            else if (name == QLatin1String("SAVE"))
                new TIntervalSaver(this, child);
            else if (name == QLatin1String("HTMLPOST"))
                new TIntervalPoster(this, child);
            else if (name == QLatin1String("DATAPUBLISHER"))
                CreatePublisher(child);
        }
    } catch (...) {
        if (FPort)
            FPort->close();
        freeChildrenReversed(this);
        FPort = nullptr;
        throw;
    }
    if (DebugMode)
        vq::WriteLog(u'[' + GetCaption() + QStringLiteral("] VQ created"));
}

TVQ::~TVQ()
{
    // No dangling entry for the shut-down action to walk.
    std::erase(SensorList, this);
    if (FPort) {
        FPort->close();
        std::unique_ptr<vq::SerialPort>(FPort).reset();
        FPort = nullptr;
    }
    freeChildrenReversed(this);
}

void TVQ::Register()
{
    SensorList.push_back(this);
}

void TVQ::CreatePublisher(xmlNodePtr node)
{
    const QString type =
        vq::upperAscii(vq::ReadXmlAttribute(node, QStringLiteral("type"), QString()).toString());
    if (type == QLatin1String("TCPSERVER"))
        new TdpTcpServer(this, node);
}

void TVQ::PortDataReceived()
{
    QStringList entries;
    vq::runEngineEvent(vq::EngineEventKind::SerialData, [&] {
        const auto takeEntries = qScopeGuard([&] { entries = TakeErrorEntries(); });
        if (!FPort)
            return;
        bool cut = false;
        const QByteArray bytes = FPort->readAll(&cut);
        // Lost readings matter in any mode; one line per overflow keeps the log short.
        if (const qint64 dropped = FPort->takeDroppedBytes())
            vq::WriteLog(
                u'[' + GetCaption() +
                QStringLiteral("] serial input buffer overflow: %1 bytes dropped").arg(dropped));
        if (cut)
            cutLine();
        if (!bytes.isEmpty())
            ProcessReceived(bytes);
    });
    WriteErrorEntries(entries);
}

void TVQ::cutLine()
{
    // The bytes lost lie between the buffer and what comes next: neither the unfinished line
    // waiting here nor the rest of it that follows is a line the device sent.
    FRxBuffer.truncate(FRxBuffer.lastIndexOf('\r') + 1);
    FSkipToLineEnd = true;
}

void TVQ::ProcessReceived(const QByteArray &bytes)
{
    FTicksSinceData = 0;
    if (DebugMode)
        vq::WriteLog(u'[' + GetCaption() + QStringLiteral("] rcv data: ") +
                     QString::fromLatin1(vq::EscapeNonPrintable(bytes)));
    QByteArrayView incoming(bytes);
    if (FSkipToLineEnd) {
        const qsizetype cr = incoming.indexOf('\r');
        FSkipToLineEnd = cr < 0;
        incoming = incoming.sliced(cr < 0 ? incoming.size() : cr + 1);
    }
    FRxBuffer.append(incoming);

    // Lines are cut from the front; the consumed part goes in one step, also when a line raises.
    qsizetype consumed = 0;
    struct Trim {
        QByteArray &buffer;
        qsizetype &consumed;
        ~Trim() { buffer.remove(0, consumed); }
    } trim{FRxBuffer, consumed};

    // A device that never sends a carriage return must not grow the buffer without end: a line
    // keeps its last MaxRxBuffer bytes, which hold its end, and so does the unfinished rest.
    qsizetype dropped = 0;
    const auto boundUnfinished = [&] {
        const qsizetype pending = FRxBuffer.size() - consumed;
        if (pending > MaxRxBuffer) {
            dropped += pending - MaxRxBuffer;
            consumed += pending - MaxRxBuffer;
        }
        if (dropped > 0 && DebugMode)
            vq::WriteLog(
                u'[' + GetCaption() +
                QStringLiteral("] rcv buffer overflow: %1 bytes without CR dropped").arg(dropped));
    };
    for (;;) {
        const qsizetype cr = FRxBuffer.indexOf('\r', consumed);
        if (cr < 0)
            break;
        qsizetype begin = consumed;
        if (cr - begin > MaxRxBuffer) {
            dropped += cr - begin - MaxRxBuffer;
            begin = cr - MaxRxBuffer;
        }
        const QByteArray line = FRxBuffer.mid(begin, cr + 1 - begin);
        consumed = cr + 1;
        try {
            parseLine(line);
        } catch (...) {
            noteFailure(FLineFailure, vq::currentExceptionMessage());
            dropOldestWaitingLines(consumed);
            boundUnfinished();
            throw;
        }
        FLineFailure.clear();
    }
    boundUnfinished();
}

void TVQ::dropOldestWaitingLines(qsizetype &consumed)
{
    // The lines after one that raised wait for the next data event, which brings more: while
    // every line raises, the newest that fit in MaxRxBuffer wait and the oldest go.
    const qsizetype limit = FRxBuffer.size() - MaxRxBuffer;
    if (consumed >= limit)
        return;
    qsizetype keep = FRxBuffer.indexOf('\r', limit - 1) + 1; // the first line from the limit on
    if (keep == 0)
        keep = FRxBuffer.lastIndexOf('\r') + 1; // the unfinished rest alone is beyond it
    if (keep <= consumed)
        return;
    const QByteArrayView lines = QByteArrayView(FRxBuffer).sliced(consumed, keep - consumed);
    // Lost readings matter in any mode.
    vq::WriteLog(u'[' + GetCaption() +
                 QStringLiteral("] rcv buffer overflow: %1 lines (%2 bytes) dropped")
                     .arg(lines.count('\r'))
                     .arg(lines.size()));
    consumed = keep;
}

void TVQ::parseLine(QByteArray line)
{
    if (line.startsWith("*B1E1"))
        line.remove(0, 5);
    const QByteArray &raw = line;

    QByteArrayView work(raw);
    qsizetype at = work.indexOf('-');
    if (at >= 0)
        work = work.sliced(at);
    at = work.indexOf('+');
    if (at >= 0)
        work = work.sliced(at);
    at = work.indexOf('C');
    if (at >= 0)
        work = work.first(at);
    at = work.indexOf('\r');
    if (at >= 0)
        work = work.first(at);

    QString number = QString::fromLatin1(work);
    const QChar separator = vq::RegionalSettings::current().decimalSeparator;
    if (separator == u',')
        number.replace(u'.', u',');
    else if (separator == u'.')
        number.replace(u',', u'.');

    // The first character is the sign, never part of the number. A line that does not convert,
    // a value beyond what a single holds included, leaves the last value in place.
    double value = 0;
    FValid = !number.isEmpty() && vq::TryStrToFloat(number.mid(1), value, separator) &&
             std::fabs(value) <= std::numeric_limits<float>::max();
    if (FValid)
        FTemperature = float(number.at(0) == u'-' ? -value : value);

    if (DebugMode)
        vq::WriteLog(u'[' + GetCaption() + QStringLiteral("] parse temperature: ") +
                     vq::formatFloat(FTemperature, 2, 2));
    if (!FFirstLine)
        EvaluateConditions();
    PublishData(raw);
    FFirstLine = false;
}

void TVQ::EvaluateConditions()
{
    for (TCondition *condition : vq::ownedOf<TCondition>(this))
        condition->Evaluate();
}

void TVQ::PublishData(const QByteArray &line)
{
    for (TDataPublisher *publisher : vq::ownedOf<TDataPublisher>(this))
        publisher->Publish(line);
}

void TVQ::Tick()
{
    if (FPort && !FPort->isOpen())
        reopenPort();

    // A broken saver must not hide a silent sensor: each object's failure ends only its own
    // share of the tick.
    const QObjectList owned = children();
    for (QObject *object : owned) {
        auto *item = qobject_cast<TIntervalItem *>(object);
        auto *condition = qobject_cast<TCondition *>(object);
        if (!item && !condition)
            continue;
        QString failure;
        try {
            if (item) {
                item->Tick(this);
            } else if (condition->FState == csNone) {
                condition->FState = csNormal;
            } else {
                if (!IsConnected())
                    condition->EnterError();
                condition->CheckRepeats();
            }
        } catch (...) {
            failure = vq::currentExceptionMessage();
        }
        ReportTickFailure(FTickFailures[object], failure);
    }
    ++FTicksSinceData;
}

void TVQ::ReportTickFailure(QString &last, const QString &failure)
{
    const bool fresh = noteFailure(last, failure);
    if (!failure.isEmpty() && (DebugMode || fresh))
        vq::WriteLog(u'[' + GetCaption() + QStringLiteral("] ! Tick exception - ") + failure);
}

bool TVQ::noteFailure(QString &last, const QString &failure)
{
    const bool fresh = !failure.isEmpty() && failure != last;
    last = failure;
    // Window mode shows its failures otherwise: the error box, the log.
    if (fresh && ServiceEventLogger)
        FErrorEntries << QStringLiteral("Error: [") + GetCaption() + QStringLiteral("] ") + failure;
    return fresh;
}

void TVQ::WriteErrorEntries(const QStringList &entries)
{
    for (const QString &entry : entries) {
        if (ServiceEventLogger)
            ServiceEventLogger->LogMessage(entry, vq::EVENTLOG_ERROR_TYPE, 0, 0);
    }
}

void TVQ::reopenPort()
{
    // The port and its notifier belong to the event thread: open it there. One request at a
    // time, so a busy event thread does not collect a queue of them.
    if (FReopenQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            vq::EngineLocker lock;
            FReopenQueued = false;
            if (!FPort || FPort->isOpen())
                return;
            try {
                FPort->open();
            } catch (const vq::Exception &) {
                // Retried at the next tick, silently.
            }
        },
        Qt::QueuedConnection);
}

bool TVQ::IsConnected()
{
    FValid = FValid && FTicksSinceData < 20;
    return FValid;
}

QString TVQ::GetCaption()
{
    const QString caption = vq::attributeText(FNode, QStringLiteral("caption"));
    if (caption.isEmpty())
        return QStringLiteral("VQ_on_COM") + QString::number(FComNumber);
    return caption;
}

void TVQ::WriteToPort(const QByteArray &data)
{
    if (FPort && FPort->isOpen())
        FPort->write(data);
}

void CloseAllSensors()
{
    vq::EngineLocker lock;
    const std::vector<TVQ *> sensors = std::exchange(SensorList, {});
    // The last registered first, as the platform frees its sensors.
    for (auto it = sensors.crbegin(); it != sensors.crend(); ++it) {
        TVQ *sensor = *it;
        if (sensor->FPort)
            sensor->FPort->close();
        std::unique_ptr<TVQ>(sensor).reset();
    }
}

#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <libxml/tree.h>
#include <utility>
#include <vector>

class TVQPlatform;
namespace vq
{
class SerialPort;
}

// One supervised sensor on one COM port; owned by the platform (QObject parent). Owns its port
// (first child) and the conditions, interval items and publishers built from its element, in
// document order. Runs in the event thread except Tick (tick thread); IsConnected and
// GetCaption from both. Every caller holds the engine lock (engine/engine_lock.h); the sensor's
// own event entry (serial data) takes it itself.
class TVQ : public QObject
{
    Q_OBJECT
public:
    // Raises (no "comport", port number 0, a child's constructor failing): then nothing is left.
    // A port that cannot be opened is reported and retried by Tick.
    TVQ(TVQPlatform *platform, xmlNodePtr node);
    ~TVQ() override;

    void Register(); // appends to SensorList
    void CreatePublisher(xmlNodePtr node);

    // The data event: reads the port and processes every complete line (takes the engine lock).
    // What a line raises goes on to the host, which shows it in window mode and drops it in
    // service mode, where the sensor has written its own error entry.
    void PortDataReceived();
    // The parser alone, as a data event with these bytes (caller holds the engine lock).
    void ProcessReceived(const QByteArray &bytes);

    void EvaluateConditions();
    // Each interval item and condition ticks on its own: one that raises is reported and the
    // others still tick, and the no-data counter always moves.
    void Tick();
    // "[caption] ! Tick exception - " + failure: every time while DebugMode is set, otherwise
    // once until it changes; last holds the one before ("" after a tick without failure).
    void ReportTickFailure(QString &last, const QString &failure);
    // Service mode: the error entries "Error: [caption] " + failure for the event log, one for
    // each failure of a line or a tick as it begins (once until it changes), so that a mistyped
    // setting is found the first time it matters. Gathered under the engine lock, written by
    // WriteErrorEntries once the lock is given back.
    QStringList TakeErrorEntries() { return std::exchange(FErrorEntries, {}); }
    static void WriteErrorEntries(const QStringList &entries);
    bool IsConnected();
    QString GetCaption();
    void PublishData(const QByteArray &line);
    void WriteToPort(const QByteArray &data);

    quint16 ComNumber() const { return FComNumber; }
    TVQPlatform *Platform() const { return FPlatform; }

    // Bytes kept without a carriage return, and lines kept waiting after one that raised; the
    // excess is dropped.
    static constexpr int MaxRxBuffer = 64 * 1024;

    bool FFirstLine = true;
    vq::SerialPort *FPort = nullptr;
    xmlNodePtr FNode = nullptr;
    QByteArray FRxBuffer;
    float FTemperature = 0;
    qint32 FTicksSinceData = 0;
    bool FValid = false;

private:
    // Keeps failure in last; true when it is a new one, whose error entry is then gathered.
    bool noteFailure(QString &last, const QString &failure);
    void cutLine();
    void dropOldestWaitingLines(qsizetype &consumed);
    void parseLine(QByteArray line);
    void reopenPort();

    TVQPlatform *FPlatform = nullptr;
    quint16 FComNumber = 0;
    bool FSkipToLineEnd = false; // the bytes up to the next carriage return end a cut line
    std::atomic<bool> FReopenQueued{false};
    QHash<const QObject *, QString> FTickFailures; // the last failure of each ticked object
    QString FLineFailure;                          // that of the last line ("" when it passed)
    QStringList FErrorEntries;
};

// The registered sensors in registration order; owns nothing. Touched in the event thread only.
extern std::vector<TVQ *> SensorList;

// Closes and frees every sensor in SensorList and empties it (the shut-down action).
void CloseAllSensors();

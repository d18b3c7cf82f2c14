#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <mutex>
#include <utility>

class QSocketNotifier;

namespace vq
{

// A COM port. COMn opens the device that $VQ_DOSDEVICES/comN (default /etc/vqwatch/dosdevices)
// links to, else /dev/ttyS<n-1>. Settings: the baud rate (9600 unless set), 8 data bits, no
// parity, one stop bit, no flow control, raw input; DTR and RTS on where the device allows it.
// The object lives in the thread that creates it, which must run an event loop: the port is read
// there as soon as the device has bytes, and dataReceived() is emitted there. While that thread
// is held up, a reader thread keeps taking the device's bytes into the input buffer, as a serial
// driver would. When the other end goes away (EIO, hang-up) the port closes itself at the next
// readAll().
class SerialPort : public QObject
{
    Q_OBJECT
public:
    explicit SerialPort(QObject *owner = nullptr);
    ~SerialPort() override;

    void setComNumber(quint16 number) { m_comNumber = number; }
    quint16 comNumber() const { return m_comNumber; }
    void setBaudRate(int baud) { m_baudRate = baud; }
    int baudRate() const { return m_baudRate; }

    // Raises vq::Exception "Invalid port number (COM%d)" when the device does not exist,
    // "Can't open device COM%d" when it cannot be opened or set up. Opening an open port is a
    // no-op. Call from the port's thread.
    void open();
    void close();
    // Safe from any thread.
    bool isOpen() const { return m_fd.load() >= 0; }

    // Every byte that has arrived (empty when none). Closes the port when the other end is gone.
    // cut, when given, says whether an overflow of the input buffer dropped bytes right before
    // the ones returned: they then begin inside whatever the device was sending.
    QByteArray readAll(bool *cut = nullptr);

    // Bytes kept for the reader of the port at most; older ones are dropped beyond it.
    static constexpr qsizetype InputBufferSize = 1024 * 1024;
    // After readAll(): how many bytes an overflow of the input buffer dropped, once that overflow
    // is over, and 0 otherwise. Hand-overs in a row that find bytes dropped are one overflow; one
    // more hand-over follows each of them, so the count comes even when the device falls silent.
    qint64 takeDroppedBytes() { return std::exchange(m_droppedReport, 0); }
    // Writes all of data; raises vq::Exception "Write data error [requested: %d, free: %d]" when
    // the device takes less. Closed port: nothing.
    void write(const QByteArray &data);

    // The device a COM number stands for; empty when its link is in a folder that others may
    // write to (see untrustedDirectoryReason), which is not used.
    static QString devicePath(quint16 comNumber);

signals:
    void dataReceived();
    void closedByPeer();

private:
    friend class SerialReader;

    // Reads what the device has into the input buffer; under m_inputMutex.
    void fillLocked(int fd);
    void readDevice();

    quint16 m_comNumber = 0;
    int m_baudRate = 9600;
    std::atomic<int> m_fd{-1};
    QSocketNotifier *m_notifier = nullptr;

    // Filled by whoever reads the device, emptied by readAll().
    std::mutex m_inputMutex;
    QByteArray m_input;
    bool m_peerGone = false;
    qint64 m_dropped = 0;
    // Counts the port's thread's reads: the reader thread sees by it whether the thread is held up.
    std::atomic<quint64> m_reads{0};
    std::atomic<bool> m_handOverPosted{false};
    // The port's thread's: the overflow going on, and one that has ended.
    qint64 m_overflowDropped = 0;
    qint64 m_droppedReport = 0;
    // The reader thread's, under its lock.
    quint64 m_readerId = 0;
    bool m_held = false;
    bool m_wasWaiting = false;
    bool m_readerGone = false;
    quint64 m_checkedReads = 0;
};

} // namespace vq

#pragma once

#include <QByteArray>
#include <QString>

namespace vq::test
{

// A sensor on a pseudo-terminal, linked as <dosDevicesDir>/com<N> so the engine opens it as COMN.
// Writes what the device sends (serving the calling thread's events while the terminal is full);
// reads what the engine wrote to the port. unplug() closes the terminal (the engine's end sees a
// hang-up) and leaves the link dangling into dosDevicesDir, never at a /dev/pts number another
// process may get next; replug() makes a new terminal under the same link.
class PtySensor
{
public:
    PtySensor(const QString &dosDevicesDir, int comNumber);
    ~PtySensor();
    PtySensor(const PtySensor &) = delete;
    PtySensor &operator=(const PtySensor &) = delete;

    int comNumber() const { return m_comNumber; }
    QString linkPath() const;
    QString devicePath() const { return m_slavePath; }
    bool isPlugged() const { return m_master >= 0; }

    // Bytes as the device sends them; writeLine adds the carriage return.
    void write(const QByteArray &bytes);
    void writeLine(const QByteArray &line) { write(line + '\r'); }

    // What the engine wrote, waiting up to timeoutMs for at least minBytes (1 by default).
    QByteArray read(int timeoutMs, int minBytes = 1);

    void unplug();
    void replug();

private:
    void plug();
    bool pointLinkAt(const QString &target);

    QString m_dir;
    int m_comNumber;
    int m_master = -1;
    int m_slave = -1; // held so the terminal outlives the engine closing its end
    QString m_slavePath;
};

} // namespace vq::test

#pragma once

// A helper server written in Python (tests/support/*.py), run with the system interpreter.
// The script prints its port on its first line of output and exits at the end of its stdin.

#include <QProcess>
#include <QStringList>
#include <memory>

namespace vq::test
{

class PythonPeer
{
public:
    // Starts the script with its arguments; port() is 0 when it did not come up.
    PythonPeer(const QString &script, const QStringList &arguments);
    ~PythonPeer();
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    quint16 port() const { return m_port; }
    void stop();

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

} // namespace vq::test

#include "tests/support/python_peer.h"

namespace vq::test
{

PythonPeer::PythonPeer(const QString &script, const QStringList &arguments)
    : m_process(std::make_unique<QProcess>())
{
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("/usr/bin/python3"), QStringList{script} + arguments);
    // Bounds for a machine busy with other tests: the interpreter may take long to get going.
    if (!m_process->waitForStarted(60000))
        return;
    QByteArray line;
    while (!line.contains('\n') && m_process->waitForReadyRead(60000))
        line += m_process->readAll();
    m_port = quint16(line.trimmed().toUInt());
}

PythonPeer::~PythonPeer()
{
    stop();
}

void PythonPeer::stop()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    m_process->closeWriteChannel();
    if (!m_process->waitForFinished(3000)) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

} // namespace vq::test

#include "tests/support/http_server.h"

#include "tests/support/text_files.h"
#include "tests/support/wait.h"

namespace vq::test
{

HttpServer::HttpServer() : m_process(std::make_unique<QProcess>())
{
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VQ_SOURCE_DIR "/tests/support/http_server.py"),
                      QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.log"))});
    if (!m_process->waitForStarted(10000))
        return;
    QByteArray line;
    while (!line.contains('\n') && m_process->waitForReadyRead(10000))
        line += m_process->readAll();
    m_port = quint16(line.trimmed().toUInt());
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::stop()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    m_process->closeWriteChannel(); // the script exits on end of stdin
    if (!m_process->waitForFinished(3000)) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

QString HttpServer::url(const QString &path) const
{
    return QStringLiteral("http://") + hostAndPath(path);
}

QString HttpServer::hostAndPath(const QString &path) const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port) + path;
}

QStringList HttpServer::requests() const
{
    return readTextLines(m_dir.filePath(QStringLiteral("requests.log")));
}

bool HttpServer::waitForRequests(int count, int timeoutMs) const
{
    return waitUntil([&] { return requests().size() >= count; }, timeoutMs);
}

} // namespace vq::test

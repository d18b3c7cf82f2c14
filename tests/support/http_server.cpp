/*
 * Runs a Python HTTP server peer on a free port that logs each request line to requests.log in a
 * temporary directory. url and hostAndPath build addresses from that port, and requests rereads
 * the log on each call.
 */
#include "tests/support/http_server.h"

#include "tests/support/text_files.h"
#include "tests/support/wait.h"

namespace vq::test
{

// m_dir is declared before m_peer, so the directory already exists when its path is passed to the
// peer.
HttpServer::HttpServer()
    : m_peer(QStringLiteral(VQ_SOURCE_DIR "/tests/support/http_server.py"),
             {QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.log"))})
{
}

QString HttpServer::url(const QString &path) const
{
    return QStringLiteral("http://") + hostAndPath(path);
}

QString HttpServer::hostAndPath(const QString &path) const
{
    return QStringLiteral("127.0.0.1:%1").arg(port()) + path;
}

QStringList HttpServer::requests() const
{
    return readTextLines(m_dir.filePath(QStringLiteral("requests.log")));
}

bool HttpServer::waitForRequests(int count, int timeoutMs) const
{
    // Polls the log until it holds count lines or timeoutMs runs out.
    return waitUntil([&] { return requests().size() >= count; }, timeoutMs);
}

} // namespace vq::test

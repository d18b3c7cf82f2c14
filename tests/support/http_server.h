#pragma once

// Runs tests/support/http_server.py (Python's http.server on 127.0.0.1, a free port) for one
// test and stops it on destruction. The script's header lists its paths (/ok, /found,
// /notfound, /error, /status/NNN, /empty, /big?size=N, /nul, /hang, /agent, /echo..., ...).
//
//   vq::test::HttpServer http;            // started, or ASSERT_TRUE(http.isRunning())
//   GetUrlText(http.url("/ok"));          // "http://127.0.0.1:<port>/ok"
//   http.requests();                      // request lines received so far, in order

#include "tests/support/python_peer.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace vq::test
{

class HttpServer
{
public:
    HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    bool isRunning() const { return port() > 0; }
    quint16 port() const { return m_peer.port(); }
    // "http://127.0.0.1:<port>" + path.
    QString url(const QString &path) const;
    // "127.0.0.1:<port>" + path, with no scheme.
    QString hostAndPath(const QString &path) const;
    // The request lines ("GET /ok HTTP/1.1") received so far.
    QStringList requests() const;
    // Waits (bounded) until at least count requests have been received.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

    void stop() { m_peer.stop(); }

private:
    QTemporaryDir m_dir;
    PythonPeer m_peer;
};

} // namespace vq::test

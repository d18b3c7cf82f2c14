#pragma once

#include "tests/support/python_peer.h"

// Runs tests/support/smtp_server.py (aiosmtpd on 127.0.0.1, a free port) for one test and stops
// it on destruction. Every mail and the whole exchange are recorded.
//
//   vq::test::SmtpServer smtp;                  // or SmtpServer smtp({.refuseLogin = true});
//   ASSERT_TRUE(smtp.isRunning());
//   smtp.waitForMails(1);
//   smtp.mails()[0].data;                       // the message as received after DATA
//   smtp.exchange();                            // "C: EHLO host", "S: 250-testsmtp", ...

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace vq::test
{

struct SmtpServerOptions {
    QStringList refuseRecipients; // RCPT TO answered with 550
    bool refuseLogin = false;     // AUTH answered with 535
    bool noEhlo = false;          // EHLO answered with 502
    bool silent = false;          // accepts and never answers
    int replyDelayMs = 0;         // each reply comes this much later
};

struct ReceivedMail {
    QString from;
    QStringList to;
    QByteArray data; // headers and body as received (dot-stuffing undone)
    QString subject; // decoded by Python's mail parser
    QString text;    // the body, decoded by Python's mail parser
    QString parseError;

    // A header's value, unfolded; empty when missing.
    QByteArray header(const QByteArray &name) const;
    // The body after the blank line, as received.
    QByteArray body() const;
};

class SmtpServer
{
public:
    explicit SmtpServer(const SmtpServerOptions &options = {});
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    bool isRunning() const { return port() > 0; }
    quint16 port() const { return m_peer->port(); }

    QList<ReceivedMail> mails() const;
    bool waitForMails(int count, int timeoutMs = 10000) const;
    // The exchange so far: "C: " + client line, "S: " + server line; "connected" for --silent.
    QStringList exchange() const;
    // "user:password" per authentication attempt.
    QStringList logins() const;
    QString directory() const { return m_dir.path(); }

    void stop() { m_peer->stop(); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PythonPeer> m_peer;
};

} // namespace vq::test

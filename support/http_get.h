#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

namespace vq {

// Time-outs in milliseconds; -1 (not set) uses finite defaults of about a minute.
extern std::atomic<int> InternetConnectTimeout;
extern std::atomic<int> InternetSendTimeout;
extern std::atomic<int> InternetReceiveTimeout;

// One blocking HTTP GET. The body (every byte) on status 200 or 302, "Status:" + code for any
// other status, "" when no request could be made. Never raises.
QByteArray GetUrlText(const QString &url);

} // namespace vq

#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

namespace vq {

// Time-outs in milliseconds; -1 (not set) uses finite defaults of about a minute.
extern std::atomic<int> InternetConnectTimeout;
extern std::atomic<int> InternetSendTimeout;
extern std::atomic<int> InternetReceiveTimeout;
// The whole request, however slowly its bytes trickle in; -1 (not set): two minutes.
extern std::atomic<int> InternetTotalTimeout;

// The longest reply body kept; the rest is not read.
constexpr qsizetype MaxUrlTextBytes = 1024 * 1024;

struct UrlText {
    QByteArray text;  // as GetUrlText returns it
    bool cut = false; // the body went on beyond MaxUrlTextBytes
};

// One blocking HTTP GET. The body (every byte, up to MaxUrlTextBytes) on status 200 or 302,
// "Status:" + code for any other status, "" when no request could be made. Never raises.
// When *cancelled is set the request ends within about a second.
UrlText FetchUrlText(const QString &url, const std::atomic<bool> *cancelled = nullptr);
QByteArray GetUrlText(const QString &url);

} // namespace vq

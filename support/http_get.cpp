#include "support/http_get.h"

#include <QRegularExpression>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace vq
{

std::atomic<int> InternetConnectTimeout{-1};
std::atomic<int> InternetSendTimeout{-1};
std::atomic<int> InternetReceiveTimeout{-1};
std::atomic<int> InternetTotalTimeout{-1};

namespace
{

// What the Windows functions apply when no time-out is set: about a minute each.
constexpr int kDefaultTimeoutMs = 60000;
// A peer that trickles a byte now and then passes every stall limit; this ends it.
constexpr int kDefaultTotalTimeoutMs = 120000;

int effective(const std::atomic<int> &setting, int fallback = kDefaultTimeoutMs)
{
    const int v = setting.load();
    return v > 0 ? v : fallback;
}

struct Transfer {
    CURL *curl;
    QByteArray body;
    bool cut = false;
    const std::atomic<bool> *cancelled;
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200 && code != 302)
        return 0; // the body of any other status is never read
    const qsizetype bytes = qsizetype(size * count);
    const qsizetype room = MaxUrlTextBytes - t->body.size();
    t->body.append(data, qMin(bytes, room));
    if (bytes > room) {
        t->cut = true;
        return 0; // the rest is not read: the transfer ends here
    }
    return size * count;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *t = static_cast<const Transfer *>(user);
    return t->cancelled && t->cancelled->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// "scheme://" at the start, in any letter case.
bool hasScheme(const QString &url)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return re.match(url).hasMatch();
}

} // namespace

UrlText FetchUrlText(const QString &url, const std::atomic<bool> *cancelled)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });

    const QByteArray fullUrl = (hasScheme(url) ? url : QStringLiteral("http://") + url).toUtf8();

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {};
    Transfer transfer{curl.get(), {}, false, cancelled};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, fullUrl.constData());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "ZaroZIR:/1.0");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
    // Only the web: a configured URL must not reach local files or other protocols.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(effective(InternetConnectTimeout)));
    // Sending and receiving: a peer that moves no byte for the time-out ends the request.
    const int send = InternetSendTimeout.load();
    const int receive = InternetReceiveTimeout.load();
    int stallMs = kDefaultTimeoutMs;
    if (send > 0 && receive > 0)
        stallMs = qMin(send, receive);
    else if (send > 0 || receive > 0)
        stallMs = qMax(send, receive);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(qMax(1, (stallMs + 999) / 1000)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     long(effective(InternetTotalTimeout, kDefaultTotalTimeoutMs)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    curl_easy_perform(c); // failures show as a missing status or a short body

    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0)
        return {}; // no status could be read
    if (code == 200 || code == 302)
        return {transfer.body, transfer.cut};
    return {QByteArrayLiteral("Status:") + QByteArray::number(qlonglong(code)), false};
}

QByteArray GetUrlText(const QString &url)
{
    return FetchUrlText(url).text;
}

} // namespace vq

/*
 * Implements the interval item that issues an HTTP GET. On each due tick it expands the node's
 * CDATA, under the engine lock, as a URL template and posts the request to the item's worker. The
 * worker fetches the URL off the lock and logs the URL and the reply only in debug mode.
 */
#include "engine/interval_poster.h"

#include "engine/sensor.h"
#include "engine/vq_platform.h"
#include "support/http_get.h"
#include "support/logger.h"
#include "support/utils.h"

namespace
{

// The value's format puts blanks into the URL ("%VALUE%" gives " 23.5"), which the HTTP client
// refuses as they stand; such bytes go out percent-encoded, everything else unchanged.
QString requestUrl(const QString &url)
{
    const QByteArray bytes = url.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        // Example: a blank (0x20) becomes "%20"; 0x7f and each UTF-8 byte of a non-ASCII character
        // are encoded separately.
        if (byte <= 0x20 || byte >= 0x7f)
            out += u'%' + QStringLiteral("%1").arg(byte, 2, 16, QChar(u'0')).toUpper();
        else
            out += QChar(byte);
    }
    return out;
}

} // namespace

TIntervalPoster::TIntervalPoster(TVQ *sensor, xmlNodePtr node) : TIntervalItem(sensor, node) {}

bool TIntervalPoster::Execute(TVQ *sensor)
{
    const QString templ = vq::ReadCDataText(FNode);
    // Empty CDATA posts nothing and reports false.
    if (templ.isEmpty())
        return false;
    const QString url = FormatTemplate(templ, sensor);
    const QString caption = sensor->GetCaption();
    const bool debug = DebugMode;
    // Captures only copies, so the job never touches the sensor or the node once the lock is given
    // up.
    auto request = [url, caption, debug](const vq::CancelFlag &cancelled) {
        auto log = [&caption](const QString &text) {
            vq::WriteLog(u'[' + caption + QStringLiteral("] HTTP GET - ") + text);
        };
        if (debug)
            log(QStringLiteral("url: ") +
                QString::fromLatin1(vq::EscapeNonPrintable(url.toUtf8())));
        const vq::UrlText reply = vq::FetchUrlText(requestUrl(url), &cancelled);
        if (!debug)
            return;
        log(QStringLiteral("rcv: ") + QString::fromLatin1(vq::EscapeNonPrintable(reply.text)));
        if (reply.cut)
            log(QStringLiteral("rcv cut after %1 bytes, the rest not read")
                    .arg(vq::MaxUrlTextBytes));
    };
    return FWorker.post(request, caption, QStringLiteral("HTTP GET"));
}

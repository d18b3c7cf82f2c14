/*
 * Implements the scheduling and template expansion shared by interval items. The constructor turns
 * the "interval" attribute from minutes into a fraction of a day. It also backdates the last run
 * so that the first run is due 15 seconds after creation. Tick then advances a fixed grid by that
 * step. FormatTemplate and ExpandTemplate replace %-delimited tokens through expandToken, which
 * draws on the engine clock, the sensor's reading and strToIntWithHex.
 */
#include "engine/interval_item.h"

#include "engine/config_document.h"
#include "engine/engine_timing.h"
#include "engine/sensor.h"
#include "platform/exceptions.h"
#include "support/utils.h"

#include <QStringList>
#include <limits>

namespace
{

constexpr double MinutesPerDay = 1440.0;
constexpr double FirstRunDelay = 15.0 / 86400.0; // the first run is due 15 s after creation
// Grid points fall on sums of fractions of a day; this much (under 0.1 ms) early still counts.
constexpr double DueTolerance = 1e-9;

// The class library's StrToInt: leading blanks, an optional sign, then decimal digits, or
// hexadecimal digits after "$", "x" or "0x"; nothing after them; signed 32-bit range.
int strToIntWithHex(const QString &text)
{
    // Declared to return int so that each failure path can be written as return fail(); it always
    // throws.
    const auto fail = [&text]() -> int {
        throw vq::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    };
    qsizetype i = 0;
    const qsizetype end = text.size();
    while (i < end && text.at(i) == u' ')
        ++i;
    bool negative = false;
    if (i < end && (text.at(i) == u'+' || text.at(i) == u'-'))
        negative = text.at(i++) == u'-';
    int base = 10;
    // Example: "$1F", "x1F" and "0x1F" all give 31.
    if (i < end && (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < end && text.at(i) == u'0' &&
               (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }
    // Empty text, text of blanks only, or a sign or prefix with no digits after it is refused.
    if (i >= end)
        return fail();
    // The negative limit is one larger, so "-2147483648" is accepted while "2147483648" is
    // refused.
    const qint64 limit = negative ? qint64(std::numeric_limits<int>::max()) + 1
                                  : qint64(std::numeric_limits<int>::max());
    qint64 value = 0;
    for (; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return fail();
        value = value * base + digit;
        // Checked after each digit, so value stays at most 2^31 before the next multiply and never
        // overflows qint64.
        if (value > limit)
            return fail();
    }
    return int(negative ? -value : value);
}

QString expandToken(const QString &token, TVQ *sensor)
{
    const QString upper = vq::upperAscii(token);
    if (upper.startsWith(QLatin1String("DATETIME"))) {
        // The format is the text between the first '(' and the next ')'; with no ')' it is empty.
        // Example: "DATETIME(hh:nn)" gives "hh:nn".
        QString format = token;
        const qsizetype open = format.indexOf(u'(');
        if (open >= 0)
            format = format.mid(open + 1);
        const qsizetype close = format.indexOf(u')');
        format = close >= 0 ? format.left(close) : QString();
        return vq::FormatDateTime(format, vq::EngineNow());
    }
    if (upper == QLatin1String("VALUE")) {
        // A missing or unconnected sensor gives "Err" rather than raising, so the rest of the
        // template still expands.
        if (sensor && sensor->IsConnected())
            return vq::formatFloat(sensor->FTemperature, 5, 1);
        return QStringLiteral("Err");
    }
    if (upper.startsWith(u'#'))
        return vq::ansiCharacter(uchar(strToIntWithHex(token.mid(1)) & 0xff),
                                 vq::RegionalSettings::current().ansiCodePage);
    // An unknown token comes back without its percent signs, so "%%" yields nothing.
    return token;
}

} // namespace

const QString TIntervalItem::ConversionErrorText = QStringLiteral("!chyba prevodu!");

TIntervalItem::TIntervalItem(TVQ *sensor, xmlNodePtr node) : QObject(sensor), FNode(node)
{
    const int minutes = vq::toInteger(vq::ReadXmlAttribute(node, QStringLiteral("interval"), 1));
    // Periods of an hour and more are accepted as plain minutes; only negative ones are refused.
    if (minutes < 0)
        throw vq::ConvertError(QStringLiteral("Invalid argument to time encode"));
    // Example: an interval of 90 gives a step of 90 / 1440 = 0.0625 of a day.
    FInterval = minutes / MinutesPerDay;
    // Backdated by one period so that FLastRun + FInterval lands FirstRunDelay after now.
    FLastRun = vq::EngineNow() - FInterval + FirstRunDelay;
}

void TIntervalItem::Tick(TVQ *sensor)
{
    // The item is due once its grid point is no more than DueTolerance in the future.
    if (FLastRun + FInterval > vq::EngineNow() + DueTolerance)
        return;
    if (sensor)
        Execute(sensor);
    // A fixed grid: late ticks make up the missed points one by one.
    FLastRun += FInterval;
}

bool TIntervalItem::ExpandTemplate(QString &text, TVQ *sensor)
{
    if (!text.contains(u'%'))
        return true;
    try {
        // The first and last pieces stay literal, and each piece between them goes through
        // expandToken. Example: "T=%VALUE% C" splits into "T=", "VALUE" and " C".
        const QStringList pieces = text.split(u'%');
        QString result = pieces.first();
        for (qsizetype i = 1; i + 1 < pieces.size(); ++i)
            result += expandToken(pieces.at(i), sensor);
        result += pieces.last();
        text = result;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

QString TIntervalItem::FormatTemplate(const QString &templ, TVQ *sensor)
{
    QString text = templ;
    return ExpandTemplate(text, sensor) ? text : ConversionErrorText;
}

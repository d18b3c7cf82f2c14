/*
 * Supplies regional settings and the date, time and number routines that read them. fromSystem
 * fills a RegionalSettings from Qt's system locale and turns Qt's date and time patterns into the
 * class library's letters. current() publishes one shared instance through an atomic pointer, and
 * setCurrent() replaces it without freeing the old one. Date-times are doubles counting days from
 * 1899-12-30, with the time of day as the fraction. decode() splits such a value into fields, and
 * DateTimeFormatter walks a format string over those fields and the settings' names and
 * separators, while formatFloat and TryStrToFloat move between the settings' decimal separator and
 * the C-style "." form.
 */
#include "platform/regional_settings.h"

#include <QLocale>
#include <atomic>
#include <charconv>
#include <cmath>
#include <iconv.h>
#include <memory>
#include <mutex>
#include <vector>

namespace vq
{

namespace
{

// Qt's date-time pattern letters to the class library's ("MM" month, "mm" minutes, "AP" marker).
// The given separator characters become the placeholders "/" and ":".
QString fromQtFormat(const QString &qt, QChar dateSep, QChar timeSep)
{
    QString out;
    // Each step reads a run of equal characters, so "MM" is one field of length 2; the run length
    // picks the output width, capped to what the target letters support.
    for (qsizetype i = 0; i < qt.size();) {
        const QChar c = qt.at(i);
        qsizetype run = 1;
        while (i + run < qt.size() && qt.at(i + run) == c)
            ++run;
        if (c == u'\'') {
            // Quoted literal; '' is a single quote.
            qsizetype j = i + 1;
            QString lit;
            while (j < qt.size()) {
                if (qt.at(j) == u'\'') {
                    if (j + 1 < qt.size() && qt.at(j + 1) == u'\'') {
                        lit += u'\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                lit += qt.at(j++);
            }
            // A literal is rewrapped in double quotes, or in single quotes when it holds a double
            // quote, because the formatter ends a literal at the same quote character that opened
            // it; 'de' becomes "de".
            if (!lit.isEmpty()) {
                const QChar q = lit.contains(u'"') ? u'\'' : u'"';
                out += q + lit + q;
            } else if (j == i + 1) {
                out += QStringLiteral("\"'\""); // '' outside quotes: one literal quote
            }
            // Steps past the closing quote; an unterminated literal runs to the end, and j + 1
            // then lies beyond it, which ends the loop.
            i = j + 1;
            continue;
        }
        const QString rep(run, c);
        switch (c.unicode()) {
        case 'd':
            // Example: Qt "dd.MM.yyyy" with dateSep '.' becomes "dd/mm/yyyy"; a run longer than
            // four still maps to four letters.
            out += QString(qMin<qsizetype>(run, 4), u'd');
            break;
        case 'M':
        case 'L':
            out += QString(qMin<qsizetype>(run, 4), u'm');
            break;
        case 'y':
            // Qt's "yyy" or longer becomes the four-digit form, and one or two letters become the
            // two-digit form.
            out += run >= 3 ? QStringLiteral("yyyy") : QStringLiteral("yy");
            break;
        case 'h':
        case 'H':
            out += QString(qMin<qsizetype>(run, 2), u'h');
            break;
        case 'm':
            // Minutes become "n", since "m" means month in the target letters; "HH:mm" with
            // timeSep ':' becomes "hh:nn".
            out += QString(qMin<qsizetype>(run, 2), u'n');
            break;
        case 's':
            out += QString(qMin<qsizetype>(run, 2), u's');
            break;
        case 'z':
            out += run >= 2 ? QStringLiteral("zzz") : QStringLiteral("z");
            break;
        case 'A':
        case 'a':
            // Qt's "AP" or "ap" is one marker, so both characters are consumed; a lone a or A also
            // becomes "ampm".
            if (i + 1 < qt.size() && (qt.at(i + 1) == u'P' || qt.at(i + 1) == u'p')) {
                out += QStringLiteral("ampm");
                i += 2;
                continue;
            }
            out += QStringLiteral("ampm");
            break;
        case 't':
            // Time zone: the class library's forms have none.
            while (out.endsWith(u' '))
                out.chop(1);
            break;
        default:
            // A null separator, as fromSystem passes for the long forms, matches no printable
            // character, so that punctuation is copied as it stands.
            if (c == dateSep)
                out += QString(run, u'/');
            else if (c == timeSep)
                out += QString(run, u':');
            else if (c.isLetter() || c == u'"')
                out += u'\'' + rep + u'\'';
            else
                out += rep;
        }
        i += run;
    }
    // Trimming drops blanks left at either end, such as those before a removed time zone field.
    return out.trimmed();
}

// The first character between fields of a Qt pattern, skipping blanks, commas and quotes.
QChar separatorOf(const QString &qt, QChar fallback)
{
    // Example: "dd.MM.yyyy" gives '.', while "d MMMM yyyy" and "d 'de' MMMM" have only blanks or
    // quoted text between fields and give the fallback.
    bool quoted = false;
    bool fieldSeen = false;
    for (QChar c : qt) {
        if (c == u'\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted)
            continue;
        if (c.isLetter()) {
            fieldSeen = true;
            continue;
        }
        // Characters before the first field are ignored, and so are blanks and commas between
        // fields.
        if (fieldSeen && c != u' ' && c != u',')
            return c;
    }
    return fallback;
}

// Guards keptSettings and the first fill of currentSettings; readers that already find
// currentSettings set never lock.
std::mutex currentMutex;
std::vector<std::unique_ptr<RegionalSettings>> keptSettings; // readers may still hold one
// Each object it points to is owned by keptSettings, whose entries are never removed, so a
// reference from current() stays valid for the rest of the process.
std::atomic<const RegionalSettings *> currentSettings{nullptr};

// Day number in the 1899-12-30 count: 1900-01-01 gives 2 and 1899-12-29 gives -1.
qint64 daysFromCivil(int y, int m, int d)
{
    return QDate(1899, 12, 30).daysTo(QDate(y, m, d));
}

struct Fields {
    int year, month, day, dayOfWeek; // dayOfWeek: 1 = Sunday
    int hour, minute, second, msec;
};

// Rounds to the nearest millisecond before splitting, so 1.5 gives 1899-12-31 12:00:00.000; NaN
// and infinities decode as day 0 at midnight.
Fields decode(TDateTime value)
{
    Fields f{};
    qint64 days;
    qint64 ms;
    if (std::isnan(value) || std::isinf(value))
        value = 0;
    if (value >= 0) {
        const qint64 total = std::llround(value * 86400000.0);
        days = total / 86400000;
        ms = total % 86400000;
    } else {
        // Before 1899-12-30 the fraction still counts forward from midnight.
        days = qint64(std::trunc(value));
        // Example: -1.25 gives days -1 and ms 21600000, that is 1899-12-29 06:00.
        ms = std::llround(std::fabs(value - double(days)) * 86400000.0);
        // Rounding can reach a whole day; the carry keeps ms below 86400000, so hour stays within
        // 0..23.
        if (ms >= 86400000) {
            ms -= 86400000;
            --days;
        }
    }
    const QDate date = QDate(1899, 12, 30).addDays(days);
    f.year = date.year();
    f.month = date.month();
    f.day = date.day();
    // Qt counts Monday = 1 ... Sunday = 7; "% 7 + 1" turns Sunday into 1 and Monday into 2,
    // matching the order of the day-name lists.
    f.dayOfWeek = date.dayOfWeek() % 7 + 1;
    f.hour = int(ms / 3600000);
    f.minute = int(ms / 60000 % 60);
    f.second = int(ms / 1000 % 60);
    f.msec = int(ms % 1000);
    return f;
}

// Case-insensitive match of what at pos, false when fewer characters remain.
bool startsWithCI(const QString &s, qsizetype pos, QLatin1String what)
{
    return s.size() - pos >= what.size() &&
           QStringView(s).mid(pos, what.size()).compare(what, Qt::CaseInsensitive) == 0;
}

// Expands a format against one decoded date-time and one settings object, appending to m_out. Once
// a half-day marker sets m_use12Hour, it applies to every later hour field in the same run, nested
// expansions included.
class DateTimeFormatter
{
public:
    DateTimeFormatter(TDateTime value, const RegionalSettings &settings)
        : m_f(decode(value)), m_s(settings)
    {
    }

    QString run(const QString &format)
    {
        // An empty format means "C", the short date plus the long time when the time is not
        // midnight.
        append(format.isEmpty() ? QStringLiteral("C") : format, 0);
        return m_out;
    }

private:
    void number(int value, int digits)
    {
        // Pads with zeros to at least digits; longer numbers are never cut, so a width of 1 prints
        // 9 or 12 as they are.
        m_out += QStringLiteral("%1").arg(value, digits, 10, QChar(u'0'));
    }

    void append(const QString &fmt, int level)
    {
        // Remembers the previous letter field, so an "m" right after an hour field reads as
        // minutes: in "hh:mm dd/mm" the first mm is minutes and the second, following "dd", is the
        // month.
        QChar lastToken = u' ';
        qsizetype i = 0;
        while (i < fmt.size()) {
            const QChar starter = fmt.at(i++);
            QChar token = starter.toUpper();
            if (token >= u'A' && token <= u'Z') {
                if (token == u'M' && lastToken == u'H')
                    token = u'N';
                lastToken = token;
            }
            // Counts the run of the exact starter character, the one already consumed included;
            // "Dd" is two runs of one, because the case differs.
            auto count = [&] {
                const qsizetype start = i;
                while (i < fmt.size() && fmt.at(i) == starter)
                    ++i;
                return int(i - start + 1);
            };
            switch (token.unicode()) {
            case 'Y': {
                const int n = count();
                // Up to two letters print the year modulo 100, so 2024 prints as "24"; three or
                // more print four digits.
                if (n <= 2)
                    number(m_f.year % 100, 2);
                else
                    number(m_f.year, 4);
                break;
            }
            case 'G':
                count();
                m_out += QStringLiteral("AD");
                break;
            case 'E': {
                const int n = count();
                // The width is at most 2, but the full year is printed, because number() never
                // truncates.
                number(m_f.year, qMin(n, 2));
                break;
            }
            case 'M': {
                const int n = count();
                // One letter gives the month unpadded, two give it padded, three give the short
                // name and four or more the long name; value() yields an empty string when a list
                // has fewer entries.
                if (n <= 2)
                    number(m_f.month, n);
                else if (n == 3)
                    m_out += m_s.shortMonthNames.value(m_f.month - 1);
                else
                    m_out += m_s.longMonthNames.value(m_f.month - 1);
                break;
            }
            case 'D': {
                const int n = count();
                if (n <= 2)
                    number(m_f.day, n);
                else if (n == 3)
                    m_out += m_s.shortDayNames.value(m_f.dayOfWeek - 1);
                else if (n == 4)
                    m_out += m_s.longDayNames.value(m_f.dayOfWeek - 1);
                else if (level < 2)
                    append(n == 5 ? m_s.shortDateFormat : m_s.longDateFormat, level + 1);
                break;
            }
            case 'H': {
                int n = count();
                // A half-day marker after this field, before the next hour field, also
                // selects the 12-hour clock.
                bool quoted = false;
                // The scan stops at the first unquoted a or A, marker or not, or at the next h: in
                // "hh:nn ampm" the marker counts, but in "hh:nn hh ampm" the first field ends its
                // scan at the second hh.
                for (qsizetype p = i; p < fmt.size(); ++p) {
                    const QChar c = fmt.at(p);
                    if (c == u'\'' || c == u'"') {
                        quoted = !quoted;
                    } else if (!quoted && (c == u'A' || c == u'a')) {
                        if (startsWithCI(fmt, p, QLatin1String("AM/PM")) ||
                            startsWithCI(fmt, p, QLatin1String("A/P")) ||
                            startsWithCI(fmt, p, QLatin1String("AMPM")))
                            m_use12Hour = true;
                        break;
                    } else if (c == u'H' || c == u'h') {
                        break;
                    }
                }
                int h = m_f.hour;
                // Example: on the 12-hour clock, hour 0 prints as 12 and hour 15 prints as 3.
                if (m_use12Hour) {
                    if (h == 0)
                        h = 12;
                    else if (h > 12)
                        h -= 12;
                }
                number(h, qMin(n, 2));
                break;
            }
            case 'N':
                number(m_f.minute, qMin(count(), 2));
                break;
            case 'S':
                number(m_f.second, qMin(count(), 2));
                break;
            case 'Z':
                // Milliseconds are at most three digits wide, so with 5 ms "z" gives 5 and "zzz"
                // gives 005.
                number(m_f.msec, qMin(count(), 3));
                break;
            case 'T': {
                const int n = count();
                // One t expands the short time format and two or more the long one, with the same
                // two-level nesting limit.
                if (level < 2)
                    append(n == 1 ? m_s.shortTimeFormat : m_s.longTimeFormat, level + 1);
                break;
            }
            case 'A': {
                // p points back at the consumed A, and the first pattern that matches wins.
                // "AM/PM" copies the two letters of the chosen half from the format itself,
                // keeping their case, so "am/pm" at 15:00 gives "pm".
                const qsizetype p = i - 1;
                const bool pm = m_f.hour >= 12;
                if (startsWithCI(fmt, p, QLatin1String("AM/PM"))) {
                    m_out += fmt.mid(pm ? p + 3 : p, 2);
                    i = p + 5;
                    m_use12Hour = true;
                } else if (startsWithCI(fmt, p, QLatin1String("A/P"))) {
                    m_out += fmt.mid(pm ? p + 2 : p, 1);
                    i = p + 3;
                    m_use12Hour = true;
                } else if (startsWithCI(fmt, p, QLatin1String("AMPM"))) {
                    // Unlike the forms above, "AMPM" takes the settings' own AM and PM strings.
                    m_out += pm ? m_s.timePMString : m_s.timeAMString;
                    i = p + 4;
                    m_use12Hour = true;
                } else if (startsWithCI(fmt, p, QLatin1String("AAAA"))) {
                    m_out += m_s.longDayNames.value(m_f.dayOfWeek - 1);
                    i = p + 4;
                } else if (startsWithCI(fmt, p, QLatin1String("AAA"))) {
                    m_out += m_s.shortDayNames.value(m_f.dayOfWeek - 1);
                    i = p + 3;
                } else {
                    m_out += starter;
                }
                break;
            }
            case 'C':
                count();
                if (level < 2) {
                    append(m_s.shortDateFormat, level + 1);
                    // The time is added only when some field is not zero: 45000.0 prints as the
                    // date alone, and 45000.5 prints the date, a blank and the long time.
                    if (m_f.hour != 0 || m_f.minute != 0 || m_f.second != 0 || m_f.msec != 0) {
                        m_out += u' ';
                        append(m_s.longTimeFormat, level + 1);
                    }
                }
                break;
            case '/':
                // The placeholders print the settings' separators; a null separator prints
                // nothing.
                if (!m_s.dateSeparator.isNull())
                    m_out += m_s.dateSeparator;
                break;
            case ':':
                if (!m_s.timeSeparator.isNull())
                    m_out += m_s.timeSeparator;
                break;
            case '\'':
            case '"': {
                // Text up to the matching quote is copied without the quotes; an unterminated
                // literal takes the rest of the format.
                const qsizetype start = i;
                while (i < fmt.size() && fmt.at(i) != starter)
                    ++i;
                m_out += fmt.mid(start, i - start);
                if (i < fmt.size())
                    ++i;
                break;
            }
            default:
                // Any other character, including a letter with no field meaning, is copied as it
                // stands.
                m_out += starter;
            }
        }
    }

    Fields m_f;
    const RegionalSettings &m_s;
    QString m_out;
    bool m_use12Hour = false;
};

} // namespace

RegionalSettings RegionalSettings::fromSystem()
{
    const QLocale locale = QLocale::system();
    // Fields not assigned below keep their declared defaults, and so do the AM and PM strings when
    // the locale has none.
    RegionalSettings s;
    const QString dec = locale.decimalPoint();
    if (!dec.isEmpty())
        s.decimalSeparator = dec.at(0);
    const QString qtShortDate = locale.dateFormat(QLocale::ShortFormat);
    const QString qtLongDate = locale.dateFormat(QLocale::LongFormat);
    const QString qtShortTime = locale.timeFormat(QLocale::ShortFormat);
    const QString qtLongTime = locale.timeFormat(QLocale::LongFormat);
    // The separators are read from the short forms first, because the conversions below use them
    // to place the "/" and ":" placeholders.
    s.dateSeparator = separatorOf(qtShortDate, u'/');
    s.timeSeparator = separatorOf(qtShortTime, u':');
    s.shortDateFormat = fromQtFormat(qtShortDate, s.dateSeparator, s.timeSeparator);
    // The long date is converted with no separators, so its punctuation stays literal; the long
    // time keeps only the time separator.
    s.longDateFormat = fromQtFormat(qtLongDate, QChar(), QChar());
    s.shortTimeFormat = fromQtFormat(qtShortTime, s.dateSeparator, s.timeSeparator);
    s.longTimeFormat = fromQtFormat(qtLongTime, QChar(), s.timeSeparator);
    if (!locale.amText().isEmpty())
        s.timeAMString = locale.amText();
    if (!locale.pmText().isEmpty())
        s.timePMString = locale.pmText();
    for (int m = 1; m <= 12; ++m) {
        s.shortMonthNames.append(locale.monthName(m, QLocale::ShortFormat));
        s.longMonthNames.append(locale.monthName(m, QLocale::LongFormat));
    }
    // Index 0 holds Sunday, matching Fields::dayOfWeek, where Sunday is 1.
    for (int d = 0; d < 7; ++d) {
        const int qtDay = d == 0 ? 7 : d; // Qt counts Monday = 1 ... Sunday = 7
        s.shortDayNames.append(locale.dayName(qtDay, QLocale::ShortFormat));
        s.longDayNames.append(locale.dayName(qtDay, QLocale::LongFormat));
    }
    // Qt's system locale takes its language from LC_MESSAGES; the code page goes with the
    // character set.
    s.ansiCodePage = ansiCodePageFor(characterTypeLocaleName());
    return s;
}

const RegionalSettings &RegionalSettings::current()
{
    // Double-checked: the fast path is one acquire load, and only a caller that finds no settings
    // takes the lock and builds them from the system.
    const RegionalSettings *s = currentSettings.load(std::memory_order_acquire);
    if (s)
        return *s;
    std::lock_guard lock(currentMutex);
    // Re-read under the lock, so two threads racing here create only one instance.
    s = currentSettings.load(std::memory_order_acquire);
    if (!s) {
        keptSettings.push_back(std::make_unique<RegionalSettings>(fromSystem()));
        s = keptSettings.back().get();
        currentSettings.store(s, std::memory_order_release);
    }
    return *s;
}

void RegionalSettings::setCurrent(const RegionalSettings &settings)
{
    std::lock_guard lock(currentMutex);
    // Earlier settings stay alive: other threads may still read through a reference.
    keptSettings.push_back(std::make_unique<RegionalSettings>(settings));
    // The release store pairs with the acquire load in current(), so a reader that sees the new
    // pointer also sees its fully built contents.
    currentSettings.store(keptSettings.back().get(), std::memory_order_release);
}

// Maps a locale name to a code page number: 1250 for the Central European languages listed, 1251
// for the Cyrillic ones, and 1252 otherwise, including "C" and names QLocale does not know.
int ansiCodePageFor(const QString &localeName)
{
    // QLocale reads "language_territory.codeset" and BCP 47 tags, but not the C library's
    // script modifiers ("sr_RS@latin", "uz_UZ@cyrillic").
    const qsizetype at = localeName.indexOf(u'@');
    const QString modifier = at < 0 ? QString() : localeName.mid(at + 1);
    const QLocale locale(at < 0 ? localeName : localeName.left(at));
    QLocale::Script script = locale.script();
    // The modifier overrides the script QLocale derived: "sr_RS@latin" gives 1250, while plain
    // "sr_RS" follows the script QLocale assigns it.
    if (modifier == QLatin1String("latin"))
        script = QLocale::LatinScript;
    else if (modifier == QLatin1String("cyrillic"))
        script = QLocale::CyrillicScript;

    switch (locale.language()) {
    case QLocale::Czech:
    case QLocale::Slovak:
    case QLocale::Polish:
    case QLocale::Hungarian:
    case QLocale::Slovenian:
    case QLocale::Croatian:
    case QLocale::Romanian:
        return 1250;
    case QLocale::Russian:
    case QLocale::Ukrainian:
    case QLocale::Belarusian:
    case QLocale::Bulgarian:
    case QLocale::Macedonian:
        return 1251;
    case QLocale::Serbian:
        return script == QLocale::LatinScript ? 1250 : 1251;
    case QLocale::Kazakh:
    case QLocale::Kyrgyz:
    case QLocale::Tatar:
    case QLocale::Mongolian:
    case QLocale::Tajik:
        // These languages give 1251 only when written in Cyrillic; any other script falls to 1252.
        return script == QLocale::CyrillicScript ? 1251 : 1252;
    default:
        return 1252;
    }
}

QString characterTypeLocaleName()
{
    // Checks LC_ALL, then LC_CTYPE, then LANG, the precedence the C library uses for the character
    // type; an empty variable counts as unset, and "C" is returned when none is set.
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("C");
}

QChar ansiCharacter(uchar code, int codePage)
{
    // ASCII passes through. Higher bytes go through iconv from "CP" plus the number, with a
    // converter opened and closed on each call; when it cannot open or the byte gives no single
    // UTF-16 unit, the byte's own value is returned as the character.
    if (code < 0x80)
        return QChar(code);
    char16_t result = code;
    const QByteArray name = "CP" + QByteArray::number(codePage);
    const iconv_t cd = iconv_open("UTF-16LE", name.constData());
    if (cd != iconv_t(-1)) {
        char in = char(code);
        char *inAt = &in;
        size_t inLeft = 1;
        char out[4];
        char *outAt = out;
        size_t outLeft = sizeof out;
        // One byte gives one UTF-16 unit in these code pages; an undefined byte gives nothing.
        if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) != size_t(-1) && outAt - out == 2)
            result = char16_t(uchar(out[0]) | uchar(out[1]) << 8);
        iconv_close(cd);
    }
    return QChar(result);
}

TDateTime toDateTime(const QDateTime &dt)
{
    // Converts to local time first, so the stored value is the local wall-clock date and time.
    const QDateTime local = dt.toLocalTime();
    const qint64 days =
        daysFromCivil(local.date().year(), local.date().month(), local.date().day());
    const double frac = local.time().msecsSinceStartOfDay() / 86400000.0;
    // Negative days subtract the fraction, mirroring decode(): 1899-12-29 06:00 gives -1 - 0.25 =
    // -1.25, which decodes back to the same moment.
    return days >= 0 ? double(days) + frac : double(days) - frac;
}

QDateTime fromDateTime(TDateTime value)
{
    const Fields f = decode(value);
    return QDateTime(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second, f.msec));
}

TDateTime NowDateTime()
{
    return toDateTime(QDateTime::currentDateTime());
}

QString FormatDateTime(const QString &format, TDateTime value)
{
    return FormatDateTime(format, value, RegionalSettings::current());
}

QString FormatDateTime(const QString &format, TDateTime value, const RegionalSettings &settings)
{
    return DateTimeFormatter(value, settings).run(format);
}

QString formatFloat(double value, int width, int precision)
{
    // Example: 3.14159 with width 8, precision 2 and a ',' separator gives "    3,14"; text longer
    // than width is never cut.
    QString text;
    if (std::isnan(value))
        text = QStringLiteral("NAN");
    else if (std::isinf(value))
        text = value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    else
        text = QString::asprintf("%.*f", precision, value);
    // QString::asprintf ignores the locale, so its "." is replaced afterwards by the current
    // separator.
    const QChar sep = RegionalSettings::current().decimalSeparator;
    if (sep != u'.')
        text.replace(u'.', sep);
    if (text.size() < width)
        text.prepend(QString(width - text.size(), u' '));
    return text;
}

bool TryStrToFloat(const QString &text, double &value)
{
    return TryStrToFloat(text, value, RegionalSettings::current().decimalSeparator);
}

// Accepts surrounding spaces, an optional sign, digits with at most one decimalSeparator, and an
// optional exponent that must have digits; anything else fails and leaves value untouched. The
// text is rebuilt in the "." form from_chars expects, so ",5" with ',' becomes "0.5".
bool TryStrToFloat(const QString &text, double &value, QChar decimalSeparator)
{
    qsizetype i = 0;
    qsizetype end = text.size();
    // Only spaces are trimmed, so a tab around the number makes it fail.
    while (i < end && text.at(i) == u' ')
        ++i;
    while (end > i && text.at(end - 1) == u' ')
        --end;
    std::string plain;
    // A plus sign is dropped, because from_chars does not accept one.
    if (i < end && (text.at(i) == u'+' || text.at(i) == u'-')) {
        if (text.at(i) == u'-')
            plain += '-';
        ++i;
    }
    bool mantissa = false;
    bool digits = false;
    while (i < end && text.at(i).unicode() >= '0' && text.at(i).unicode() <= '9') {
        plain += char(text.at(i++).unicode());
        mantissa = digits = true;
    }
    if (i < end && text.at(i) == decimalSeparator) {
        ++i;
        mantissa = true;
        if (!digits)
            plain += '0';
        plain += '.';
        while (i < end && text.at(i).unicode() >= '0' && text.at(i).unicode() <= '9') {
            plain += char(text.at(i++).unicode());
            digits = true;
        }
    }
    if (!mantissa)
        return false;
    if (!digits)
        plain += '0'; // the separator alone reads as zero
    if (i < end && (text.at(i) == u'E' || text.at(i) == u'e')) {
        ++i;
        std::string exponent = "e";
        if (i < end && (text.at(i) == u'+' || text.at(i) == u'-'))
            exponent += char(text.at(i++).unicode());
        bool expDigits = false;
        while (i < end && text.at(i).unicode() >= '0' && text.at(i).unicode() <= '9') {
            exponent += char(text.at(i++).unicode());
            expDigits = true;
        }
        if (!expDigits)
            return false;
        plain += exponent;
    }
    // Trailing characters, such as the second separator in "1,2,3", fail the parse.
    if (i != end)
        return false;
    double result = 0;
    const auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), result);
    // Values out of range, which set ec, and any infinity are rejected, so "1e999" fails.
    if (ec != std::errc() || ptr != plain.data() + plain.size() || std::isinf(result))
        return false;
    value = result;
    return true;
}

} // namespace vq

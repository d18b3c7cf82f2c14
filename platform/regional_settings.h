#pragma once

#include <QChar>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace vq
{

// The regional settings the system's texts follow, taken from the environment (LC_ALL,
// LC_NUMERIC, LC_TIME, LANG) through QLocale::system(); the code page from the character-type
// locale (LC_ALL, LC_CTYPE, LANG). Tests replace them with setCurrent().
struct RegionalSettings {
    QChar decimalSeparator = u'.';
    QChar dateSeparator = u'/';
    QChar timeSeparator = u':';
    QString shortDateFormat; // in FormatDateTime's letters, e.g. "d/m/yyyy"
    QString longDateFormat;  // e.g. "dddd, mmmm d, yyyy"
    QString shortTimeFormat; // e.g. "h:nn"
    QString longTimeFormat;  // e.g. "h:nn:ss"
    QString timeAMString = QStringLiteral("AM");
    QString timePMString = QStringLiteral("PM");
    QStringList shortMonthNames; // 12 entries
    QStringList longMonthNames;  // 12 entries
    QStringList shortDayNames;   // 7 entries, Sunday first
    QStringList longDayNames;    // 7 entries, Sunday first
    int ansiCodePage = 1252;     // the Windows code page of 8-bit character codes

    static RegionalSettings fromSystem();
    static const RegionalSettings &current();
    static void setCurrent(const RegionalSettings &settings);
};

// The Windows ANSI code page of a locale name ("cs_CZ.UTF-8", "sr_RS@latin", "sr-Latn-RS"), as
// Windows assigns it to the language and script: 1250 for the Central European languages and
// Serbian in Latin letters, 1251 for the Cyrillic ones, 1252 for all others and for C/POSIX.
int ansiCodePageFor(const QString &localeName);
// The locale that names the character set: the first set of LC_ALL, LC_CTYPE and LANG, as the
// C library reads them; "C" when none is.
QString characterTypeLocaleName();
// The character that code stands for in the code page (through iconv); codes below 128 are
// ASCII, and a code the page leaves undefined stands for itself, as on Windows.
QChar ansiCharacter(uchar code, int codePage);

// Date-time values: days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;
TDateTime toDateTime(const QDateTime &dt);
QDateTime fromDateTime(TDateTime value);
TDateTime NowDateTime(); // current local time

// The class library's date-time formatting language, with names and forms from the settings.
QString FormatDateTime(const QString &format, TDateTime value);
QString FormatDateTime(const QString &format, TDateTime value, const RegionalSettings &settings);

// printf-style "%W.Pf" of one number with the locale's decimal separator ("%5.1f", "%2.2f").
QString formatFloat(double value, int width, int precision);

// The class library's TryStrToFloat: optional blanks, sign, digits, the locale's decimal
// separator, exponent; nothing else.
bool TryStrToFloat(const QString &text, double &value);
bool TryStrToFloat(const QString &text, double &value, QChar decimalSeparator);

} // namespace vq

/*
 * Exercises the regional-settings helpers with settings built by hand: FormatDateTime's format
 * language, TDateTime as a count of days with a fraction and its conversions to and from
 * QDateTime, formatFloat and TryStrToFloat with a chosen decimal separator, and the mapping from a
 * locale name or environment to an ANSI code page and from a byte of that page to a character.
 * english() supplies the settings most tests start from, and at() builds a TDateTime from local
 * date and time parts down to the millisecond. FormatFloat changes the process-wide current
 * settings, and the environment test restores every variable it touches.
 */
#include "platform/regional_settings.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace vq;

namespace
{

// The AM and PM strings differ from the literal "AM"/"PM", so each expected output shows whether a
// format token took the settings' strings or the literal letters of the format.
RegionalSettings english()
{
    RegionalSettings s;
    s.decimalSeparator = u'.';
    s.dateSeparator = u'/';
    s.timeSeparator = u':';
    s.shortDateFormat = "m/d/yyyy";
    s.longDateFormat = "dddd, mmmm d, yyyy";
    s.shortTimeFormat = "h:nn AMPM";
    s.longTimeFormat = "h:nn:ss AMPM";
    s.timeAMString = "dop.";
    s.timePMString = "odp.";
    s.shortMonthNames = QStringList{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    s.longMonthNames =
        QStringList{"January", "February", "March",     "April",   "May",      "June",
                    "July",    "August",   "September", "October", "November", "December"};
    s.shortDayNames = QStringList{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    s.longDayNames =
        QStringList{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    return s;
}

// Goes through QDateTime, so the parts are local time and ms must be 0..999.
TDateTime at(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return toDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)));
}

struct FormatCase {
    const char *format;
    const char *expected;
};

TEST(FormatDateTime, EveryLetterOfTheFormatLanguage)
{
    const RegionalSettings s = english();
    const TDateTime v = at(2024, 3, 15, 14, 5, 9, 123); // a Friday
    // Each case isolates one rule; for example "h AM/PM" turns hour 14 into 2 and keeps the letter
    // case of the format, while "ampm" takes the settings' PM string, and both "c" and the empty
    // format give the short date followed by the long time.
    const FormatCase cases[] = {
        {"yyyy-mm-dd hh_nn_ss_zzz", "2024-03-15 14_05_09_123"},
        {"d/m/yy", "15/3/24"},
        {"y yy yyy yyyy", "24 24 2024 2024"},
        {"ddd dddd aaa aaaa", "Fri Friday Fri Friday"},
        {"ddddd|dddddd", "3/15/2024|Friday, March 15, 2024"},
        {"mmm mmmm", "Mar March"},
        {"hh:mm", "14:05"},       // m after an hour is the minute
        {"H:M", "14:5"},          // any letter case
        {"hh nn mm", "14 05 03"}, // the nearest letter before is n: month
        {"mm hh", "03 14"},
        {"hh'x'mm", "14x05"}, // quoted text does not come between
        {"n nn s ss", "5 05 9 09"},
        {"z zz zzz zzzz", "123 123 123 123"},
        {"h AM/PM", "2 PM"},
        {"h am/pm", "2 pm"},
        {"h a/p", "2 p"},
        {"h ampm", "2 odp."},
        {"AM/PM h", "PM 2"},
        {"hh", "14"},
        {"t|tt", "2:05 odp.|2:05:09 odp."},
        {"c", "3/15/2024 2:05:09 odp."},
        {"", "3/15/2024 2:05:09 odp."},
        {"'yyyy' \"mm\" x", "yyyy mm x"},
        {"'open", "open"},
        {"e g", "2024 AD"},
        {"[q]-#,", "[q]-#,"},
    };
    // The format is streamed on failure so a broken case names itself.
    for (const auto &c : cases)
        EXPECT_EQ(FormatDateTime(c.format, v, s), QString::fromUtf8(c.expected)) << c.format;
}

TEST(FormatDateTime, HalfDayEdgesAndSeparators)
{
    RegionalSettings s = english();
    // Hour 0 prints as 12 AM and hour 12 as 12 PM on the twelve-hour clock.
    EXPECT_EQ(FormatDateTime("h:nn AM/PM", at(2024, 1, 1, 0, 7, 0, 0), s), "12:07 AM");
    EXPECT_EQ(FormatDateTime("h:nn AM/PM", at(2024, 1, 1, 12, 0, 0, 0), s), "12:00 PM");
    EXPECT_EQ(FormatDateTime("hh A/P", at(2024, 1, 1, 11, 0, 0, 0), s), "11 A");
    EXPECT_EQ(FormatDateTime("z zzz", at(2024, 1, 1, 0, 0, 0, 7), s), "7 007");
    EXPECT_EQ(FormatDateTime("c", at(2024, 1, 1, 0, 0, 0, 0), s), "1/1/2024"); // midnight
    // Half a second after midnight is not midnight.
    EXPECT_EQ(FormatDateTime("c", at(2024, 1, 1, 0, 0, 0, 500), s), "1/1/2024 12:00:00 dop.");
    // '/' and ':' in a format stand for the settings' separators, so changing both to '.' changes
    // the output while the format stays the same.
    s.dateSeparator = u'.';
    s.timeSeparator = u'.';
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss", at(2024, 1, 2, 3, 4, 5, 0), s),
              "02.01.2024 03.04.05");
}

TEST(DateTimeValue, CountsDaysSince1899)
{
    EXPECT_DOUBLE_EQ(at(1899, 12, 30, 0, 0, 0, 0), 0.0);
    // From 1899-12-30 there are 2 days to 1900-01-01 and 36524 more to 2000-01-01 (24 leap years),
    // giving 36526, plus .5 for noon.
    EXPECT_DOUBLE_EQ(at(2000, 1, 1, 12, 0, 0, 0), 36526.5);
    // The integer part names the day (-1) and the fraction's magnitude the time (.25): the time is
    // not subtracted from the day, which would give -0.75.
    EXPECT_DOUBLE_EQ(at(1899, 12, 29, 6, 0, 0, 0), -1.25);
    EXPECT_EQ(fromDateTime(36526.5), QDateTime(QDate(2000, 1, 1), QTime(12, 0)));
    EXPECT_EQ(fromDateTime(-1.25), QDateTime(QDate(1899, 12, 29), QTime(6, 0)));
    const QDateTime odd(QDate(2026, 12, 17), QTime(23, 59, 59, 999));
    // A round trip keeps the last millisecond of a day.
    EXPECT_EQ(fromDateTime(toDateTime(odd)), odd);
    // 1.0 / 86400 is one second in days.
    EXPECT_LE(qAbs(NowDateTime() - toDateTime(QDateTime::currentDateTime())), 1.0 / 86400);
}

TEST(FormatFloat, PrintfWidthWithTheLocaleSeparator)
{
    RegionalSettings s = english();
    // formatFloat takes its separator from the current settings, not from an argument, so each
    // change needs setCurrent.
    RegionalSettings::setCurrent(s);
    // Width 5 and one decimal behave like printf's "%5.1f": 3.14159 becomes "3.1" padded on the
    // left to five characters.
    EXPECT_EQ(formatFloat(3.14159, 5, 1), "  3.1");
    EXPECT_EQ(formatFloat(-23.5, 5, 1), "-23.5");
    // The width is only a minimum, so a longer number is never cut.
    EXPECT_EQ(formatFloat(123456.0, 5, 1), "123456.0");
    s.decimalSeparator = u',';
    RegionalSettings::setCurrent(s);
    EXPECT_EQ(formatFloat(2.5, 2, 2), "2,50");
    EXPECT_EQ(formatFloat(22.75, 5, 1), " 22,8");
}

TEST(TryStrToFloat, AcceptsOnlyTheNumberForms)
{
    struct Case {
        const char *text;
        QChar sep;
        bool ok;
        double value;
    };
    // Accepted: an optional sign, digits with at most one separator, an optional exponent with
    // digits, and surrounding spaces; a lone separator reads as 0. Refused: the other separator,
    // tabs, trailing text, hex, a second sign and a value out of range such as 1e999.
    const Case cases[] = {
        {"23.5", u'.', true, 23.5},    {"  +23.5  ", u'.', true, 23.5},
        {"-1", u'.', true, -1},        {"1e3", u'.', true, 1000},
        {"1.5E-2", u'.', true, 0.015}, {".5", u'.', true, 0.5},
        {"5.", u'.', true, 5},         {".", u'.', true, 0},
        {"23,5", u',', true, 23.5},    {"23,5", u'.', false, 0},
        {"23.5", u',', false, 0},      {"", u'.', false, 0},
        {"   ", u'.', false, 0},       {"+", u'.', false, 0},
        {"1e", u'.', false, 0},        {"e5", u'.', false, 0},
        {"23.5C", u'.', false, 0},     {"1 2", u'.', false, 0},
        {"\t1", u'.', false, 0},       {"0x10", u'.', false, 0},
        {"1e999", u'.', false, 0},     {"--1", u'.', false, 0},
    };
    for (const auto &c : cases) {
        // -99 is a sentinel that shows the output is left untouched on failure.
        double v = -99;
        EXPECT_EQ(TryStrToFloat(c.text, v, c.sep), c.ok) << c.text;
        if (c.ok)
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, -99) << c.text; // untouched on failure
    }
}

TEST(AnsiCodePage, FollowsTheLanguageAndScript)
{
    // Only the language and script decide the page: territory, encoding and the "@euro" modifier
    // do not, Serbian follows its script ("@latin" or "Latn" gives 1250, otherwise 1251), and "C",
    // "POSIX" and the empty name fall back to 1252.
    const std::pair<const char *, int> locales[] = {
        {"cs_CZ.UTF-8", 1250}, {"sk_SK", 1250},       {"pl_PL", 1250},
        {"hu_HU", 1250},       {"sl_SI", 1250},       {"hr_HR", 1250},
        {"ro_RO", 1250},       {"ru_RU.UTF-8", 1251}, {"uk_UA", 1251},
        {"be_BY", 1251},       {"bg_BG", 1251},       {"mk_MK", 1251},
        {"kk_KZ.UTF-8", 1251}, {"ky_KG", 1251},       {"tt_RU", 1251},
        {"mn_MN", 1251},       {"tg_TJ", 1251},       {"sr_RS", 1251},
        {"sr-Cyrl-RS", 1251},  {"sr_RS@latin", 1250}, {"sr_RS.UTF-8@latin", 1250},
        {"sr-Latn", 1250},     {"sr-Latn-RS", 1250},  {"sr_ME", 1250},
        {"de_DE@euro", 1252},  {"en_US.UTF-8", 1252}, {"C", 1252},
        {"C.UTF-8", 1252},     {"POSIX", 1252},       {"", 1252},
    };
    for (const auto &[name, codePage] : locales)
        EXPECT_EQ(ansiCodePageFor(QString::fromLatin1(name)), codePage) << name;
}

// The code page is the character set's: LC_ALL, then LC_CTYPE, then LANG; never LC_MESSAGES.
TEST(AnsiCodePage, FollowsTheCharacterTypeLocale)
{
    struct Case {
        const char *all;
        const char *ctype;
        const char *lang;
        int codePage;
    };
    const Case cases[] = {
        {"ru_RU.UTF-8", "cs_CZ.UTF-8", "de_DE.UTF-8", 1251},
        {nullptr, "cs_CZ.UTF-8", "ru_RU.UTF-8", 1250},
        {"", "cs_CZ.UTF-8", "ru_RU.UTF-8", 1250},
        {nullptr, nullptr, "ru_RU.UTF-8", 1251},
        {nullptr, "", "sr_RS@latin", 1250},
        {nullptr, nullptr, nullptr, 1252},
    };
    // A null value unsets the variable; an empty one sets it empty, which the third case shows is
    // skipped like an unset one.
    const auto set = [](const char *name, const char *value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    // The four variables are saved first and restored at the end, so later tests in the process
    // see the environment they started with.
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved;
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG", "LC_MESSAGES"})
        saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                     ? std::optional<QByteArray>(qgetenv(name))
                                     : std::nullopt);
    for (const Case &c : cases) {
        set("LC_ALL", c.all);
        set("LC_CTYPE", c.ctype);
        set("LANG", c.lang);
        set("LC_MESSAGES", "bg_BG.UTF-8");
        EXPECT_EQ(RegionalSettings::fromSystem().ansiCodePage, c.codePage)
            << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    // Restores each variable, unsetting those that were unset before.
    for (const auto &[name, value] : saved)
        set(name, value ? value->constData() : nullptr);
}

TEST(AnsiCodePage, CharactersOfTheCodePage)
{
    struct Case {
        uchar code;
        int codePage;
        char16_t character;
    };
    // Codes below 0x80 map to themselves in every page; above that the same byte differs per page,
    // and a code a page leaves undefined comes back as its own value.
    const Case cases[] = {
        {65, 1250, u'A'},
        {0, 1252, 0},
        {0x7f, 1251, 0x7f},
        {232, 1250, u'\u010d'},
        {232, 1252, u'\u00e8'},
        {232, 1251, u'\u0438'},
        {138, 1250, u'\u0160'},
        {138, 1252, u'\u0160'},
        {138, 1251, u'\u0409'},
        {0x80, 1252, u'\u20ac'},
        {0xff, 1252, u'\u00ff'},
        {0xff, 1250, u'\u02d9'},
        // Undefined in the code page: the code itself, as Windows gives it.
        {0x81, 1250, 0x81},
        {0x81, 1252, 0x81},
        {0x98, 1251, 0x98},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ansiCharacter(c.code, c.codePage), QChar(c.character))
            << int(c.code) << " in " << c.codePage;
}

} // namespace

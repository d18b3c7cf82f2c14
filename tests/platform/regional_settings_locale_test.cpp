/*
 * Checks that RegistryStore-free regional settings follow the process locale:
 * RegionalSettings::fromSystem reads separators, formats and month and day names from LC_ALL, set
 * to German before any test runs, and current() returns one shared instance carrying the same
 * values.
 */
#include "platform/regional_settings.h"

#include <gtest/gtest.h>

using namespace vq;

namespace
{

// The system locale is read once per process: set it before anything asks.
const bool localeSet = [] {
    qputenv("LC_ALL", "de_DE.UTF-8");
    return true;
}();

TEST(RegionalSettingsFromSystem, FollowsTheEnvironmentLocale)
{
    ASSERT_TRUE(localeSet);
    const RegionalSettings s = RegionalSettings::fromSystem();
    EXPECT_EQ(s.decimalSeparator, u',');
    EXPECT_EQ(s.dateSeparator, u'.');
    EXPECT_EQ(s.timeSeparator, u':');
    EXPECT_EQ(s.shortDateFormat, "dd/mm/yy");
    EXPECT_EQ(s.longTimeFormat, "hh:nn:ss");
    ASSERT_EQ(s.longMonthNames.size(), 12);
    EXPECT_EQ(s.longMonthNames[2], QStringLiteral("März"));
    ASSERT_EQ(s.longDayNames.size(), 7);
    EXPECT_EQ(s.longDayNames[0], "Sonntag");

    const TDateTime v = toDateTime(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
    // The slash and colon in shortDateFormat and longTimeFormat are placeholders, so "c" prints
    // the locale's '.' and ':' separators in their place.
    EXPECT_EQ(FormatDateTime("c", v, s), "05.03.24 07:08:09");
    EXPECT_EQ(&RegionalSettings::current(), &RegionalSettings::current());
    EXPECT_EQ(RegionalSettings::current().decimalSeparator, u',');
}

} // namespace

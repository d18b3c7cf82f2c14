// Under a Czech locale the character codes 128 to 255 of templates are characters of code page
// 1250.

#include "tests/support/interval_fixture.h"

#include <gtest/gtest.h>

namespace
{

const bool localeSet = vq::test::setProcessLocale("cs_CZ.UTF-8");

TEST(CodePageCzech, CharacterCodesAreCodePage1250)
{
    ASSERT_TRUE(localeSet);
    vq::test::expectCodeCharacters("\xc4\x8d\xc5\xa0" // č, Š
                                   "A",
                                   "%C4%8D%C5%A0A");
}

} // namespace

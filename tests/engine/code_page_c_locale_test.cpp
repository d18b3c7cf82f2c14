// Under the C locale the character codes 128 to 255 of templates are characters of code page
// 1252.

#include "tests/support/interval_fixture.h"

#include <gtest/gtest.h>

namespace
{

const bool localeSet = vq::test::setProcessLocale("C");

TEST(CodePageCLocale, CharacterCodesAreCodePage1252)
{
    ASSERT_TRUE(localeSet);
    vq::test::expectCodeCharacters("\xc3\xa8\xc5\xa0" // è, Š
                                   "A",
                                   "%C3%A8%C5%A0A");
}

} // namespace

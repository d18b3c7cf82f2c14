// The character codes of templates follow the character-type locale, not the messages one: a
// Czech LC_CTYPE under English messages gives code page 1250.

#include "tests/support/interval_fixture.h"

#include <gtest/gtest.h>

namespace
{

const bool localeSet = [] {
    qunsetenv("LC_ALL");
    qputenv("LC_CTYPE", "cs_CZ.UTF-8");
    qputenv("LC_MESSAGES", "en_US.UTF-8");
    qputenv("LANG", "en_US.UTF-8");
    return true;
}();

TEST(CodePageCharacterType, CzechCharacterTypeUnderEnglishMessagesIsCodePage1250)
{
    ASSERT_TRUE(localeSet);
    vq::test::expectCodeCharacters("\xc4\x8d\xc5\xa0" // č, Š
                                   "A",
                                   "%C4%8D%C5%A0A");
}

} // namespace

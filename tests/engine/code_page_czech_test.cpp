// Character codes of templates under a Czech locale: the codes 128 to 255 are characters of
// code page 1250, written to text files and URLs as the characters they are.

#include "tests/support/interval_fixture.h"

#include <gtest/gtest.h>

namespace
{

// The system locale is read once per process: set it before anything asks.
const bool localeSet = [] {
    qputenv("LC_ALL", "cs_CZ.UTF-8");
    return true;
}();

TEST(CodePageCzech, CharacterCodesAreCodePage1250)
{
    ASSERT_TRUE(localeSet);
    const vq::test::TemplateOutputs out = vq::test::saveAndPost("%#232%%#138%%#65%");
    EXPECT_EQ(out.saved, "\xc4\x8d\xc5\xa0"
                         "A"); // č Š A
    EXPECT_EQ(out.request, "GET /echo?t=%C4%8D%C5%A0A HTTP/1.1");
}

} // namespace

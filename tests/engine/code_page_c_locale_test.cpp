// Character codes of templates under the C locale: the codes 128 to 255 are characters of
// code page 1252, written to text files and URLs as the characters they are.

#include "tests/support/interval_fixture.h"

#include <gtest/gtest.h>

namespace
{

// The system locale is read once per process: set it before anything asks.
const bool localeSet = [] {
    qputenv("LC_ALL", "C");
    return true;
}();

TEST(CodePageCLocale, CharacterCodesAreCodePage1252)
{
    ASSERT_TRUE(localeSet);
    const vq::test::TemplateOutputs out = vq::test::saveAndPost("%#232%%#138%%#65%");
    EXPECT_EQ(out.saved, "\xc3\xa8\xc5\xa0"
                         "A"); // è Š A
    EXPECT_EQ(out.request, "GET /echo?t=%C3%A8%C5%A0A HTTP/1.1");
}

} // namespace

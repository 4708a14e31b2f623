#include "base/utf.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(Utf8, EachInvalidByteBecomesOneReplacement) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"}, // é stays
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                                    // stray byte
        {"\xC3", "\xEF\xBF\xBD"},                                                 // truncated
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // truncated 3-byte form: one per byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // encoded surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                                 // emoji stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeUtf8(c.input), c.expected) << c.input;
    }
}

TEST(Utf16, RoundTripsAndRepairsLoneSurrogates) {
    const std::string text = "K\xC3\xA9str\xF0\x9F\x98\x80ne";
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(utf16ToUtf8(lone), "a\xEF\xBF\xBD"
                                 "b");
}

} // namespace
} // namespace kestrune::base

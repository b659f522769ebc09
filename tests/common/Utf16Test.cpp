// UTF-8 ↔ UTF-16: a text from outside always shows (bad bytes become U+FFFD), and the strict
// decoding refuses what is not UTF-8.

#include <gtest/gtest.h>

#include "common/Utf16.h"

namespace kestro {
namespace {

// The emoji lies outside the BMP, so it becomes a surrogate pair and comes back as four bytes; a
// lone high surrogate has no code point and is written as the three-byte U+FFFD.
TEST(Utf16Test, RoundTripsAndReplacesWhatIsNotUtf8) {
    EXPECT_EQ(Utf16FromUtf8("A 更新成功 \xF0\x9F\x98\x80"), u"A 更新成功 \U0001F600");
    EXPECT_EQ(Utf8FromUtf16(u"A 更新成功 \U0001F600"), "A 更新成功 \xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// One malformed input with what the lenient decoder must return, U+FFFD in place of the bad
// sequence, while the strict decoder must reject the same bytes.
struct BadCase {
    const char* name;
    std::string_view bytes;
    std::u16string_view replaced;
};

class Utf16BadBytes : public ::testing::TestWithParam<BadCase> {};

TEST_P(Utf16BadBytes, AreReplacedOrRefused) {
    EXPECT_EQ(Utf16FromUtf8(GetParam().bytes), GetParam().replaced);
    std::u16string strict;
    EXPECT_FALSE(Utf8ToUtf16(GetParam().bytes, strict));
}

// The byte literals are split after each hex escape because a following letter such as b would
// otherwise be read as another hex digit; the lambda turns each case's name into the test-name
// suffix.
INSTANTIATE_TEST_SUITE_P(Table, Utf16BadBytes,
                         ::testing::Values(BadCase{"stray",
                                                   "a\xFF"
                                                   "b",
                                                   u"a\uFFFDb"},
                                           BadCase{"cutShort",
                                                   "a\xE6\x9B"
                                                   "b",
                                                   u"a\uFFFDb"},
                                           BadCase{"cutAtTheEnd", "a\xE6\x9B", u"a\uFFFD"},
                                           BadCase{"overlong", "\xC0\xAF", u"\uFFFD"},
                                           BadCase{"surrogate", "\xED\xA0\x80", u"\uFFFD"},
                                           BadCase{"beyondUnicode", "\xF4\x90\x80\x80", u"\uFFFD"}),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// The strict decoder replaces the output instead of appending: the earlier "old" is gone, and
// empty input succeeds with an empty result.
TEST(Utf16Test, StrictDecodingTakesGoodText) {
    std::u16string out = u"old";
    ASSERT_TRUE(Utf8ToUtf16("ann@kestro é \xF0\x9F\x98\x80", out));
    EXPECT_EQ(out, u"ann@kestro é \U0001F600");
    ASSERT_TRUE(Utf8ToUtf16("", out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kestro

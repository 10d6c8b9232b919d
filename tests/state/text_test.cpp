/*
 * Tests the text helpers: the slug rule, UTC timestamps from Unix seconds, trimming of Unicode
 * white space, and UTF-8 validation and repair.
 */
#include <string>

#include <gtest/gtest.h>

#include "state/text.h"

namespace tolvane {
namespace {

TEST(IsValidSlug, FollowsTheSlugRule)
{
    struct Case {
        std::string text;
        bool valid;
    };
    // Lengths from 1 to 100 pass. Upper case, blanks, dots, slashes, percent signs and non-ASCII
    // bytes are refused.
    const Case cases[] = {
        {"neon-drift", true}, {"a", true}, {"x_1", true}, {std::string(100, 'a'), true},
        {"", false}, {std::string(101, 'a'), false}, {"Neon", false}, {"a b", false},
        {"a.b", false}, {"a/b", false}, {"a%b", false}, {"caf\xC3\xA9", false},
    };
    for (const auto& test : cases) EXPECT_EQ(is_valid_slug(test.text), test.valid) << test.text;
}

TEST(UtcText, PadsEveryFieldAndClampsBefore1970)
{
    EXPECT_EQ(utc_text_from_unix_seconds(0), "1970-01-01T00:00:00Z");
    // Negative seconds are clamped to the epoch instead of giving a 1969 date.
    EXPECT_EQ(utc_text_from_unix_seconds(-86400), "1970-01-01T00:00:00Z");
    // 2024-03-04 09:05:03 UTC
    EXPECT_EQ(utc_text_from_unix_seconds(1709543103), "2024-03-04T09:05:03Z");
    // A leap day in a year divisible by 400 checks the calendar arithmetic.
    EXPECT_EQ(utc_text_from_unix_seconds(951782400), "2000-02-29T00:00:00Z");
    // The fixed layout YYYY-MM-DDTHH:MM:SSZ is always 20 characters.
    EXPECT_EQ(utc_now_text().size(), 20u);
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly)
{
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");      // ideographic space, no-break space
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    // The two-byte sequence between the spaces counts as white space, so nothing remains.
    EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
    // An invalid byte is neither trimmed nor replaced.
    EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

TEST(Utf8, ValidatesAndRepairs)
{
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x8E\xAE"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
    // Only the invalid byte is replaced; the bytes around it are kept.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tolvane

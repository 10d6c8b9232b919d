/*
 * Tests the JSON reading layer. read_file_bytes loads a regular file under a size cap and a link
 * policy. parse_json_strict and parse_json_document accept exactly one JSON value. read_json_file
 * reads and parses in one step and fails on any refusal. Also covered are the depth limit,
 * duplicate top-level keys, the UTF-8 repair in dump_json, and integer accessors that refuse
 * floats and out-of-range numbers.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

struct ReadCase {
    const char* name;
    std::string content;
    bool gives_value;
};

TEST(ReadJsonFile, AcceptsOneValueWithJsonWhiteSpaceOnly)
{
    testing::TempDir dir;
    // Only space, tab, CR and LF may surround the value. A byte order mark, a form feed, a second
    // value or any NUL byte makes the file unreadable.
    const ReadCase cases[] = {
        {"empty", "", false},
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"two values", "{} {}", false},
        {"trailing comma", "{\"a\":1},", false},
        {"syntax error", "{\"a\":}", false},
        {"invalid utf8", "\"\xC3\x28\"", false},
        {"surrounded by line breaks", "\r\n\t {\"a\": [1, 2]} \n\n", true},
        {"null alone", "null", true},
        {"form feed is not white space", "\f{}", false},
        {"NUL then junk", std::string("{\"install_dir\":\"/elsewhere\"}") + '\0' + "junk", false},
        {"NUL then white space", std::string("{}\0\n", 4), false},
        {"NUL alone", std::string("\0", 1), false},
    };
    for (const auto& test : cases) {
        auto path = dir / "file.json";
        // Opened in binary mode so that the NUL bytes and CR are written exactly as given.
        std::ofstream(path, std::ios::binary) << test.content;
        auto value = read_json_file(path);
        EXPECT_EQ(value.has_value(), test.gives_value) << test.name;
    }
    auto null_path = dir / "null.json";
    std::ofstream(null_path) << "null";
    ASSERT_TRUE(read_json_file(null_path).has_value());
    // A file holding just null gives a present value that is null, so "no value" must be told
    // apart by has_value.
    EXPECT_TRUE(read_json_file(null_path)->is_null());
    EXPECT_FALSE(read_json_file(dir / "missing.json").has_value());
    // Passing the directory itself also gives nothing.
    EXPECT_FALSE(read_json_file(dir.path()).has_value());
}

TEST(ParseJsonStrict, RefusesAnyNulByte)
{
    for (const auto& text : {std::string("{}\0x", 4), std::string("[1,\0 2]", 7), std::string("\"a\0b\"", 5)}) {
        EXPECT_FALSE(parse_json_strict(text).has_value());
        // parse_json_document refuses NUL bytes just as parse_json_strict does, even inside a
        // string.
        EXPECT_FALSE(parse_json_document(text).has_value());
    }
}

TEST(ReadFileBytes, RefusesWhatIsNoRegularFileOrTooLargeWithoutBlocking)
{
    testing::TempDir dir;
    auto fifo = dir / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open of a FIFO without a writer would never come back.
    EXPECT_FALSE(read_file_bytes(fifo).has_value());
    EXPECT_FALSE(read_json_file(fifo).has_value());
    // /dev/zero is a device with endless content and is refused too.
    EXPECT_FALSE(read_file_bytes("/dev/zero").has_value());

    auto sparse = dir / "auth.json";
    std::ofstream(sparse) << "{}";
    // The file is sparse: it reports 100 << 30 bytes, which is 100 GiB, without using that much
    // disk, so the refusal must come from the size check.
    std::filesystem::resize_file(sparse, std::uintmax_t{100} << 30);
    EXPECT_FALSE(read_file_bytes(sparse).has_value());
    EXPECT_FALSE(read_json_file(sparse, MAX_STORE_ANSWER_BYTES).has_value());

    auto at_cap = dir / "cap.json";
    std::ofstream(at_cap) << "[1, 2]";
    // The cap is inclusive: these six bytes pass a cap of 6 and fail a cap of 5.
    EXPECT_EQ(read_file_bytes(at_cap, 6), "[1, 2]");
    EXPECT_FALSE(read_file_bytes(at_cap, 5).has_value());
    EXPECT_FALSE(read_json_file(at_cap, 5).has_value());

    auto link = dir / "link.json";
    std::filesystem::create_symlink(at_cap, link);
    EXPECT_EQ(read_file_bytes(link), "[1, 2]");
    // Links are followed by default; FileLinks::Refuse makes the same path fail.
    EXPECT_FALSE(read_file_bytes(link, MAX_RECORD_FILE_BYTES, FileLinks::Refuse).has_value());
}

TEST(ParseJsonStrict, RefusesNestingDeeperThanTheLimit)
{
    std::string at_limit(MAX_JSON_DEPTH, '[');
    at_limit += std::string(MAX_JSON_DEPTH, ']');
    // MAX_JSON_DEPTH nested arrays are accepted, and one level more is refused.
    EXPECT_TRUE(parse_json_strict(at_limit).has_value());

    std::string too_deep(MAX_JSON_DEPTH + 1, '[');
    too_deep += std::string(MAX_JSON_DEPTH + 1, ']');
    EXPECT_FALSE(parse_json_strict(too_deep).has_value());

    // Far deeper than any stack would bear if it were parsed recursively.
    std::string hostile(1'000'000, '[');
    // This text is also unterminated, so the check proves only that it is refused, not which rule
    // refused it.
    EXPECT_FALSE(parse_json_strict(hostile).has_value());
}

TEST(ParseJsonDocument, KeepsTopLevelDuplicatesInOrder)
{
    auto document = parse_json_document(R"({"b":1,"a":{"x":1,"x":2},"b":3})");
    ASSERT_TRUE(document.has_value());
    // top_members keeps all three top-level pairs, both "b" entries included, while in value the
    // later nested "x" wins.
    ASSERT_EQ(document->top_members.size(), 3u);
    EXPECT_EQ(document->top_members[0].first, "b");
    EXPECT_EQ(document->top_members[2].second, 3);
    EXPECT_EQ(document->value["a"]["x"], 2);
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing)
{
    nlohmann::json value = std::string("bad \xFF byte");
    // The invalid byte becomes a replacement character instead of raising an exception.
    EXPECT_EQ(dump_json(value), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(JsonIntegers, TellIntegersFromFloats)
{
    EXPECT_EQ(json_as_i64(nlohmann::json::parse("-5")), -5);
    // A number written with a fraction or an exponent counts as a float even when it is whole, so
    // 1.0 and 1e3 are refused.
    EXPECT_FALSE(json_as_i64(nlohmann::json::parse("1.0")).has_value());
    EXPECT_FALSE(json_as_i64(nlohmann::json::parse("1e3")).has_value());
    // 2^63 is one past the largest int64 and is refused. As u64, 2^64 - 1 is accepted but -1 is
    // not.
    EXPECT_FALSE(json_as_i64(nlohmann::json::parse("9223372036854775808")).has_value());
    EXPECT_EQ(json_as_u64(nlohmann::json::parse("18446744073709551615")), 18446744073709551615ull);
    EXPECT_FALSE(json_as_u64(nlohmann::json::parse("-1")).has_value());
    EXPECT_EQ(json_as_u32(nlohmann::json::parse("4294967295")), 4294967295u);
    EXPECT_FALSE(json_as_u32(nlohmann::json::parse("4294967296")).has_value());
    // A number held as text in a string is not converted.
    EXPECT_FALSE(json_as_u32(nlohmann::json::parse("\"7\"")).has_value());
}

}  // namespace
}  // namespace tolvane

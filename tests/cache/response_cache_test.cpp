/*
 * Checks how response-cache keys map to file names and how values are written. sha256_hex must
 * give lowercase hex, and cache_path keeps short keys made only of letters, digits, "_" and "-" as
 * their own names, giving any other key a name from its digest. cache_put writes compact JSON with
 * sorted keys into a json folder it makes itself, or writes nothing at all.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(Sha256Hex, KnownDigestsInLowerCase)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes that are not text, a zero and 0xff, still give 64 hex digits.
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

class ResponseCache : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::TestApp test_app{dir.path()};
    AppState& state() { return test_app.state(); }
    std::string name_of(std::string_view key) { return cache_path(state(), key).filename().string(); }
};

TEST_F(ResponseCache, NamesKeysByThemselvesOrByDigest)
{
    // 40 + 38 + 2 = 80 allowed characters, the longest key kept as its own name; one more
    // character switches to the digest form, as do the space, dot, question mark and non-ASCII
    // cases below.
    const std::string allowed80 = std::string(40, 'a') + std::string(38, 'Z') + "_-";
    const std::pair<std::string, std::string> cases[] = {
        {"home", "home.json"},
        {"library", "library.json"},
        {allowed80, allowed80 + ".json"},
        {allowed80 + "9", "k-" + sha256_hex(allowed80 + "9").substr(0, 24) + ".json"},
        {"", "k-e3b0c44298fc1c149afbf4c8.json"},
        {"a b", "k-" + sha256_hex("a b").substr(0, 24) + ".json"},
        {"a.b", "k-" + sha256_hex("a.b").substr(0, 24) + ".json"},
        {"catalog?page=1", "k-" + sha256_hex("catalog?page=1").substr(0, 24) + ".json"},
        {"caf\xC3\xA9", "k-" + sha256_hex("caf\xC3\xA9").substr(0, 24) + ".json"},
        {"game-" + std::string(75, 'x'), "game-" + std::string(75, 'x') + ".json"},
        {"game-" + std::string(76, 'x'), "k-" + sha256_hex("game-" + std::string(76, 'x')).substr(0, 24) + ".json"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(name_of(key), name) << key;
    EXPECT_EQ(cache_path(state(), "home"), state().cache_dir / "json" / "home.json");
    // A key that reads like a digest name shares the digest's file.
    EXPECT_EQ(name_of("k-" + sha256_hex("a b").substr(0, 24)), name_of("a b"));
}

TEST_F(ResponseCache, StoresCompactSortedJsonAndNullRoundTrips)
{
    ASSERT_FALSE(std::filesystem::exists(state().cache_dir / "json"));
    json value = json::object();
    value["b"] = 1;
    value["a"] = {{"d", nullptr}, {"c", "x"}};
    cache_put(state(), "home", value);
    // Keys come out sorted at every depth although "b" and "d" were set first, and no spaces are
    // written.
    EXPECT_EQ(read_file_bytes(cache_path(state(), "home")), R"({"a":{"c":"x","d":null},"b":1})");

    cache_put(state(), "nothing", json(nullptr));
    EXPECT_EQ(read_file_bytes(cache_path(state(), "nothing")), "null");
    // A stored null reads back as a null value, not as a failed read.
    EXPECT_EQ(read_json_file(cache_path(state(), "nothing")), json(nullptr));
}

TEST_F(ResponseCache, UnwritableFolderIsASilentNoOp)
{
    // A plain file where the json folder should be stops the folder being made; cache_put must
    // neither throw nor leave a readable entry.
    std::ofstream(state().cache_dir / "json") << "in the way";
    cache_put(state(), "home", json::object());
    EXPECT_FALSE(read_json_file(cache_path(state(), "home")));
}

}  // namespace
}  // namespace tolvane

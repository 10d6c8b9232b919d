/*
 * Checks how installed games are recorded and found. It covers the exact pretty JSON of a game's
 * record file and the rules for parsing it, reading a record from a game folder, and which
 * recorded folder spellings count as usable. It also covers how load_install_registry merges the
 * installs.json index with a scan of the default install folder and then rewrites that index. The
 * Registry fixture points an AppState at a temporary local folder and games folder, so each test
 * lays out files, calls load or save, and compares state.installed with the rewritten index. The
 * last test runs two AppState objects on one local folder to show that their saves merge instead
 * of overwriting each other.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "installer/install_registry.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Fills every field with values that test the writer: a title with quotes, a negative build id and
// the largest 64-bit unsigned size. The dir value is one the folder-based reader is expected to
// replace.
InstallRecord sample_record(const std::string& slug)
{
    return InstallRecord{slug, "Neon \"Drift\"", "1.2.0", -7, "linux", "x64", "zip", "bin/run.sh",
                         "2024-03-04T09:05:03Z", 18446744073709551615ull, "/ignored"};
}

void write_text(const fs::path& path, const std::string& text)
{
    // Creating the parents first lets a record or index be written into a folder that does not
    // exist yet. The temporary stream is flushed and closed when the next statement ends.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(InstallRecordFile, ExactBytes)
{
    // Pins the writer's bytes: a two-space indent, fields in declaration order, escaped quotes
    // inside strings, no trailing newline, and the size written whole at the uint64 limit.
    EXPECT_EQ(install_record_pretty_json(sample_record("neon-drift")),
              "{\n"
              "  \"slug\": \"neon-drift\",\n"
              "  \"title\": \"Neon \\\"Drift\\\"\",\n"
              "  \"version\": \"1.2.0\",\n"
              "  \"build_id\": -7,\n"
              "  \"platform\": \"linux\",\n"
              "  \"arch\": \"x64\",\n"
              "  \"kind\": \"zip\",\n"
              "  \"exec\": \"bin/run.sh\",\n"
              "  \"installed_at\": \"2024-03-04T09:05:03Z\",\n"
              "  \"size\": 18446744073709551615,\n"
              "  \"dir\": \"/ignored\"\n"
              "}");
}

TEST(InstallRecordFile, ParseRules)
{
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // build_id must be a whole number within signed 64-bit range, and size must not be negative. A
    // repeated key rejects the record, while unknown keys and their nested values are skipped. The
    // positional array form must have exactly eleven elements.
    const Case cases[] = {
        {"slug only, defaults", R"({"slug": "a"})", true},
        {"build id null", R"({"slug": "a", "build_id": null})", false},
        {"build id text", R"({"slug": "a", "build_id": "1"})", false},
        {"build id fraction", R"({"slug": "a", "build_id": 1.5})", false},
        {"build id exponent", R"({"slug": "a", "build_id": 1e3})", false},
        {"build id out of range", R"({"slug": "a", "build_id": 9223372036854775808})", false},
        {"negative size", R"({"slug": "a", "size": -1})", false},
        {"slug twice", R"({"slug": "a", "slug": "b"})", false},
        {"unknown keys skipped", R"({"slug": "a", "extra": {"x": 1}})", true},
        {"eleven element array", R"(["a","t","v",1,"p","x","k","e","i",2,"d"])", true},
        {"twelve element array", R"(["a","t","v",1,"p","x","k","e","i",2,"d",0])", false},
        {"trailing text", R"({"slug": "a"}])", false},
    };
    // The case name is streamed into the failure message so that a failing row can be identified.
    for (const auto& test : cases)
        EXPECT_EQ(parse_install_record_text(test.text).has_value(), test.valid) << test.name;

    // A record holding only a slug still parses, and both omitted numeric fields come back as
    // zero.
    auto defaults = parse_install_record_text(R"({"slug": "a"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->build_id, 0);
    EXPECT_EQ(defaults->size, 0u);
}

TEST(ReadInstallRecord, SlugRuleAndDirFromFolder)
{
    testing::TempDir dir;
    // Only "ok-1" is accepted. An uppercase letter, a space, a dot or an empty slug each make the
    // read fail.
    const std::pair<const char*, bool> slugs[] = {{"ok-1", true}, {"Upper", false}, {"a b", false},
                                                  {"a.b", false}, {"", false}};
    for (const auto& [slug, valid] : slugs) {
        // Every pass rewrites the same folder's file, so each read sees only the slug of the
        // current row.
        auto folder = dir / "game";
        write_text(folder / ".tolvane.json", R"({"slug": ")" + std::string(slug) + R"(", "dir": "/elsewhere"})");
        auto record = read_install_record(folder);
        EXPECT_EQ(record.has_value(), valid) << slug;
        if (record) {
            // The dir field comes from the folder that was read, not from the "/elsewhere" value
            // stored in the file.
            EXPECT_EQ(record->dir, folder.string());
        }
    }
    // A plain file passed where a game folder is expected yields no record.
    write_text(dir / "plain", "x");
    EXPECT_FALSE(read_install_record(dir / "plain").has_value());
}

class Registry : public ::testing::Test {
protected:
    testing::TempDir dir;
    AppState state;
    // Only the local folder is created here. The games folder exists only once a test writes a
    // game into it, so NoGamesWritesEmptyObject loads with no install folder on disk.
    void SetUp() override
    {
        state.local_dir = dir / "local";
        state.default_install_dir = dir / "games";
        fs::create_directories(state.local_dir);
    }
    void game(const fs::path& folder, const std::string& slug)
    {
        auto record = sample_record(slug);
        write_text(folder / ".tolvane.json", install_record_pretty_json(record));
    }
    void index(const std::string& text) { write_text(state.local_dir / "installs.json", text); }
    // Dereferences without a check, so the test expects load or save to have left a readable JSON
    // index.
    nlohmann::json written_index() { return *read_json_file(state.local_dir / "installs.json"); }
};

TEST(UsableGameFolder, NormalSpellingsOfSomeRootAndTheSlug)
{
    // A usable spelling is an absolute path whose last component is the slug once "." and ".." are
    // resolved lexically. The returned path is that resolved form, even under a root other than
    // the default.
    const std::pair<std::string, std::string> usable[] = {
        {"/games/moss", "/games/moss"},
        {"/games/moss/", "/games/moss"},
        {"/games/moss/.", "/games/moss"},
        {"/games/moss/./", "/games/moss"},
        {"/games/moss/saves/..", "/games/moss"},
        {"/games//./moss", "/games/moss"},
        {"/old/root/../other/moss", "/old/other/moss"},  // an earlier install root
    };
    for (const auto& [recorded, folder] : usable) {
        auto found = usable_game_folder(recorded, "moss");
        ASSERT_TRUE(found.has_value()) << recorded;
        EXPECT_EQ(found->native(), folder);
    }
    // Refused spellings: relative or empty paths, the slug sitting directly under "/", a ".." that
    // climbs out of the slug folder, a subfolder, and a last component that differs from "moss".
    const char* unusable[] = {"games/moss", "./moss", "", "/moss", "/moss/.", "/games/moss/..", "/games/moss/saves",
                              "/games/moss2", "/games/moss/../fern"};
    for (const char* recorded : unusable) EXPECT_FALSE(usable_game_folder(recorded, "moss").has_value()) << recorded;
    // A NUL would cut the path short at every system call.
    EXPECT_FALSE(usable_game_folder(std::string_view("/games/moss\0/x/moss", 19), "moss").has_value());
}

TEST_F(Registry, IndexEntriesAdoptionAndRewrite)
{
    auto outside = dir / "elsewhere" / "renamed";
    game(outside, "renamed");                          // listed under another key
    game(dir / "games" / "adopted", "adopted");        // not listed: adopted
    game(dir / "games" / "renamed-copy", "renamed");   // scanned duplicate: index wins
    game(dir / "games" / "misnamed", "other");         // a folder not named for its game
    game(dir / "games" / ".staging", "staged");        // work folders are never read
    write_text(dir / "games" / "plain-file", "x");
    fs::create_directories(dir / "games" / "broken");
    write_text(dir / "games" / "broken" / ".tolvane.json", "{");
    // The index key "whatever" is ignored in favour of the slug inside the record. "gone" names a
    // folder that does not exist, and the copy scanned at renamed-copy loses to the folder named
    // by the index.
    index(R"({"whatever": ")" + outside.string() + R"(", "gone": ")" + (dir / "missing").string() + R"("})");

    load_install_registry(state);

    // Only two records register. The misnamed, ".staging", plain-file and broken folders are all
    // skipped, and the missing folder adds nothing to state.installed.
    ASSERT_EQ(state.installed.size(), 2u);
    EXPECT_EQ(state.installed.at("renamed").dir, outside.string());
    EXPECT_EQ(state.installed.at("adopted").dir, (dir / "games" / "adopted").string());
    // A folder missing at start (a disk not mounted) stays listed, unregistered.
    EXPECT_EQ(written_index(), (nlohmann::json{{"renamed", outside.string()},
                                               {"adopted", (dir / "games" / "adopted").string()},
                                               {"gone", (dir / "missing").string()}}));
}

// Entries are decided on the folder they name: odd spellings register the plain folder, and
// what cannot be read (relative, missing, not named for its game) is kept as written, so a
// start from another working folder never empties the index.
TEST_F(Registry, SpellingsAreNormalAndUnreadableEntriesKeptAsWritten)
{
    game(dir / "games" / "moss", "moss");
    game(dir / "old-root" / "fern", "fern");
    game(dir / "elsewhere" / "x", "reed");
    auto moss = (dir / "games" / "moss").string();
    index(R"({"moss": ")" + moss + R"(/saves/..", "fern": ")" + (dir / "old-root" / "fern").string() +
          R"(/./", "reed": ")" + (dir / "elsewhere" / "x").string() + R"(", "sky": "games/sky"})");

    // Index values are taken whole from the text written above, including the "/saves/.." and
    // "/./" tails.
    load_install_registry(state);

    // moss and fern register under their plain spellings. reed's folder is named "x" rather than
    // its slug, and "games/sky" is relative, so both stay in the index exactly as written but out
    // of state.installed.
    ASSERT_EQ(state.installed.size(), 2u);
    EXPECT_EQ(state.installed.at("moss").dir, moss);
    EXPECT_EQ(state.installed.at("fern").dir, (dir / "old-root" / "fern").string());
    EXPECT_EQ(written_index(), (nlohmann::json{{"moss", moss},
                                               {"fern", (dir / "old-root" / "fern").string()},
                                               {"reed", (dir / "elsewhere" / "x").string()},
                                               {"sky", "games/sky"}}));

    // Installed again, a game's own folder replaces the entry kept for it.
    state.installed["sky"] = sample_record("sky");
    state.installed["sky"].dir = "/g/sky";
    // Called with no slug, the save still replaces the kept "games/sky" text with the folder now
    // held for sky.
    save_installs_index(state);
    EXPECT_EQ(written_index().at("sky"), "/g/sky");
}

TEST_F(Registry, InvalidIndexCountsAsEmptyAndScanStillFindsGames)
{
    game(dir / "games" / "one", "one");
    // An array, a value that is not a path string, and an object preceded by three extra bytes
    // each count as an empty index. The scan still finds "one", and the rewrite holds that one
    // entry.
    for (const char* bad : {"[1, 2]", R"({"one": 5})", "\xEF\xBB\xBF{}"}) {
        index(bad);
        load_install_registry(state);
        EXPECT_EQ(state.installed.size(), 1u) << bad;
        EXPECT_EQ(written_index().size(), 1u);
    }
}

TEST_F(Registry, TwoIndexEntriesOfOneSlugLeaveOneRecord)
{
    game(dir / "a" / "same", "same");
    game(dir / "b" / "same", "same");
    // Two keys name two different folders whose records share one slug, so both collapse into a
    // single record keyed by that slug. Which folder wins is not checked here.
    index(R"({"a": ")" + (dir / "a" / "same").string() + R"(", "b": ")" + (dir / "b" / "same").string() + R"("})");
    load_install_registry(state);
    EXPECT_EQ(state.installed.size(), 1u);
    EXPECT_TRUE(state.installed.contains("same"));
}

TEST_F(Registry, NoGamesWritesEmptyObject)
{
    // With no games and no index, loading still writes the index, as exactly the two bytes "{}".
    load_install_registry(state);
    EXPECT_EQ(read_file_bytes(state.local_dir / "installs.json"), "{}");
}

TEST_F(Registry, IndexIsPrettyAndWrittenFromTheLatestSnapshot)
{
    state.installed["a"] = sample_record("a");
    state.installed["a"].dir = "/g/a";
    save_installs_index(state);
    // A non-empty index is written with a two-space indent and no trailing newline.
    EXPECT_EQ(read_file_bytes(state.local_dir / "installs.json"), "{\n  \"a\": \"/g/a\"\n}");
}

TEST_F(Registry, TwoLaunchersOnOneHomeKeepEachOthersEntries)
{
    // A second launcher process on the same home, started from the same index.
    AppState other;
    // Both launchers share one local folder, and so one index file and one lock.
    other.local_dir = state.local_dir;
    other.default_install_dir = state.default_install_dir;
    index(R"({"old": "/earlier/old", "kept": "/g/kept"})");
    load_install_registry(state);
    load_install_registry(other);
    // add passes the changed slug to the save, so that entry is written even when the file already
    // matches. remove clears the slug from both maps and saves without naming one.
    auto add = [](AppState& launcher, const std::string& slug, const std::string& folder) {
        launcher.installed[slug] = sample_record(slug);
        launcher.installed[slug].dir = folder;
        save_installs_index(launcher, slug);
    };
    auto remove = [](AppState& launcher, const std::string& slug) {
        launcher.installed.erase(slug);
        launcher.unreadable_installs.erase(slug);
        save_installs_index(launcher);
    };
    add(state, "fern", "/g/fern");
    add(other, "moss", "/g/moss");
    remove(other, "old");
    // After three saves the file holds both launchers' additions and the untouched "kept". "old"
    // is gone because the second launcher removed it, even though the first launcher still holds
    // it.
    EXPECT_EQ(written_index(), nlohmann::json::parse(R"({"fern": "/g/fern", "kept": "/g/kept", "moss": "/g/moss"})"));
    // The first one, which still holds "old", writes again: what the other removed stays removed.
    add(state, "ivy", "/g/ivy");
    EXPECT_EQ(written_index(), nlohmann::json::parse(
                                   R"({"fern": "/g/fern", "ivy": "/g/ivy", "kept": "/g/kept", "moss": "/g/moss"})"));
    // Another launcher uninstalled "fern"; installed here again into the folder it had, it is
    // written although this launcher's copy did not change.
    index(R"({"ivy": "/g/ivy", "kept": "/g/kept", "moss": "/g/moss"})");
    add(state, "fern", "/g/fern");
    EXPECT_EQ(written_index(), nlohmann::json::parse(
                                   R"({"fern": "/g/fern", "ivy": "/g/ivy", "kept": "/g/kept", "moss": "/g/moss"})"));
    // Saves coordinate through a lock file beside the index, and that file is left in place
    // afterwards.
    EXPECT_TRUE(fs::exists(state.local_dir / "installs.json.lock"));
}

}  // namespace
}  // namespace tolvane

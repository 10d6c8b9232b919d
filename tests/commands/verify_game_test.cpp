/*
 * Checks verify_files against a temporary game folder. add_file writes each file and returns its
 * manifest entry: path "p", size "s" and SHA-256 hex "h". write_manifest then saves the list as
 * .tolvane-files.json. The cases cover a missing list, a leftover placing marker, changed, missing
 * and replaced files and links, entries leaving the folder, the limit on listed bad files, and a
 * list larger than the cap on small state files. verify_game is checked for games that aren't
 * installed.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "commands/installed_game_commands.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ascii_upper_for_test(std::string text)
{
    // The unsigned char cast matters because std::toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class VerifyFiles : public ::testing::Test {
protected:
    // A file of the game folder and its manifest entry.
    json add_file(const std::string& path, const std::string& bytes)
    {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << bytes;
        return json{{"p", path}, {"s", bytes.size()}, {"h", sha256_hex(bytes)}};
    }
    void write_manifest(const json& files)
    {
        std::ofstream(folder / ".tolvane-files.json") << json{{"files", files}}.dump();
    }
    // Points verification at the test folder. The folder is created only by add_file or
    // explicitly.
    InstallRecord record() const { return InstallRecord{.slug = "moss", .dir = folder.string()}; }

    testing::TempDir root;
    fs::path folder = root / "moss";
};

TEST_F(VerifyFiles, WithoutAManifestAsksForAReinstall)
{
    fs::create_directories(folder);
    // The dump compares keys in sorted order. Without a list there is no bad_count, and ok is
    // false.
    EXPECT_EQ(verify_files(record()).dump(),
              R"({"bad":[],"checked":0,"error":"No file list for this install. Reinstall to repair.","ok":false})");
    // An empty list is a valid list: ok is true with nothing checked.
    write_manifest(json::array());
    EXPECT_EQ(verify_files(record()).dump(), R"({"bad":[],"bad_count":0,"checked":0,"ok":true})");
}

TEST_F(VerifyFiles, AnUpdateThatStoppedPartwayAsksForARepairEvenWhenTheFilesMatch)
{
    write_manifest(json::array({add_file("bin/game", "old")}));
    // A leftover .tolvane-placing.json makes ok false even though the one file checked is fine.
    std::ofstream(folder / ".tolvane-placing.json") << R"({"files":[]})";
    EXPECT_EQ(verify_files(record()).dump(),
              R"({"bad":[],"bad_count":0,"checked":1,"error":"The last update or uninstall of this game stopped partway. )"
              R"(Repair the game to mend it.","ok":false})");
}

TEST_F(VerifyFiles, ReportsDamagedMissingAndReplacedFiles)
{
    json files = json::array();
    files.push_back(add_file("bin/game", "#!/bin/sh\necho hi\n"));
    files.push_back(add_file("data/flipped", "abcdef"));
    files.push_back(add_file("data/longer", "abc"));
    files.push_back(add_file("data/gone", "abc"));
    files.push_back(add_file("data/upper", "abc"));
    // The contents are unchanged, but an uppercase hash still makes the file bad, because the hex
    // must match exactly.
    files.back()["h"] = ascii_upper_for_test(files.back()["h"].get<std::string>());
    // A colon is part of a name, not a drive: both files are checked.
    files.push_back(add_file("a:b", "abc"));
    files.push_back(add_file("x/c:d.dat", "abc"));
    fs::create_symlink("bin/game", folder / "link-kept");
    fs::create_symlink("elsewhere", folder / "link-moved");
    std::ofstream(folder / "link-replaced") << "x";
    files.push_back({{"p", "link-kept"}, {"s", 0}, {"l", "bin/game"}});
    files.push_back({{"p", "link-moved"}, {"s", 0}, {"l", "bin/game"}});
    // A regular file where the list expects a link is reported as bad.
    files.push_back({{"p", "link-replaced"}, {"s", 0}, {"l", "bin/game"}});
    files.push_back({{"p", "../outside"}, {"s", 1}, {"h", ""}});
    files.push_back({{"p", "/etc/passwd"}, {"s", 1}, {"h", ""}});
    write_manifest(files);
    // "flipped" keeps its size but its hash changes, "longer" changes size, and "gone" is deleted.
    std::ofstream(folder / "data/flipped", std::ios::binary) << "abcdeF";
    std::ofstream(folder / "data/longer", std::ios::binary) << "abcd";
    fs::remove(folder / "data/gone");
    std::ofstream(folder / "a:b", std::ios::binary) << "abC";

    // Entries leaving the folder cannot be checked: bad, and not counted as checked.
    EXPECT_EQ(verify_files(record()),
              json::parse(R"({"bad":["data/flipped","data/longer","data/gone","data/upper","a:b","link-replaced",
                                     "../outside","/etc/passwd"],
                              "bad_count":8,"checked":10,"ok":false})"));
}

TEST_F(VerifyFiles, ListsTheFirstFiftyBadFiles)
{
    json files = json::array();
    // 60 missing files: bad_count counts all of them, while "bad" lists only 50.
    for (int i = 0; i < 60; ++i) files.push_back({{"p", "missing-" + std::to_string(i)}, {"s", 1}, {"h", "00"}});
    fs::create_directories(folder);
    write_manifest(files);
    auto report = verify_files(record());
    EXPECT_EQ(report["bad_count"], 60);
    EXPECT_EQ(report["checked"], 60);
    ASSERT_EQ(report["bad"].size(), 50u);
    // The list keeps manifest order, so entry 49 is "missing-49".
    EXPECT_EQ(report["bad"][49], "missing-49");
}

TEST_F(VerifyFiles, FileListsOfAnySizeAreRead)
{
    // Beyond the cap of the small state files: the list of a game of 45,000 files.
    json files = json::array();
    files.push_back(add_file("bin/game", "#!/bin/sh\n"));
    for (int i = 0; i < 45000; ++i)
        files.push_back({{"p", "data/missing-" + std::to_string(i)}, {"s", 1}, {"h", std::string(64, '0')}});
    write_manifest(files);
    // Makes sure the list really is bigger than MAX_RECORD_FILE_BYTES, so the large-file read is
    // exercised.
    ASSERT_GT(fs::file_size(folder / ".tolvane-files.json"), MAX_RECORD_FILE_BYTES);
    auto report = verify_files(record());
    // 45001 is the one real file plus the 45000 missing ones.
    EXPECT_EQ(report["checked"], 45001);
    EXPECT_EQ(report["bad_count"], 45000);
    EXPECT_EQ(report["bad"][0], "data/missing-0");

    // A list that turns out broken after good entries is no list: nothing counted from it.
    std::string text = json{{"files", files}}.dump();
    // Replacing the closing brace with a comma breaks the JSON only after every entry has already
    // parsed.
    text.back() = ',';
    std::ofstream(folder / ".tolvane-files.json", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(verify_files(record())["error"], "No file list for this install. Reinstall to repair.");
}

TEST(VerifyGame, OnlyInstalledGames)
{
    testing::TempDir root;
    testing::TestApp test(root.path());
    // An uppercase slug and an empty slug get the same not_installed answer as an absent game.
    for (const char* slug : {"moss", "MOSS", ""}) {
        auto answer = verify_game(test.app, slug);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "not_installed");
        EXPECT_EQ(answer.error().message, "This game isn't installed");
    }
}

}  // namespace
}  // namespace tolvane

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "installer/disk/folder_chain.h"
#include "installer/removal/game_removal.h"
#include "installer/installer_test_files.h"
#include "installer/manifest.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

constexpr std::size_t DEPTH = 300;

// DEPTH nested folders "d", each holding a file; a side branch halfway down, so the walk climbs
// back past the descriptors it let go and goes down again.
std::vector<std::string> deep_tree(const fs::path& top)
{
    std::vector<std::string> expected;
    std::string relative;
    for (std::size_t level = 0; level < DEPTH; ++level) {
        relative += relative.empty() ? "d" : "/d";
        expected.push_back(relative);
    }
    fs::create_directories(top / relative);
    std::vector<std::string> files;
    std::string folder;
    for (std::size_t level = 0; level <= DEPTH; ++level) {
        write_file(top / folder / "f", "x");
        files.push_back(folder.empty() ? "f" : folder + "/f");
        if (level < DEPTH) folder += folder.empty() ? "d" : "/d";
    }
    std::string side = expected[DEPTH / 2] + "/side";
    write_file(top / side / "g", "y");
    expected.insert(expected.end(), files.begin(), files.end());
    expected.push_back(side);
    expected.push_back(side + "/g");
    // Path order: a folder before its content, names in byte order ("d" < "f" < "side").
    std::sort(expected.begin(), expected.end(), [](const std::string& left, const std::string& right) {
        return path_order_key(left) < path_order_key(right);
    });
    return expected;
}

TEST(FolderChain, DeepTreesAreWalkedAndRemovedWithFewDescriptors)
{
    TempDir dir;
    auto expected = deep_tree(dir / "tree");
    std::size_t before = open_descriptors();
    std::size_t most = 0;
    std::vector<std::string> walked;
    auto done = walk_in_path_order(dir / "tree", [&](const WalkedEntry& entry) {
        walked.emplace_back(entry.relative);
        most = std::max(most, open_descriptors());
        // The folder handed over is the entry's own.
        EXPECT_EQ(::faccessat(entry.folder, entry.name, F_OK, AT_SYMLINK_NOFOLLOW), 0) << entry.relative;
        return WalkStep::Continue;
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(walked, expected);
    // The chain's descriptors and the one reading the directory being counted.
    EXPECT_LE(most, before + FolderChain::MOST_OPEN + 2);
    EXPECT_EQ(open_descriptors(), before);

    ASSERT_TRUE(remove_folder_tree(dir / "tree").has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(open_descriptors(), before);
}

// A folder whose descriptor was let go and that is then swapped for another of the same name
// ends the walk instead of going on in the other one.
TEST(FolderChain, AFolderSwappedWhileLetGoEndsTheWalk)
{
    TempDir dir;
    auto expected = deep_tree(dir / "tree");
    fs::create_directories(dir / "other" / "d" / "d");
    bool swapped = false;
    std::vector<std::string> walked;
    auto done = walk_in_path_order(dir / "tree", [&](const WalkedEntry& entry) {
        walked.emplace_back(entry.relative);
        if (!swapped && entry.relative == expected[DEPTH - 1]) {
            fs::rename(dir / "tree" / "d" / "d", dir / "moved");
            fs::rename(dir / "other" / "d" / "d", dir / "tree" / "d" / "d");
            swapped = true;
        }
        return WalkStep::Continue;
    });
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, "io");
    EXPECT_TRUE(std::none_of(walked.begin(), walked.end(), [](const std::string& path) { return path == "d/d/f"; }));
    ASSERT_TRUE(remove_folder_tree(dir / "moved").has_value());
}

TEST(FolderChain, RemovalNeverFollowsALink)
{
    TempDir dir;
    write_file(dir / "outside" / "keep.txt", "keep");
    write_file(dir / "tree" / "a" / "file", "x");
    fs::create_symlink(dir / "outside", dir / "tree" / "a" / "link");
    fs::create_symlink(dir / "outside", dir / "top-link");
    ASSERT_TRUE(remove_folder_tree(dir / "tree").has_value());
    ASSERT_TRUE(remove_folder_tree(dir / "top-link").has_value());
    ASSERT_TRUE(remove_folder_tree(dir / "missing").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

// The files a game folder's lists name go, with the folders that leaves empty; what the game
// wrote beside them stays, nothing is removed through a link, and the record files go last,
// after which the folder goes only when nothing else is left.
TEST(GameFilesRemoval, ListedScopeRemovesOnlyListedFiles)
{
    TempDir dir;
    fs::path game = dir / "game";
    for (const char* path : {"bin/game", "data/a.pak", "data/deep/b.pak", "through/w", "placed/half.pak"})
        write_file(game / path, "x");
    fs::remove_all(game / "through");
    write_file(dir / "outside/w", "the user's");
    fs::create_directory_symlink(dir / "outside", game / "through");
    write_file(game / "data/save.sav", "precious");
    write_file(game / ".tolvane-files.json",
               R"({"files":[{"p":"bin/game","s":1},{"p":"data/a.pak","s":1},{"p":"data/deep/b.pak","s":1},)"
               R"({"p":"gone.pak","s":1},{"p":"through/w","s":1}]})");
    write_file(game / ".tolvane-placing.json", R"({"files":[{"p":"placed/half.pak","s":0}]})");
    write_file(game / ".tolvane.json", "{}");
    const char* last[] = {".tolvane-placing.json", ".tolvane-files.json", ".tolvane.json"};

    auto removed = remove_game_files(game, GameFilesScope::Listed, last);
    ASSERT_TRUE(removed) << removal_failure_text(removed.error());
    for (const char* gone : {"bin", "data/a.pak", "data/deep", "placed", ".tolvane.json", ".tolvane-files.json",
                             ".tolvane-placing.json"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(game / gone))) << gone;
    EXPECT_EQ(testing::read_file(game / "data/save.sav"), "precious");
    EXPECT_TRUE(fs::is_symlink(game / "through"));
    EXPECT_EQ(testing::read_file(dir / "outside/w"), "the user's");

    // Once the game's own files are all that is left, the folder goes with them.
    fs::remove_all(game / "data");
    fs::remove(game / "through");
    write_file(game / "bin/game", "x");
    write_file(game / ".tolvane-files.json", R"({"files":[{"p":"bin/game","s":1}]})");
    write_file(game / ".tolvane.json", "{}");
    ASSERT_TRUE(remove_game_files(game, GameFilesScope::Listed, last));
    EXPECT_FALSE(fs::exists(game));
}

// A list that is there but cannot be read says nothing of what it names: nothing goes.
TEST(GameFilesRemoval, UnreadableListRemovesNothing)
{
    TempDir dir;
    fs::path game = dir / "game";
    write_file(game / "bin/game", "x");
    write_file(game / ".tolvane-files.json", "{\"files\":[");
    write_file(game / ".tolvane.json", "{}");
    const char* last[] = {".tolvane-files.json", ".tolvane.json"};
    auto removed = remove_game_files(game, GameFilesScope::Listed, last);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().path, game / ".tolvane-files.json");
    EXPECT_TRUE(fs::exists(game / "bin/game"));
    EXPECT_TRUE(fs::exists(game / ".tolvane.json"));
}

// The build's files an update placed through the user's link data -> elsewhere go by their
// listed paths while they hold the listed bytes; a changed one and the user's own stay.
TEST(GameFilesRemoval, BuildFilesBehindAUsersLinkGo)
{
    for (auto scope : {GameFilesScope::Everything, GameFilesScope::Listed}) {
        SCOPED_TRACE(scope == GameFilesScope::Everything ? "everything" : "listed");
        TempDir dir;
        fs::path game = dir / "game";
        fs::path disk = dir / "disk";
        write_file(game / "bin/game", "x");
        for (const char* path : {"a.pak", "levels/one.lvl"}) write_file(disk / path, path);
        write_file(disk / "b.pak", "changed by a mod");
        write_file(disk / "mod.pak", "the user's");
        fs::create_directory_symlink(disk, game / "data");
        auto entry = [](const std::string& path, const std::string& bytes) {
            return R"({"p":"data/)" + path + R"(","s":)" + std::to_string(bytes.size()) + R"(,"h":")" +
                   testing::sha256_of(bytes) + "\"}";
        };
        write_file(game / ".tolvane-files.json", R"({"files":[{"p":"bin/game","s":1,"h":")" + testing::sha256_of("x") +
                                                     "\"}," + entry("a.pak", "a.pak") + "," + entry("b.pak", "b.pak") +
                                                     "," + entry("levels/one.lvl", "levels/one.lvl") + "]}");
        write_file(game / ".tolvane.json", "{}");
        const char* last[] = {".tolvane-files.json", ".tolvane.json"};

        auto removed = remove_game_files(game, scope, last);
        ASSERT_TRUE(removed) << removal_failure_text(removed.error());
        EXPECT_FALSE(fs::exists(disk / "a.pak"));
        EXPECT_FALSE(fs::exists(disk / "levels"));
        EXPECT_EQ(testing::read_file(disk / "b.pak"), "changed by a mod");
        EXPECT_EQ(testing::read_file(disk / "mod.pak"), "the user's");
        EXPECT_FALSE(fs::exists(game / "bin"));
        EXPECT_EQ(fs::is_symlink(game / "data"), scope == GameFilesScope::Listed);
    }
}

}  // namespace
}  // namespace tolvane

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installer/installer_test_files.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

ino_t inode_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

class Placement : public ::testing::Test {
protected:
    fs::path root() const { return work_ / "root"; }
    fs::path game() const { return work_ / "root/game"; }
    fs::path staging() const { return work_ / "root/.staging/game-2"; }

    // Stages a build of the given files (path, content) with its manifest file; folders end in "/".
    void stage(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [path, content] : files) {
            if (path.ends_with('/'))
                fs::create_directories(staging() / path);
            else
                write_file(staging() / path, content);
        }
        EXPECT_TRUE(write_manifest_file(staging()));
    }

    // An installed old build: its files and its manifest file.
    void install_old(const std::vector<std::pair<std::string, std::string>>& files, const std::string& extra_entries = "")
    {
        std::string text = "{\"files\":[";
        for (const auto& [path, content] : files) {
            write_file(game() / path, content);
            text += "{\"p\":\"" + path + "\",\"s\":" + std::to_string(content.size()) + "},";
        }
        text += extra_entries + "{\"p\":\"../outside.txt\",\"s\":1}]}";
        write_file(game() / MANIFEST_FILE, text);
        write_file(game() / ".tolvane.json", "old record");
    }

    TempDir work_;
};

TEST_F(Placement, FirstInstallRenamesStaging)
{
    stage({{"bin/game", "new"}, {"empty/", ""}, {".tolvane.json", "carried"}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_TRUE(fs::is_directory(game() / "empty"));
    EXPECT_EQ(read_file(game() / ".tolvane.json"), "carried");
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placement, InPlaceUpdateKeepsSavesAndRemovesStaleFiles)
{
    install_old({{"bin/game", "old"}, {"data/old.pak", "pak"}, {"keep/old.pak", "pak"}, {"maps/a.map", "map"},
                 {"same.txt", "same"}});
    write_file(game() / "keep/save.sav", "progress");
    write_file(game() / "saves/slot1.sav", "slot");
    fs::create_directories(game() / "screenshots");
    write_file(root() / "outside.txt", "x");
    // A link inside the old folder: an old entry behind it is never removed.
    write_file(work_ / "victim/precious.txt", "precious");
    fs::create_directory_symlink(work_ / "victim", game() / "linked");
    std::string old_entries = R"({"p":"linked/precious.txt","s":8},)";
    write_file(game() / MANIFEST_FILE, read_file(game() / MANIFEST_FILE).replace(10, 0, old_entries));

    stage({{"bin/game", "new"}, {"maps", "now a file"}, {"same.txt", "same"}, {"fresh/", ""}});
    auto staged_folder = inode_of(staging());
    auto save_file = inode_of(game() / "keep/save.sav");
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));

    // The staged folder took the old one's place in one step, so a crash at any moment leaves
    // the old build or the new one whole; the game's own files are the same files.
    EXPECT_EQ(inode_of(game()), staged_folder);
    EXPECT_EQ(inode_of(game() / "keep/save.sav"), save_file);

    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_EQ(read_file(game() / "maps"), "now a file");
    EXPECT_FALSE(fs::exists(game() / "data"));
    EXPECT_FALSE(fs::exists(game() / "keep/old.pak"));
    EXPECT_EQ(read_file(game() / "keep/save.sav"), "progress");
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "slot");
    EXPECT_TRUE(fs::is_directory(game() / "screenshots"));
    EXPECT_EQ(read_file(work_ / "victim/precious.txt"), "precious");
    EXPECT_TRUE(fs::exists(root() / "outside.txt"));
    // Game-folder files that the staging folder lacks stay as they were.
    EXPECT_EQ(read_file(game() / ".tolvane.json"), "old record");
    EXPECT_TRUE(fs::is_directory(game() / "fresh"));
    EXPECT_TRUE(fs::is_symlink(game() / "linked"));
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placement, MissingOldManifestRemovesNothing)
{
    write_file(game() / "old.pak", "pak");
    stage({{"bin/game", "new"}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));
    EXPECT_TRUE(fs::exists(game() / "old.pak"));
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
}

TEST_F(Placement, LinkOnTheWayIsReplacedAndUserFilesStay)
{
    install_old({{"old.pak", "pak"}});
    write_file(work_ / "elsewhere/untouched.txt", "untouched");
    fs::create_directory_symlink(work_ / "elsewhere", game() / "bin");
    write_file(game() / "saves/slot1.sav", "slot");
    std::string elsewhere_before = snapshot(work_ / "elsewhere");

    stage({{"bin/game", "new"}, {"empty/", ""}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));

    EXPECT_EQ(fs::symlink_status(game() / "bin").type(), fs::file_type::directory);
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_EQ(snapshot(work_ / "elsewhere"), elsewhere_before);
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "slot");
    EXPECT_EQ(read_file(game() / ".tolvane.json"), "old record");
    EXPECT_FALSE(fs::exists(game() / "old.pak"));
    EXPECT_TRUE(fs::is_directory(game() / "empty"));
    EXPECT_FALSE(fs::exists(root() / ".trash"));
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placement, UserFileWhereTheBuildNeedsAFolderGivesWay)
{
    install_old({{"old.pak", "pak"}});
    // A user file where the new build needs a folder (a move one by one fails there).
    write_file(game() / "m", "user file in the way");
    write_file(game() / "saves/slot1.sav", "slot");
    stage({{"0first.txt", "first"}, {"m/b.txt", "b"}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));

    EXPECT_EQ(read_file(game() / "0first.txt"), "first");
    EXPECT_EQ(read_file(game() / "m/b.txt"), "b");
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "slot");
    EXPECT_FALSE(fs::exists(game() / "old.pak"));
    EXPECT_FALSE(fs::exists(root() / ".trash"));
}

TEST_F(Placement, GameFolderThatIsALinkStaysALink)
{
    write_file(work_ / "real-game/save.dat", "progress");
    fs::create_directories(root());
    fs::create_directory_symlink(work_ / "real-game", game());
    stage({{"bin/game", "new"}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));
    EXPECT_EQ(fs::symlink_status(game()).type(), fs::file_type::symlink);
    EXPECT_EQ(read_file(work_ / "real-game/bin/game"), "new");
    EXPECT_EQ(read_file(work_ / "real-game/save.dat"), "progress");
    EXPECT_FALSE(fs::exists(root() / ".staging"));
}

TEST_F(Placement, OtherStagingFoldersStay)
{
    fs::create_directories(root() / ".staging/other-9");
    stage({{"game.bin", "x"}});
    ASSERT_TRUE(place_into_game_folder(root(), "game", staging()));
    EXPECT_TRUE(fs::exists(root() / ".staging/other-9"));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Placement, RenameFailureIsAnIoError)
{
    // The root is a file: the new game folder cannot be made.
    stage({{"game.bin", "x"}});
    write_file(work_ / "not-a-folder", "file");
    auto placed = place_into_game_folder(work_ / "not-a-folder", "game", staging());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, "io");
    EXPECT_TRUE(fs::exists(staging() / "game.bin"));
}

TEST(SortByDepth, DeepestFirstStable)
{
    std::vector<fs::path> folders = {"/g/a", "/g/a/b/c", "/g/x", "/g/a/b"};
    sort_by_depth(folders);
    EXPECT_EQ(folders, (std::vector<fs::path>{"/g/a/b/c", "/g/a/b", "/g/a", "/g/x"}));
}

}  // namespace
}  // namespace tolvane

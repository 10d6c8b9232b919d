#include <cstdlib>
#include <map>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "installer/install_build.h"
#include "installer/install_registry.h"
#include "installer/installer_test_files.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/work_folder.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// The record a game folder made by the launcher holds.
std::string record_of(const std::string& slug)
{
    InstallRecord record;
    record.slug = slug;
    return install_record_pretty_json(record);
}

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

    // Stages a build of the given files (path, content) with its manifest file; folders end in
    // "/", and a path ending in "@" is a link to the content.
    void stage(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Marked as the installer marks it, so the sweep knows it for the launcher's.
        auto claimed = WorkFolder::claim(features_, staging(), UnmarkedEntry::Refuse);
        ASSERT_TRUE(claimed) << claimed.error().message;
        fs::create_directories(staging());
        for (const auto& [path, content] : files) {
            if (path.ends_with('/')) {
                fs::create_directories(staging() / path);
            } else if (path.ends_with('@')) {
                fs::path link = staging() / path.substr(0, path.size() - 1);
                fs::create_directories(link.parent_path());
                fs::create_symlink(content, link);
            } else {
                write_file(staging() / path, content);
            }
        }
        EXPECT_TRUE(write_manifest_file(staging()));
    }

    // An installed old build: its files and its manifest file.
    void install_old(const std::vector<std::pair<std::string, std::string>>& files, const std::string& extra_entries = "")
    {
        std::string text = "{\"files\":[";
        for (const auto& [path, content] : files) {
            write_file(game() / path, content);
            text += "{\"p\":\"" + path + "\",\"s\":" + std::to_string(content.size()) + ",\"h\":\"" +
                    file_sha256_hex(game() / path).value() + "\"},";
        }
        text += extra_entries + "{\"p\":\"../outside.txt\",\"s\":1}]}";
        write_file(game() / MANIFEST_FILE, text);
        write_file(game() / ".tolvane.json", record_of("game"));
    }

    TempDir work_;
    DiskFeatures features_;
};

TEST_F(Placement, FirstInstallRenamesStaging)
{
    stage({{"bin/game", "new"}, {"empty/", ""}, {".tolvane.json", "carried"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_TRUE(fs::is_directory(game() / "empty"));
    EXPECT_EQ(read_file(game() / ".tolvane.json"), "carried");
    // Only the staging folder's mark is left, for its owner or the sweep.
    remove_installation_leftovers(root());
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
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));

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
    EXPECT_EQ(read_file(game() / ".tolvane.json"), record_of("game"));
    EXPECT_TRUE(fs::is_directory(game() / "fresh"));
    EXPECT_TRUE(fs::is_symlink(game() / "linked"));
    // The old build waits in the staging folder until the leftovers are removed.
    EXPECT_EQ(read_file(staging() / "bin/game"), "old");
    remove_installation_leftovers(root());
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    EXPECT_EQ(read_file(game() / "keep/save.sav"), "progress");
}

TEST_F(Placement, MissingOldManifestRemovesNothing)
{
    write_file(game() / ".tolvane.json", record_of("game"));
    write_file(game() / "old.pak", "pak");
    // Without the old list, a file at a path the build ships counts as the old build's.
    write_file(game() / "saves/slot1.sav", "of unknown origin");
    stage({{"bin/game", "new"}, {"saves/slot1.sav", "default"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));
    EXPECT_TRUE(fs::exists(game() / "old.pak"));
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "default");
}

TEST_F(Placement, FilesOfAnUnfinishedPlacementAreTheLaunchers)
{
    // An update stopped partway had copied data/aa.pak and data/ab.pak of its build in.
    install_old({{"bin/game", "old"}});
    write_file(game() / "data/aa.pak", "half-way build");
    write_file(game() / "data/ab.pak", "half-way build");
    write_file(game() / "saves/slot1.sav", "slot");
    write_file(game() / PLACING_FILE, R"({"files":[{"p":"data/aa.pak","s":0},{"p":"data/ab.pak","s":0}]})");

    stage({{"bin/game", "new"}, {"data/aa.pak", "newer build"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));
    EXPECT_EQ(read_file(game() / "data/aa.pak"), "newer build");
    EXPECT_FALSE(fs::exists(game() / "data/ab.pak"));
    EXPECT_FALSE(fs::exists(game() / PLACING_FILE));
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "slot");
}

// A game folder that is no folder nor a link to one holds the user's file: nothing is moved,
// renamed or removed through it.
TEST_F(Placement, GameFolderThatIsNoFolderIsRefused)
{
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "link to a file" : "file");
        fs::remove_all(root());
        write_file(work_ / "victim.txt", "the user's notes");
        fs::create_directories(root());
        if (link) {
            fs::create_symlink(work_ / "victim.txt", game());
        } else {
            fs::copy_file(work_ / "victim.txt", game());
        }
        stage({{"bin/game", "new"}});
        auto placed = place_into_game_folder(features_, root(), "game", staging());
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().code, "io");
        EXPECT_EQ(placed.error().message,
                  game().string() + " is neither a folder nor a link to one: move it away and try again");
        EXPECT_EQ(read_file(work_ / "victim.txt"), "the user's notes");
        EXPECT_EQ(fs::is_symlink(game()), link);
        EXPECT_EQ(read_file(game()), "the user's notes");
        EXPECT_EQ(read_file(staging() / "bin/game"), "new");
        EXPECT_FALSE(fs::exists(root() / ".trash"));
    }
}

// The user moved the game's data/ elsewhere and linked it back: the build goes through the link,
// which stays, beside the user's own files there; the old build's file there goes by its path.
TEST_F(Placement, UsersLinkWhereTheBuildHasAFolderIsPlacedThrough)
{
    install_old({{"data/old.pak", "pak"}, {"data/a.pak", "old a"}});
    fs::rename(game() / "data", work_ / "elsewhere");
    fs::create_directory_symlink(work_ / "elsewhere", game() / "data");
    write_file(work_ / "elsewhere/mods/mod.pak", "the user's mod");
    write_file(game() / "saves/slot1.sav", "slot");

    stage({{"bin/game", "new"}, {"data/a.pak", "new a"}, {"data/levels/one.lvl", "one"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));

    EXPECT_EQ(fs::symlink_status(game() / "data").type(), fs::file_type::symlink);
    EXPECT_EQ(read_file(work_ / "elsewhere/a.pak"), "new a");
    EXPECT_EQ(read_file(work_ / "elsewhere/levels/one.lvl"), "one");
    EXPECT_FALSE(fs::exists(work_ / "elsewhere/old.pak"));
    EXPECT_EQ(read_file(work_ / "elsewhere/mods/mod.pak"), "the user's mod");
    EXPECT_EQ(read_file(game() / "saves/slot1.sav"), "slot");
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
    EXPECT_FALSE(fs::exists(root() / ".trash"));

    // A mod at a path the new build ships is the user's: the update stops before anything moves.
    write_file(work_ / "elsewhere/b.pak", "the user's b");
    fs::remove_all(root() / ".staging");
    stage({{"bin/game", "newer"}, {"data/a.pak", "new a"}, {"data/b.pak", "shipped b"}});
    auto placed = place_into_game_folder(features_, root(), "game", staging());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, "user_files_in_the_way");
    EXPECT_EQ(read_file(work_ / "elsewhere/b.pak"), "the user's b");
    EXPECT_EQ(read_file(game() / "bin/game"), "new");

    // A link back into the game folder would place files twice: it stays, and the update stops.
    fs::remove(work_ / "elsewhere/b.pak");
    fs::create_directory_symlink(game() / "bin", game() / "levels");
    fs::remove_all(root() / ".staging");
    stage({{"bin/game", "newer"}, {"data/a.pak", "new a"}, {"levels/one.lvl", "one"}});
    placed = place_into_game_folder(features_, root(), "game", staging());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message, "The update needs the path levels, which holds your own files: move them and try again");
    EXPECT_TRUE(fs::is_symlink(game() / "levels"));
    EXPECT_EQ(read_file(game() / "bin/game"), "new");
}

// A folder named like the game that the launcher did not make is the user's.
TEST_F(Placement, FolderNotMadeByTheLauncherIsRefused)
{
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool refused;
    };
    const Row rows[] = {
        {"missing", {}, false},
        {"empty", {{"", ""}}, false},
        {"user's files", {{"data/a.pak", "mine"}}, true},
        {"another game's record", {{".tolvane.json", record_of("other")}, {"bin/game", "x"}}, true},
        {"broken record", {{".tolvane.json", "{"}, {"bin/game", "x"}}, true},
        {"the game's record", {{".tolvane.json", record_of("game")}, {"bin/game", "x"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work_ / "user");
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& [path, content] : row.files) {
            if (path.empty()) fs::create_directories(work_ / "user");
            else write_file(work_ / "user" / path, content);
        }
        // Through a link to the folder as well as the folder itself.
        for (bool linked : {false, true}) {
            fs::remove(game());
            if (fs::exists(work_ / "user")) {
                if (linked) fs::create_directory_symlink(work_ / "user", game());
                else fs::rename(work_ / "user", game());
            }
            auto checked = refuse_folder_not_made_by_launcher(game(), "game");
            ASSERT_EQ(checked.has_value(), !row.refused) << linked;
            if (row.refused) {
                EXPECT_EQ(checked.error().message, game().string() + " already exists and was not made by the "
                                                                      "launcher: choose another install folder or move it away");
            }
            if (!linked && fs::exists(game())) fs::rename(game(), work_ / "user");
        }
    }
    // The placement looks again, so a folder made while the build was unpacked is kept too.
    fs::remove(game());
    write_file(game() / "notes.txt", "mine");
    stage({{"bin/game", "new"}});
    auto placed = place_into_game_folder(features_, root(), "game", staging());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, "game_folder");
    EXPECT_FALSE(fs::exists(game() / "bin"));
    EXPECT_EQ(read_file(game() / "notes.txt"), "mine");
}

TEST_F(Placement, GameFolderThatIsALinkStaysALink)
{
    write_file(work_ / "real-game/save.dat", "progress");
    write_file(work_ / "real-game/.tolvane.json", record_of("game"));
    fs::create_directories(root());
    fs::create_directory_symlink(work_ / "real-game", game());
    stage({{"bin/game", "new"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));
    EXPECT_EQ(fs::symlink_status(game()).type(), fs::file_type::symlink);
    EXPECT_EQ(read_file(work_ / "real-game/bin/game"), "new");
    EXPECT_EQ(read_file(work_ / "real-game/save.dat"), "progress");
    remove_installation_leftovers(root());
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    EXPECT_EQ(read_file(work_ / "real-game/save.dat"), "progress");
}

TEST_F(Placement, OtherStagingFoldersStay)
{
    fs::create_directories(root() / ".staging/other-9");
    stage({{"game.bin", "x"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));
    EXPECT_TRUE(fs::exists(root() / ".staging/other-9"));
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Placement, RenameFailureIsAnIoError)
{
    // The root is a file: the new game folder cannot be made.
    stage({{"game.bin", "x"}});
    write_file(work_ / "not-a-folder", "file");
    auto placed = place_into_game_folder(features_, work_ / "not-a-folder", "game", staging());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, "io");
    EXPECT_TRUE(fs::exists(staging() / "game.bin"));
}

// How the build reaches the game folder: in one exchange, or file by file where the game
// folder is a link to another file system (a folder under /dev/shm, a tmpfs).
enum class Road { Exchange, FileByFile };

class PlacementRoad : public Placement, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override
    {
        fs::create_directories(root());
        if (GetParam() == Road::Exchange) {
            fs::create_directory(game());
            return;
        }
        std::string other = "/dev/shm/tolvane-placement-XXXXXX";
        if (!::mkdtemp(other.data())) GTEST_SKIP() << "no /dev/shm";
        other_disk_ = other;
        fs::create_directory_symlink(other_disk_, game());
    }
    void TearDown() override
    {
        if (!other_disk_.empty()) fs::remove_all(other_disk_);
    }

    fs::path other_disk_;
};

INSTANTIATE_TEST_SUITE_P(Roads, PlacementRoad, ::testing::Values(Road::Exchange, Road::FileByFile),
                         [](const auto& road) { return road.param == Road::Exchange ? "Exchange" : "FileByFile"; });

// A path that changes kind between the builds, or that the game wrote and the new build ships.
// Where the game's own files lie in the way, the update fails naming the path and leaves the
// old game as it was; otherwise it completes.
struct KindChange {
    const char* name;
    std::vector<std::pair<std::string, std::string>> old_files;
    std::string old_link;  // "path>target": a link of the old build
    std::vector<std::pair<std::string, std::string>> user_files;
    std::vector<std::pair<std::string, std::string>> new_files;
    const char* blocking;  // the path the error names, or nothing
    std::map<std::string, std::string> placed;
};

const KindChange KIND_CHANGES[] = {
    {"SavesFolderBecomesAFile", {{"bin/game", "old"}}, "", {{"saves/slot1.sav", "slot"}},
     {{"bin/game", "new"}, {"saves", "a file"}}, "saves", {}},
    {"SavesFolderBecomesALink", {{"bin/game", "old"}}, "", {{"saves/slot1.sav", "slot"}},
     {{"bin/game", "new"}, {"saves@", "bin"}}, "saves", {}},
    {"ConfigFolderBecomesAFile", {{"bin/game", "old"}, {"config/default.cfg", "defaults"}}, "",
     {{"config/user.cfg", "mine"}}, {{"bin/game", "new"}, {"config", "a file"}}, "config", {}},
    {"UserFileWhereTheBuildNeedsAFolder", {{"old.pak", "pak"}}, "", {{"m", "user file"}, {"saves/slot1.sav", "slot"}},
     {{"0first.txt", "first"}, {"m/b.txt", "b"}}, "m", {}},
    {"LinkBecomesAFolder", {{"bin/game", "old"}, {"assets/common.pak", "old pak"}}, "data>assets",
     {{"saves/slot1.sav", "slot"}}, {{"bin/game", "new"}, {"data/common.pak", "new pak"}}, nullptr,
     {{"bin/game", "new"}, {"data/common.pak", "new pak"}, {"saves/slot1.sav", "slot"}}},
    {"FolderBecomesAFile", {{"bin/game", "old"}, {"maps/a.map", "map"}}, "", {{"saves/slot1.sav", "slot"}},
     {{"bin/game", "new"}, {"maps", "now a file"}}, nullptr,
     {{"bin/game", "new"}, {"maps", "now a file"}, {"saves/slot1.sav", "slot"}}},
    {"NewBuildShipsTheGamesOwnFile", {{"bin/game", "old"}}, "", {{"saves/slot1.sav", "slot"}},
     {{"bin/game", "new"}, {"saves/slot1.sav", "default"}}, "saves/slot1.sav", {}},
    {"NewBuildShipsTheGamesOwnFileByteForByte", {{"bin/game", "old"}}, "", {{"saves/slot1.sav", "default"}},
     {{"bin/game", "new"}, {"saves/slot1.sav", "default"}}, nullptr,
     {{"bin/game", "new"}, {"saves/slot1.sav", "default"}}},
};

TEST_P(PlacementRoad, PathsThatChangeKind)
{
    for (const auto& change : KIND_CHANGES) {
        SCOPED_TRACE(change.name);
        fs::remove_all(root() / ".staging");
        for (const auto& entry : fs::directory_iterator(game())) fs::remove_all(entry.path());
        std::string old_link_entry;
        if (!change.old_link.empty()) {
            auto cut = change.old_link.find('>');
            std::string path = change.old_link.substr(0, cut);
            fs::create_symlink(change.old_link.substr(cut + 1), game() / path);
            old_link_entry = "{\"p\":\"" + path + "\",\"s\":0},";
        }
        install_old(change.old_files, old_link_entry);
        for (const auto& [path, content] : change.user_files) write_file(game() / path, content);
        stage(change.new_files);
        std::string before = snapshot(game());

        auto placed = place_into_game_folder(features_, root(), "game", staging());
        if (change.blocking) {
            ASSERT_FALSE(placed);
            EXPECT_EQ(placed.error().code, "user_files_in_the_way");
            EXPECT_EQ(placed.error().message, std::string("The update needs the path ") + change.blocking +
                                                  ", which holds your own files: move them and try again");
            EXPECT_EQ(snapshot(game()), before);
            continue;
        }
        ASSERT_TRUE(placed) << placed.error().message;
        for (const auto& [path, content] : change.placed) EXPECT_EQ(read_file(game() / path), content) << path;
        for (const auto& [path, content] : change.old_files) {
            if (!change.placed.contains(path)) {
                EXPECT_FALSE(fs::exists(game() / path)) << path;
            }
        }
        remove_installation_leftovers(root());
        EXPECT_FALSE(fs::exists(root() / ".staging"));
        EXPECT_FALSE(fs::exists(root() / ".trash"));
    }
}

// An update widens no folder: the game folder and the folders the game made keep their mode
// and extended attributes; a folder only the new build brings has the build's mode.
TEST_P(PlacementRoad, FoldersKeepTheirModeAndAttributes)
{
    install_old({{"bin/game", "old"}, {"data/old.pak", "pak"}});
    write_file(game() / "saves/slot1.sav", "slot");
    write_file(game() / ".ssh/id_ed25519", "key");
    fs::create_directories(game() / "empty-and-private");
    ASSERT_EQ(::setxattr((game() / "saves").c_str(), "user.tolvane-test", "kept", 4, 0), 0);
    for (const auto& [folder, mode] : {std::pair{"saves", 0700}, {".ssh", 0700}, {"empty-and-private", 0700},
                                       {"data", 0711}, {"", 0750}})
        ASSERT_EQ(::chmod((game() / folder).c_str(), mode), 0) << folder;

    stage({{"bin/game", "new"}, {"data/new.pak", "pak"}, {"fresh/readme", "new"}});
    ASSERT_TRUE(place_into_game_folder(features_, root(), "game", staging()));

    auto mode_of = [&](const std::string& folder) {
        struct stat info {};
        EXPECT_EQ(::stat((game() / folder).c_str(), &info), 0) << folder;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(""), 0750u);
    EXPECT_EQ(mode_of("saves"), 0700u);
    EXPECT_EQ(mode_of(".ssh"), 0700u);
    EXPECT_EQ(mode_of("empty-and-private"), 0700u);
    EXPECT_EQ(mode_of("data"), 0711u);
    EXPECT_EQ(mode_of("fresh"), mode_of("bin"));
    char value[8] = {};
    EXPECT_EQ(::getxattr((game() / "saves").c_str(), "user.tolvane-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(read_file(game() / ".ssh/id_ed25519"), "key");
    EXPECT_EQ(read_file(game() / "data/new.pak"), "pak");
}

TEST(SortByDepth, DeepestFirstStable)
{
    std::vector<fs::path> folders = {"/g/a", "/g/a/b/c", "/g/x", "/g/a/b"};
    sort_by_depth(folders);
    EXPECT_EQ(folders, (std::vector<fs::path>{"/g/a/b/c", "/g/a/b", "/g/a", "/g/x"}));
}

}  // namespace
}  // namespace tolvane

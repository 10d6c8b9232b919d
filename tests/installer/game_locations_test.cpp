#include <fstream>

#include <gtest/gtest.h>

#include "installer/game_disks.h"
#include "installer/game_locations.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, ParsesTheLinesOfMountinfo)
{
    const char* text =
        "25 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "40 25 7:3 / /media/u/My\\040Stick rw,nosuid shared:20 master:3 - ext4 /dev/loop3 rw\n"
        "41 25 8:2 /srv/games /home/u/Games rw - ext4 /dev/sda2 rw\n"
        "42 25 0:55 / /media/u/win rw - fuseblk /dev/sdb1 rw,user_id=0\n"
        "43 25 0:56 / /home/u/remote rw - fuse.sshfs u@host:/srv/a\\134b rw\n"
        "44 25 0:57 / /mnt/no-fields rw -\n"
        "not a line\n"
        "45 25 0:58 / /mnt/last rw - tmpfs tmpfs rw";
    auto table = parse_mount_table(text);
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[1].mount_id, 40u);
    EXPECT_EQ(table[1].device, "7:3");
    EXPECT_EQ(table[1].mount_point, "/media/u/My Stick");
    EXPECT_EQ(table[1].fs_type, "ext4");
    EXPECT_EQ(table[1].source, "/dev/loop3");
    // A bind mount shows the folder of the file system it shows.
    EXPECT_EQ(table[2].root, "/srv/games");
    EXPECT_EQ(table[2].mount_point, "/home/u/Games");
    EXPECT_EQ(table[3].fs_type, "fuseblk");
    EXPECT_EQ(table[4].fs_type, "fuse.sshfs");
    EXPECT_EQ(table[4].source, "u@host:/srv/a\\b");
    EXPECT_EQ(table[5].mount_point, "/mnt/last");
}

// The rule read against this process's real mount table: the disk holding a temporary folder,
// then the same disk as it would be recorded had it been mounted elsewhere or been another.
TEST(DiskConnected, TheMountPointMustHoldTheRecordedFileSystem)
{
    testing::TempDir dir;
    fs::create_directories(dir.path() / "games" / "moss");
    auto table = read_mount_table();
    ASSERT_FALSE(table.empty());
    auto disk = disk_holding(dir.path() / "games" / "moss", table);
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk_is_connected(*disk, table));

    struct Case {
        const char* name;
        void (*change)(DiskIdentity& disk, const fs::path& top);
        bool connected;
    };
    const Case cases[] = {
        {"the same disk under another device node and number",
         [](DiskIdentity& d, const fs::path&) {
             d.source = d.source.starts_with("/dev/") ? "/dev/sdz9" : d.source;
             d.device = "250:9";
         },
         true},
        {"a bare folder where the disk was mounted",
         [](DiskIdentity& d, const fs::path& top) { d.mount_point = top / "games"; }, false},
        {"its mount point folder removed", [](DiskIdentity& d, const fs::path& top) { d.mount_point = top / "gone"; },
         false},
        {"another type of file system there", [](DiskIdentity& d, const fs::path&) { d.fs_type = "exfat"; }, false},
        {"another folder of the file system mounted there", [](DiskIdentity& d, const fs::path&) { d.root = "/elsewhere"; },
         false},
    };
    for (const auto& disk_case : cases) {
        SCOPED_TRACE(disk_case.name);
        DiskIdentity changed = *disk;
        disk_case.change(changed, dir.path());
        EXPECT_EQ(disk_is_connected(changed, table), disk_case.connected);
    }
    // For an install folder any disk mounted there will do; a bare folder or none will not.
    EXPECT_TRUE(something_mounted_at(disk->mount_point, table));
    EXPECT_FALSE(something_mounted_at(dir.path() / "games", table));
    EXPECT_FALSE(something_mounted_at(dir.path() / "gone", table));
    // A network or FUSE source names the remote: another one is another file system.
    DiskIdentity remote = *disk;
    remote.source = "u@host:/srv";
    std::vector<MountEntry> as_remote = table;
    for (auto& entry : as_remote)
        if (entry.mount_point == disk->mount_point) entry.source = "u@host:/other";
    EXPECT_FALSE(disk_is_connected(remote, as_remote));
}

TEST(DiskConnected, GameRemovedByHandOrLinkedPartAway)
{
    testing::TempDir dir;
    fs::path game = dir.path() / "games" / "moss";
    fs::create_directories(game / "bin");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_symlink(dir.path() / "elsewhere", game / "data");
    auto table = read_mount_table();
    auto recorded = disks_of_game(game.string(), "Moss", true, {}, table);
    ASSERT_TRUE(recorded.has_value());
    // A link to the same file system is no part on another disk.
    EXPECT_TRUE(recorded->links.empty());
    EXPECT_FALSE(part_not_connected(*recorded, table));

    // The link as if it led to a disk since unplugged (its mount point folder removed).
    GameDisks linked = *recorded;
    linked.links.push_back({"data", dir.path() / "elsewhere", recorded->disk});
    linked.links.back().disk.mount_point = dir.path() / "unplugged";
    EXPECT_EQ(part_not_connected(linked, table), dir.path() / "elsewhere");
    // A link the user removed no longer counts; nor does anything once the folder is gone by hand.
    fs::remove(game / "data");
    EXPECT_FALSE(part_not_connected(linked, table));
    fs::remove_all(game);
    EXPECT_FALSE(part_not_connected(linked, table));
    GameDisks unplugged = linked;
    unplugged.disk.mount_point = dir.path() / "unplugged";
    EXPECT_EQ(part_not_connected(unplugged, table), game);

    // Written and read back as stored; damaged entries are left out.
    auto records = parse_disk_records(disk_records_to_json(DiskRecords{{{"moss", linked}}, {{"/games", linked.disk}}}));
    ASSERT_EQ(records.games.count("moss"), 1u);
    EXPECT_EQ(records.games["moss"].links.size(), 1u);
    EXPECT_EQ(records.games["moss"].links[0].disk, linked.links[0].disk);
    EXPECT_EQ(records.install_folders["/games"], linked.disk);
    auto damaged = parse_disk_records(nlohmann::json::parse(
        R"({"games": {"a": {"dir": "/g/a"}, "b": 3}, "install_folders": {"/g": {"mount_point": "rel"}}})"));
    EXPECT_TRUE(damaged.games.empty());
    EXPECT_TRUE(damaged.install_folders.empty());
}

}  // namespace
}  // namespace tolvane

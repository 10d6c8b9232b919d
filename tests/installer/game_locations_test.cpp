#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>

#include "installer/disk/volume_id.h"
#include "installer/game_disks.h"
#include "installer/game_locations.h"
#include "installer_test_files.h"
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
    auto recorded = disks_of_game(game.string(), "Moss", {}, table);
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

// A FAT32 stick's image made by the real tool, with the volume serial given.
fs::path fat_stick(const fs::path& folder, const std::string& name, const std::string& serial)
{
    fs::path image = folder / name;
    EXPECT_EQ(testing::run_program({"/usr/sbin/mkfs.fat", "-C", "-F", "32", "-n", "STICK", "-i", serial, image.string(), "40000"}), 0)
        << "mkfs.fat could not make " << image;
    return image;
}

// The entry of the real mount table holding `path`, as if the disk at it were mounted from `source`.
std::vector<MountEntry> table_showing(const fs::path& path, const std::string& source, const std::string& type)
{
    auto table = read_mount_table();
    auto holding = mount_holding(path, table);
    EXPECT_TRUE(holding && *holding) << "no mount holds " << path;
    if (holding && *holding) {
        auto& entry = table[static_cast<std::size_t>(*holding - table.data())];
        entry.source = source;
        entry.fs_type = type;
    }
    return table;
}

TEST(VolumeId, ReadFromTheDisksOwnHeaderOrItsSize)
{
    testing::TempDir dir;
    auto first = fat_stick(dir.path(), "a.img", "1234ABCD");
    auto second = fat_stick(dir.path(), "b.img", "5678CDEF");
    MountEntry entry{1, "0:40", "/", dir.path(), "fuseblk", first.string()};
    EXPECT_EQ(volume_id_of(entry), "1234-ABCD");
    entry.source = second.string();
    EXPECT_EQ(volume_id_of(entry), "5678-CDEF");
    // A FUSE disk mounted from no device: its type and size as the file system tells them.
    entry.source = "fusefat";
    entry.fs_type = "fuse.fusefat";
    auto by_size = volume_id_of(entry);
    EXPECT_TRUE(by_size.starts_with("statfs:")) << by_size;
    EXPECT_FALSE(volume_ids_comparable(by_size, "1234-ABCD"));
    // Anything else without a device has nothing of its own to read.
    entry.fs_type = "tmpfs";
    entry.source = "tmpfs";
    EXPECT_EQ(volume_id_of(entry), "");
}

// Two sticks of one label and file system, one after the other at one mount point, told apart
// by their volume ids; an older record without one falls back to the mount table.
TEST(DiskConnected, AnotherStickOfTheSameLabelIsNotTheDisk)
{
    testing::TempDir dir;
    auto stick_a = fat_stick(dir.path(), "a.img", "1234ABCD");
    auto stick_b = fat_stick(dir.path(), "b.img", "5678CDEF");
    fs::path game = dir.path() / "media" / "STICK" / "Games" / "moss";
    fs::create_directories(game);
    auto with_a = table_showing(game, stick_a.string(), "fuseblk");
    auto disk = disk_holding(game, with_a);
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->volume, "1234-ABCD");
    EXPECT_TRUE(disk_is_connected(*disk, with_a));
    auto with_b = table_showing(game, stick_b.string(), "fuseblk");
    EXPECT_FALSE(disk_is_connected(*disk, with_b));
    GameDisks moss{game.string(), "Moss", *disk, {}};
    EXPECT_EQ(part_not_connected(moss, with_b), game);
    // The same stick under another device name is the same disk.
    fs::copy_file(stick_a, dir.path() / "a-again.img");
    EXPECT_TRUE(disk_is_connected(*disk, table_showing(game, (dir.path() / "a-again.img").string(), "fuseblk")));
    DiskIdentity older = *disk;
    older.volume.clear();
    EXPECT_TRUE(disk_is_connected(older, table_showing(game, disk->source, "fuseblk")));

    // Stick A mounted at another folder while B holds its old one: the game is found there.
    auto both = with_b;
    MountEntry elsewhere = *std::ranges::find(with_b, disk->mount_point, &MountEntry::mount_point);
    elsewhere.mount_id = 0;
    elsewhere.mount_point = dir.path() / "media" / "STICK1";
    elsewhere.source = stick_a.string();
    both.push_back(elsewhere);
    fs::path within = game.lexically_relative(disk->mount_point);
    EXPECT_EQ(game_folder_on_its_disk_elsewhere(moss, both), elsewhere.mount_point / within);
    EXPECT_FALSE(game_folder_on_its_disk_elsewhere(moss, with_b));
    EXPECT_FALSE(game_folder_on_its_disk_elsewhere(GameDisks{game.string(), "Moss", older, {}}, both));
    // A stick of A's serial (a clone) elsewhere while A itself is still where it was: the game's
    // disk is connected, and a folder missing there is not looked for on the clone.
    auto clone = with_a;
    MountEntry cloned = elsewhere;
    cloned.source = (dir.path() / "a-again.img").string();
    clone.push_back(cloned);
    EXPECT_FALSE(game_folder_on_its_disk_elsewhere(moss, clone));
}

TEST(GameLinks, FoundWhereTheyAreAndToldAwayWhenTheyLeadNowhere)
{
    testing::TempDir dir;
    fs::path game = dir.path() / "games" / "moss";
    fs::create_directories(game / "bin" / "deep");
    fs::create_directories(dir.path() / "stick");
    testing::write_file(game / "bin" / "deep" / "game", "x");
    fs::create_symlink("game", game / "bin" / "deep" / "start");
    fs::create_symlink(dir.path() / "stick" / "moss-data", game / "data");
    fs::create_symlink("../../elsewhere/saves", game / "bin" / "saves");
    fs::create_symlink("deep/gone", game / "bin" / "own");
    std::vector<std::string> links;
    walk_links(game, [&](const std::string& path) { links.push_back(path); });
    std::ranges::sort(links);
    EXPECT_EQ(links, (std::vector<std::string>{"bin/deep/start", "bin/own", "bin/saves", "data"}));

    auto table = read_mount_table();
    // Links that lead out of the folder to nowhere (a stick unplugged, or files removed) are the
    // game's parts away; one inside the folder is the build's own.
    auto recorded = disks_of_game(game.string(), "Moss", {}, table);
    ASSERT_TRUE(recorded.has_value());
    std::vector<std::string> away;
    for (const auto& link : recorded->links) away.push_back(link.path);
    std::ranges::sort(away);
    EXPECT_EQ(away, (std::vector<std::string>{"bin/saves", "data"}));
    auto part = part_not_connected(*recorded, table);
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(*part == dir.path() / "stick" / "moss-data" || *part == dir.path() / "games" / "elsewhere" / "saves")
        << *part;
    auto again = parse_disk_records(disk_records_to_json(DiskRecords{{{"moss", *recorded}}, {}}));
    ASSERT_EQ(again.games.count("moss"), 1u);
    EXPECT_EQ(again.games["moss"].links.size(), 2u);

    // Back in place, nothing is away.
    fs::create_directories(dir.path() / "stick" / "moss-data");
    fs::create_directories(dir.path() / "games" / "elsewhere" / "saves");
    EXPECT_FALSE(part_not_connected(*recorded, table));

    // The whole game folder a link of the user's onto a stick since unplugged: named where it leads.
    fs::path linked = dir.path() / "games" / "kite";
    fs::create_symlink(dir.path() / "stick" / "kite", linked);
    EXPECT_EQ(part_not_connected(GameDisks{linked.string(), "Kite", {}, {}}, table), dir.path() / "stick" / "kite");
    fs::create_directories(dir.path() / "stick" / "kite");
    EXPECT_FALSE(part_not_connected(GameDisks{linked.string(), "Kite", {}, {}}, table));
}

TEST(DiskRecordsFile, OlderRecordsWithoutVolumesStillRead)
{
    auto records = parse_disk_records(nlohmann::json::parse(R"({"games": {"moss": {"dir": "/m/S/moss", "title": "Moss",
        "disk": {"mount_point": "/m/S", "fs_type": "fuseblk", "source": "/dev/sdb1", "root": "/", "device": "8:17"},
        "links": [{"path": "data", "target": "/m/T/d", "disk": {"mount_point": "/m/T", "fs_type": "ext4",
        "source": "/dev/sdc1", "root": "/", "device": "8:33"}}]}}, "install_folders": {}})"));
    ASSERT_EQ(records.games.count("moss"), 1u);
    EXPECT_EQ(records.games["moss"].disk.volume, "");
    EXPECT_EQ(records.games["moss"].disk.source, "/dev/sdb1");
    ASSERT_EQ(records.games["moss"].links.size(), 1u);
    EXPECT_EQ(records.games["moss"].links[0].disk.mount_point, "/m/T");
}

}  // namespace
}  // namespace tolvane

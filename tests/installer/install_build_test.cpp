/*
 * Tests install_build end to end on real files: archives packed by the system zip and tar tools,
 * single-file builds, updates over an existing game (including one reached through a symlink) and
 * the failures it must report. Round-trip results are compared with build_manifest of the source
 * tree, which serves as the reference for paths, sizes and digests. Other tests cover build_kind
 * and free_space_margin. Further tests cover the sweep of work folders that were marked through
 * WorkFolder::claim and note_work_file, which install_build and remove_installation_leftovers both
 * run. Every test works in its own TempDir.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "installer/install_build.h"
#include "installer/installer_test_files.h"
#include "installer/manifest.h"
#include "installer/work_folder.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mode_of;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// A small game tree: folders, an executable, an empty file, a file larger than one read.
void make_game_tree(const fs::path& source)
{
    // The files use different modes (0755, 0750, 0644, 0600), so the mode rule of each format is
    // checked on several cases.
    write_file(source / "bin/game", "#!/bin/sh\necho playing\n", 0755);
    write_file(source / "bin/helper.sh", "#!/bin/sh\n", 0750);
    write_file(source / "README.txt", "Read me.\n", 0644);
    write_file(source / "data/empty.dat", "", 0644);
    write_file(source / "data/levels/level-1.txt", "level one\n", 0600);
    std::string big;
    // Appends index × 7919 and a comma until the text reaches 3 MiB, giving varied bytes instead
    // of one repeated value.
    for (int index = 0; big.size() < 3 * 1024 * 1024; ++index) big += std::to_string(index * 7919) + ",";
    write_file(source / "data/big.bin", big, 0644);
    // An empty folder holds no file, so its presence is checked on its own at the end of the round
    // trip.
    fs::create_directories(source / "saves");
}

struct PackedGame {
    // kind chooses the packing tool and is the kind the record must report; filename is the only
    // hint of the kind in the build JSON.
    std::string kind;
    std::string filename;
};

class InstallRoundTrip : public ::testing::TestWithParam<PackedGame> {};

TEST_P(InstallRoundTrip, FilesDigestsModesAndRecord)
{
    TempDir work;
    fs::path source = work / "source";
    make_game_tree(source);
    fs::path part = work / "root/.downloads/neon-12.part";
    fs::create_directories(part.parent_path());
    if (GetParam().kind == "zip") {
        // -X leaves out extra file attributes, so only the mode bits that the zip format itself
        // stores reach the installer.
        ASSERT_EQ(run_program({"zip", "-q", "-r", "-X", part.string(), "."}, source), 0);
    } else {
        ASSERT_EQ(run_program({"tar", "czf", part.string(), "."}, source), 0);
    }

    // There is no "kind" key, so the kind comes from filename, upper case in the tar case. The
    // "size" of 1 differs from the real total, and record->size is checked below against the sum
    // of the file sizes.
    json build = {{"id", 12},           {"filename", GetParam().filename}, {"platform", "linux"},
                  {"arch", "x64"},      {"size", 1},                       {"url", "ignored"}};
    auto record = install_build(work / "root", "neon", "Neon", "1.0.0", build, part);
    ASSERT_TRUE(record) << record.error().code << ": " << record.error().message;

    fs::path game = work / "root/neon";
    auto expected = build_manifest(source);
    ASSERT_TRUE(expected);
    auto written = read_manifest(game);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *expected);
    std::uint64_t size = 0;
    for (const auto& entry : expected->files) {
        size += entry.s;
        // Execute bits kept, other bits as the format allows.
        unsigned source_mode = mode_of(source / entry.p);
        // Worked example: helper.sh at 0750 stays 0750 from tar but becomes 0644 | 0110 = 0754
        // from zip, and level-1.txt at 0600 stays 0600 from tar and becomes 0644 from zip.
        unsigned wanted = GetParam().kind == "zip" ? (0644 | (source_mode & 0111)) : (source_mode & 0755);
        EXPECT_EQ(mode_of(game / entry.p), wanted) << entry.p;
    }
    EXPECT_TRUE(fs::is_directory(game / "saves"));

    EXPECT_EQ(record->slug, "neon");
    EXPECT_EQ(record->title, "Neon");
    EXPECT_EQ(record->version, "1.0.0");
    EXPECT_EQ(record->build_id, 12);
    EXPECT_EQ(record->platform, "linux");
    EXPECT_EQ(record->arch, "x64");
    EXPECT_EQ(record->kind, GetParam().kind);
    EXPECT_EQ(record->exec, "bin/game");
    EXPECT_EQ(record->size, size);
    EXPECT_EQ(record->dir, game.string());
    // installed_at must be exactly 20 characters long.
    EXPECT_EQ(record->installed_at.size(), 20u);
    // The record file on disk must hold exactly the pretty JSON form of the returned record.
    EXPECT_EQ(read_file(game / ".tolvane.json"), install_record_pretty_json(*record));

    EXPECT_FALSE(fs::exists(work / "root/.staging"));
    EXPECT_TRUE(fs::exists(part));  // the caller deletes the download
}

// The name generator names the two instances Zip and TarGz.
INSTANTIATE_TEST_SUITE_P(Tools, InstallRoundTrip,
                         ::testing::Values(PackedGame{"zip", "neon.zip"}, PackedGame{"tar.gz", "Neon.TGZ"}),
                         [](const auto& info) { return info.param.kind == "zip" ? "Zip" : "TarGz"; });

// Two builds of one game: v1 (tar.gz) with data/old.pak, v2 (zip) with data2/new.pak instead.
bool pack_two_builds(const fs::path& work)
{
    fs::path v1 = work / "v1";
    write_file(v1 / "game.sh", "#!/bin/sh\n", 0755);
    write_file(v1 / "data/old.pak", "old");
    fs::path v2 = work / "v2";
    write_file(v2 / "game.sh", "#!/bin/sh\necho two\n", 0755);
    write_file(v2 / "data2/new.pak", "new");
    // Both downloads sit in work, outside any root, and the result is false if either tool fails.
    return run_program({"tar", "czf", (work / "v1.part").string(), "."}, v1) == 0 &&
           run_program({"zip", "-q", "-r", (work / "v2.part").string(), "."}, v2) == 0;
}

TEST(InstallBuild, UpdateInPlaceKeepsSavesAndRewritesBothFiles)
{
    TempDir work;
    ASSERT_TRUE(pack_two_builds(work.path()));

    // The first install unpacks v1 from tar; save.dat is then written into the game folder, where
    // neither build lists it.
    auto first = install_build(work / "root", "neon", "Neon", "1", json{{"id", 1}, {"kind", "tar.gz"}}, work / "v1.part");
    ASSERT_TRUE(first) << first.error().message;
    write_file(work / "root/neon/save.dat", "progress");
    auto second = install_build(work / "root", "neon", "Neon", "2", json{{"id", 2}, {"kind", "zip"}}, work / "v2.part");
    ASSERT_TRUE(second) << second.error().message;

    fs::path game = work / "root/neon";
    // save.dat survives the update, while data/ with v1's old.pak is gone, folder included.
    EXPECT_EQ(read_file(game / "save.dat"), "progress");
    EXPECT_FALSE(fs::exists(game / "data"));
    EXPECT_EQ(read_file(game / "data2/new.pak"), "new");
    EXPECT_EQ(second->exec, "game.sh");
    // .value() throws if the record can't be read, which fails the test.
    EXPECT_EQ(read_install_record(game).value().version, "2");
    auto manifest = read_manifest(game);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 2u);
    // Only v2's two files are listed, with data2/new.pak sorted before game.sh.
    EXPECT_EQ(manifest->files[0].p, "data2/new.pak");
}

// A game moved to another folder, or another disk, and linked back: update and repair go where
// the link points, the link stays, and the game's save stays visible through it.
TEST(InstallBuild, LinkedGameFolderIsUpdatedWhereItPoints)
{
    // The second target lives under /dev/shm, usually a tmpfs and so a different file system from
    // the temporary folder; mkdtemp replaces the six X's with a unique suffix.
    char other_disk[] = "/dev/shm/tolvane-linked-XXXXXX";
    ASSERT_NE(::mkdtemp(other_disk), nullptr);
    TempDir work;
    ASSERT_TRUE(pack_two_builds(work.path()));
    for (const fs::path& moved_to : {work / "moved/neon", fs::path(other_disk) / "neon"}) {
        SCOPED_TRACE(moved_to);
        // Each pass starts from a fresh root and a fresh v1 install.
        fs::remove_all(work / "root");
        ASSERT_TRUE(install_build(work / "root", "neon", "Neon", "1", json{{"id", 1}, {"kind", "tar.gz"}}, work / "v1.part"));
        write_file(work / "root/neon/save.dat", "progress");
        fs::create_directories(moved_to.parent_path());
        // cp -a keeps modes and links, so the moved copy matches the installed one.
        ASSERT_EQ(run_program({"cp", "-a", (work / "root/neon").string(), moved_to.string()}), 0);
        fs::remove_all(work / "root/neon");
        // The game folder is now a link to the moved copy, the layout that the updates must keep.
        fs::create_symlink(moved_to, work / "root/neon");

        // The update, then the repair (the same build again).
        for (int round = 0; round < 2; ++round) {
            // Round 0 updates v1 to v2; round 1 installs v2 over itself as a repair.
            auto update = install_build(work / "root", "neon", "Neon", "2", json{{"id", 2}, {"kind", "zip"}}, work / "v2.part");
            ASSERT_TRUE(update) << update.error().message;
            // The update must not replace the link with a real folder.
            EXPECT_TRUE(fs::is_symlink(work / "root/neon"));
            EXPECT_EQ(read_file(moved_to / "save.dat"), "progress");
            EXPECT_FALSE(fs::exists(moved_to / "data"));
            EXPECT_EQ(read_file(moved_to / "data2/new.pak"), "new");
            EXPECT_EQ(mode_of(moved_to / "game.sh"), 0755u);
            EXPECT_EQ(read_install_record(moved_to).value().version, "2");
            EXPECT_EQ(read_manifest(moved_to).value().files.size(), 2u);
            // After each round the sweep must leave neither a staging nor a trash folder in the
            // root, even when the game sits on another file system.
            remove_installation_leftovers(work / "root");
            EXPECT_FALSE(fs::exists(work / "root/.staging"));
            EXPECT_FALSE(fs::exists(work / "root/.trash"));
        }
        // Both places are cleared before the next target is tried.
        fs::remove_all(work / "root");
        fs::remove_all(moved_to);
    }
    fs::remove_all(other_disk);
}

// The installer's own temporaries never take a name a build may hold.
TEST(InstallBuild, BuildFilesNamedLikeTemporariesAreKept)
{
    TempDir work;
    fs::path source = work / "source";
    write_file(source / "run.sh", "#!/bin/sh\n", 0755);
    write_file(source / ".tolvane.tmp~", "the build's own");
    write_file(source / ".tolvane-files.tmp~", "also the build's");
    // ".tolvane.json" is also the name of the installer's record, so the build's own copy is
    // overwritten by the record and left out of the file list, while the two tmp~ files are kept
    // and listed.
    write_file(source / ".tolvane.json", "the build's record");
    ASSERT_EQ(run_program({"tar", "czf", (work / "game.part").string(), "."}, source), 0);
    for (int round = 0; round < 2; ++round) {  // a first install, then a reinstall in place
        auto record = install_build(work / "root", "neon", "Neon", "1", json{{"id", 1}, {"kind", "tar.gz"}}, work / "game.part");
        ASSERT_TRUE(record) << record.error().message;
        fs::path game = work / "root/neon";
        EXPECT_EQ(read_file(game / ".tolvane.tmp~"), "the build's own");
        EXPECT_EQ(read_file(game / ".tolvane-files.tmp~"), "also the build's");
        EXPECT_EQ(read_file(game / ".tolvane.json"), install_record_pretty_json(*record));
        auto manifest = read_manifest(game);
        ASSERT_TRUE(manifest);
        std::vector<std::string> paths;
        for (const auto& entry : manifest->files) {
            paths.push_back(entry.p);
            // value_or("") turns an unreadable file into a mismatch instead of an exception.
            EXPECT_EQ(file_sha256_hex(game / entry.p).value_or(""), entry.h) << entry.p;
        }
        // In byte order '-' comes before '.', so ".tolvane-files.tmp~" sorts first; the record
        // file is not listed.
        EXPECT_EQ(paths, (std::vector<std::string>{".tolvane-files.tmp~", ".tolvane.tmp~", "run.sh"}));
        EXPECT_EQ(mode_of(game / ".tolvane.json"), 0644u);
        remove_installation_leftovers(work / "root");
        EXPECT_FALSE(fs::exists(work / "root/.staging"));
    }
}

TEST(InstallBuild, BundledTarSampleFindsItsLinuxExecutable)
{
    TempDir work;
    fs::path part = work / "zuraw.part";
    // The fixture's executable sits one folder deep, as zuraw/zuraw.
    fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "fixtures/builds/zuraw-2.6.1.tar.gz", part);
    auto record = install_build(work / "root", "zuraw", "Zuraw", "2.6.1", json{{"id", 1400}, {"kind", "tar.gz"}}, part);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->exec, "zuraw/zuraw");
}

TEST(InstallBuild, KindFromBuild)
{
    // A non-empty string "kind" wins and is lowered ("ZIP" gives zip) but otherwise kept as given
    // ("tgz" stays tgz). An empty or non-string kind falls back to the filename's extension,
    // ignoring case ("Game.TGZ" gives tar.gz). With neither, or with an unknown extension such as
    // ".z" or ".bin", the kind is exe, and so it is for an array.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"filename", "Game.TGZ"}}, "tar.gz"},
        {{{"kind", "tgz"}}, "tgz"},
        {{{"kind", ""}, {"filename", "game.zip"}}, "zip"},
        {{{"kind", "ZIP"}}, "zip"},
        {{{"filename", "a.z"}}, "exe"},
        {{{"filename", "x.tar.gz"}}, "tar.gz"},
        {{{"filename", "x.DMG"}}, "dmg"},
        {{{"filename", "x.AppImage"}}, "appimage"},
        {{{"filename", "x.bin"}}, "exe"},
        {{{"kind", 5}, {"filename", "x.zip"}}, "zip"},
        {json::array(), "exe"},
        {json::object(), "exe"},
    };
    for (const auto& [build, kind] : cases) EXPECT_EQ(build_kind(build), kind) << build.dump();
}

struct SingleFileCase {
    // The build JSON passed to install_build.
    json build;
    // The name the download must take inside the game folder.
    std::string placed;
    // The exec the record must report.
    std::string exec;
    // The build_id the record must report.
    std::int64_t build_id;
};

TEST(InstallBuild, SingleFileBuilds)
{
    // The Windows path "C:\builds\Game.exe" is placed as Game.exe. An id that is fractional (3.5)
    // or above the int64 range gives 0, while -3 and the int64 maximum are kept. A filename
    // starting with a dot or ending in a slash is replaced by alpha.bin. A blank exec falls back
    // to the placed file, and " bin/x " is trimmed to bin/x.
    const std::vector<SingleFileCase> cases = {
        {{{"kind", "exe"}, {"filename", "C:\\builds\\Game.exe"}, {"id", -3}}, "Game.exe", "Game.exe", -3},
        {{{"kind", "exe"}, {"id", 3.5}}, "alpha.bin", "alpha.bin", 0},
        {{{"filename", ".hidden"}, {"id", 9223372036854775807ll}}, "alpha.bin", "alpha.bin", 9223372036854775807ll},
        {{{"filename", "dir/"}, {"id", 18446744073709551615ull}}, "alpha.bin", "alpha.bin", 0},
        {{{"filename", "run.AppImage"}, {"exec", "   "}}, "run.AppImage", "run.AppImage", 0},
        {{{"filename", "run"}, {"exec", " bin/x "}}, "run", "bin/x", 0},
    };
    for (const auto& test : cases) {
        TempDir work;
        fs::path part = work / "root/.downloads/alpha-1.part";
        // Nine bytes, one escaped byte and eight characters, which is the size checked below.
        write_file(part, "\x7f" "ELF game", 0644);
        auto record = install_build(work / "root", "alpha", "Alpha", "2", test.build, part);
        ASSERT_TRUE(record) << test.build.dump() << record.error().message;
        EXPECT_EQ(read_file(work / "root/alpha" / test.placed), "\x7f" "ELF game") << test.build.dump();
        // Though written as 0644, the placed file is made 0755 so it can run.
        EXPECT_EQ(mode_of(work / "root/alpha" / test.placed), 0755u);
        EXPECT_EQ(record->exec, test.exec) << test.build.dump();
        EXPECT_EQ(record->build_id, test.build_id) << test.build.dump();
        EXPECT_EQ(record->size, 9u);
        EXPECT_FALSE(fs::exists(part));  // moved, not copied
        auto manifest = read_manifest(work / "root/alpha");
        ASSERT_TRUE(manifest);
        ASSERT_EQ(manifest->files.size(), 1u);
        EXPECT_EQ(manifest->files[0].p, test.placed);
    }
}

// A small stick keeps a few percent free, so a game that fits it installs; a large disk keeps
// no more than the cap.
TEST(InstallBuild, FreeSpaceMarginScalesWithTheDiskUpToItsCap)
{
    // The margin is a twentieth of the disk, up to CAP. 64 MiB gives 67,108,864 / 20 = 3,355,443
    // bytes by integer division, and 1,024 MiB gives 53,687,091. At 5,120 MiB a twentieth is
    // exactly the 256 MiB cap, which then holds for larger disks; a zero-size disk gets no margin.
    // The last check adds 1,000,000 + 3,355,443 = 4,355,443 bytes, well under 52,000,000.
    constexpr std::uint64_t MIB = 1024 * 1024, CAP = 256 * MIB;
    struct Case {
        std::uint64_t disk;
        std::uint64_t margin;
    };
    for (const Case& test : {Case{0, 0}, Case{64 * MIB, 64 * MIB / 20}, Case{1024 * MIB, 1024 * MIB / 20},
                             Case{5120 * MIB, CAP}, Case{4ull << 40, CAP}}) {
        EXPECT_EQ(free_space_margin(test.disk, CAP), test.margin) << test.disk;
        // No margin may exceed a tenth of the disk: for 64 MiB, 3,355,443 stays below 6,710,887.
        EXPECT_LT(free_space_margin(test.disk, CAP), test.disk / 10 + 1) << test.disk;
    }
    // The 1 MB game on a 64 MiB stick with 52 MB free fits with room to spare.
    EXPECT_LT(1'000'000 + free_space_margin(64 * MIB, CAP), 52'000'000u);
}

TEST(InstallBuild, ErrorsLeaveNothingBehind)
{
    TempDir work;
    fs::path part = work / "game.part";
    // The same non-archive download serves every case, so each failed install must leave it in
    // place for the next one.
    write_file(part, "not an archive");
    struct Case {
        json build;
        std::string code;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {{{"kind", "dmg"}}, "unsupported", "Disk images can only be installed on macOS"},
        {{{"kind", "zip"}}, "bad_archive", "Couldn't extract the game: "},
        {{{"kind", "tar.gz"}}, "bad_archive", "Couldn't extract the game: "},
    };
    for (const auto& test : cases) {
        auto record = install_build(work / "root", "alpha", "Alpha", "2", test.build, part);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().code, test.code);
        EXPECT_TRUE(record.error().message.starts_with(test.message_start)) << record.error().message;
        // None of these failures carries a nonzero status.
        EXPECT_EQ(record.error().status, 0);
        EXPECT_FALSE(fs::exists(work / "root/.staging"));
        EXPECT_FALSE(fs::exists(work / "root/alpha"));
    }
    // A download that does not exist is a disk failure, "io", not a bad archive.
    auto missing = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "zip"}}, work / "missing.part");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "io");
}

// A work folder of a run that ended: marked, made and let go, as a kill leaves it.
void leave_work_folder(const fs::path& folder, const std::string& file)
{
    // The claim makes the folder and its mark; a failed claim stops this helper only.
    DiskFeatures features;
    auto claimed = WorkFolder::claim(features, folder, UnmarkedEntry::Refuse);
    ASSERT_TRUE(claimed) << claimed.error().message;
    write_file(folder / file, "left");
}

// Only folders the launcher marked go, with the files their marks note, and only once no
// process holds them; names alone count for nothing.
TEST(InstallBuild, SweepsOnlyWorkFoldersItMarkedThatNoOneHolds)
{
    TempDir work;
    // Unmarked user folders inside .trash and .staging, named like work folders; names alone must
    // not get them removed.
    write_file(work / "root/.trash/photos-2023/img.jpg", "the user's");
    write_file(work / "root/.staging/notes-1/todo.txt", "the user's");
    // A file with a mark's name but not a mark's content, so other-4 counts as unmarked and stays.
    write_file(work / "root/.staging/other-4.tolvane-work", "not a mark");
    write_file(work / "root/.staging/other-4/keep.txt", "the user's");
    leave_work_folder(work / "root/.staging/dead-4", "half.bin");
    leave_work_folder(work / "root/.trash/dead-999999999", "old.bin");
    write_file(work / "outside/.tolvane-copy-abc", "half a copy");
    DiskFeatures noting;
    // keep.txt is noted in dead-4's mark yet survives below, so a note alone does not get a file
    // deleted.
    ASSERT_TRUE(note_work_file(noting, work / "root/.staging/dead-4", work / "outside/keep.txt"));
    ASSERT_TRUE(note_work_file(noting, work / "root/.staging/dead-4", work / "outside/.tolvane-copy-abc"));
    write_file(work / "outside/keep.txt", "the user's");
    // Where the disk refused to add to a mark, each note is a file of its own beside it.
    write_file(work / "outside/.tolvane-copy-def", "half a copy");
    // A separate note file beside the mark, in the format written here; the copy it lists must go
    // as well.
    write_file(work / "root/.staging/dead-4.tolvane-work-n0te01",
               "tolvane work folder\nfile " + (work / "outside/.tolvane-copy-def").string() + "\n");
    // Another process at work: its mark is held.
    DiskFeatures features;
    // Held until released below, so the sweep must skip busy-5 while this claim lives.
    auto held = WorkFolder::claim(features, work / "root/.staging/busy-5", UnmarkedEntry::Refuse);
    ASSERT_TRUE(held);
    write_file(work / "root/.staging/busy-5/unpacking.bin", "busy");
    write_file(work / "part", "game");

    // A plain single-file install runs the sweep. Afterwards every released marked folder is gone,
    // in .staging and .trash alike, together with its mark, its note file and the copies they
    // list. All unmarked user data remains.
    auto record = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "exe"}}, work / "part");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(read_file(work / "root/alpha/alpha.bin"), "game");
    EXPECT_FALSE(fs::exists(work / "root/.staging/dead-4"));
    EXPECT_FALSE(fs::exists(work / "root/.staging/dead-4.tolvane-work"));
    EXPECT_FALSE(fs::exists(work / "outside/.tolvane-copy-abc"));
    EXPECT_FALSE(fs::exists(work / "outside/.tolvane-copy-def"));
    EXPECT_FALSE(fs::exists(work / "root/.staging/dead-4.tolvane-work-n0te01"));
    EXPECT_FALSE(fs::exists(work / "root/.trash/dead-999999999"));
    EXPECT_EQ(read_file(work / "outside/keep.txt"), "the user's");
    EXPECT_EQ(read_file(work / "root/.trash/photos-2023/img.jpg"), "the user's");
    EXPECT_EQ(read_file(work / "root/.staging/notes-1/todo.txt"), "the user's");
    EXPECT_EQ(read_file(work / "root/.staging/other-4/keep.txt"), "the user's");
    EXPECT_EQ(read_file(work / "root/.staging/busy-5/unpacking.bin"), "busy");

    held->release();
    // Once released, busy-5 goes on the next sweep, while the unmarked notes-1 still stays.
    remove_installation_leftovers(work / "root");
    EXPECT_FALSE(fs::exists(work / "root/.staging/busy-5"));
    EXPECT_EQ(read_file(work / "root/.staging/notes-1/todo.txt"), "the user's");
}

// The staging folder of the very build is cleared when that build is installed again, marked or
// not; a ".staging" that is a link is refused and kept, and so is what it leads to.
TEST(InstallBuild, ClearsOnlyItsOwnStagingPlace)
{
    TempDir work;
    write_file(work / "part", "game");
    // Unmarked leftovers in alpha-0, the staging place this build uses, are cleared anyway, and
    // the whole .staging folder goes with them.
    write_file(work / "root/.staging/alpha-0/half.bin", "left");
    auto record = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "exe"}}, work / "part");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_FALSE(fs::exists(work / "root/.staging"));
    // The exe install moved the download away, so it is written again.
    write_file(work / "part", "game");

    fs::remove_all(work / "root/.staging");
    write_file(work / "elsewhere/alpha-0/keep.txt", "keep");
    // .staging is now a link to another folder: the install must fail and keep the link, what it
    // leads to and the download.
    fs::create_symlink(work / "elsewhere", work / "root/.staging");
    record = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "exe"}}, work / "part");
    ASSERT_FALSE(record);
    EXPECT_TRUE(fs::is_symlink(work / "root/.staging"));
    EXPECT_EQ(read_file(work / "elsewhere/alpha-0/keep.txt"), "keep");
    EXPECT_EQ(read_file(work / "part"), "game");

    // What a killed run of this build left is its own, and goes.
    fs::remove(work / "root/.staging");
    fs::remove_all(work / "root/alpha");
    // A marked alpha-0 left by a run of this same build is cleared too.
    leave_work_folder(work / "root/.staging/alpha-0", "half.bin");
    record = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "exe"}}, work / "part");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_FALSE(fs::exists(work / "root/.staging"));
}

// A single file that could not be renamed into place for any cause but another file system is
// an error with its cause: it is never copied instead. An immutable download can't be renamed.
TEST(InstallBuild, ASingleFileThatCannotBeRenamedFailsWithItsCause)
{
    TempDir work;
    write_file(work / "part", "game");
    // Setting FS_IMMUTABLE_FL needs the CAP_LINUX_IMMUTABLE capability and a file system that
    // supports the flag, and the test asserts both; an immutable file can't be renamed, which
    // gives EPERM.
    int part = ::open((work / "part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(part, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(part, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
    int immutable = flags | FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(part, FS_IOC_SETFLAGS, &immutable), 0) << std::strerror(errno);

    auto record = install_build(work / "root", "alpha", "Alpha", "2", json{{"kind", "exe"}}, work / "part");
    // The old flags are restored before any assertion can end the test, so the temporary folder
    // can still be deleted afterwards.
    EXPECT_EQ(::ioctl(part, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    ::close(part);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code, "io");
    // The message must carry the system's text for EPERM.
    EXPECT_NE(record.error().message.find(std::strerror(EPERM)), std::string::npos) << record.error().message;
    EXPECT_FALSE(fs::exists(work / "root/alpha"));
    // Nothing may have been copied into staging in place of the failed rename.
    EXPECT_FALSE(fs::exists(work / "root/.staging/alpha-0/alpha.bin"));
    EXPECT_EQ(read_file(work / "part"), "game");
}

}  // namespace
}  // namespace tolvane

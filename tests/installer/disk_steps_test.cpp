#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <tuple>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/choose_exec.h"
#include "installer/disk/disk_steps.h"
#include "installer/installer_test_files.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

struct Folder {
    explicit Folder(const fs::path& path) : descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() { ::close(descriptor); }
    int descriptor;
};

using Rename = std::function<bool(int, const char*, int, const char*)>;

// Both roads, the flagged rename and the one disks without flags take, give a name only where
// none is: a file, a link (even a dangling one) or a folder at the name stays, and so does the
// file that was to take it.
TEST(DiskSteps, RenameNeverReplacesAnEntryByEitherRoad)
{
    DiskFeatures features;
    Rename flagged = [&](int from_folder, const char* from, int to_folder, const char* to) {
        return rename_without_replacing(features, from_folder, from, to_folder, to);
    };
    // A disk known to lack the flags takes the lock's road without asking.
    DiskFeatures learnt;
    Rename remembered = [&](int from_folder, const char* from, int to_folder, const char* to) {
        learnt.learn_lack(to_folder, DiskFeatures::Feature::RenameFlags);
        return rename_without_replacing(learnt, from_folder, from, to_folder, to);
    };
    for (auto [road, rename] : {std::pair<const char*, Rename>{"flags", flagged},
                                std::pair<const char*, Rename>{"lock", rename_under_folder_lock},
                                std::pair<const char*, Rename>{"learnt", remembered}}) {
        testing::TempDir dir;
        Folder folder(dir.path());
        std::ofstream(dir / "new") << "new";
        EXPECT_TRUE(rename(folder.descriptor, "new", folder.descriptor, "free")) << road;
        EXPECT_EQ(read_text(dir / "free"), "new") << road;
        EXPECT_FALSE(fs::exists(dir / "new")) << road;

        std::ofstream(dir / "taken-file") << "user's";
        fs::create_symlink("nowhere", dir / "taken-link");
        fs::create_directory(dir / "taken-folder");
        for (const char* taken : {"taken-file", "taken-link", "taken-folder"}) {
            std::ofstream(dir / "new") << "new";
            errno = 0;
            EXPECT_FALSE(rename(folder.descriptor, "new", folder.descriptor, taken)) << road << " " << taken;
            EXPECT_EQ(errno, EEXIST) << road << " " << taken;
            EXPECT_EQ(read_text(dir / "new"), "new") << road;
        }
        EXPECT_EQ(read_text(dir / "taken-file"), "user's");
        EXPECT_TRUE(fs::is_symlink(dir / "taken-link"));
        EXPECT_TRUE(fs::is_directory(dir / "taken-folder"));
    }
}

// Threads racing to give their files one name through the lock: exactly one takes it, and every
// other file stays under its own name.
TEST(DiskSteps, OneNameIsTakenOnceWhenManyRaceForItWithoutFlags)
{
    testing::TempDir dir;
    constexpr int RACERS = 16;
    for (int round = 0; round < 20; ++round) {
        std::string name = "mark-" + std::to_string(round);
        for (int racer = 0; racer < RACERS; ++racer) std::ofstream(dir / ("temp-" + std::to_string(racer))) << racer;
        std::atomic<int> taken = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int racer = 0; racer < RACERS; ++racer) {
            threads.emplace_back([&, racer] {
                Folder folder(dir.path());
                std::string temporary = "temp-" + std::to_string(racer);
                while (!go) std::this_thread::yield();
                if (rename_under_folder_lock(folder.descriptor, temporary.c_str(), folder.descriptor, name.c_str()))
                    ++taken;
                else
                    EXPECT_EQ(errno, EEXIST);
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(taken, 1) << name;
        int left = 0;
        for (int racer = 0; racer < RACERS; ++racer) left += fs::exists(dir / ("temp-" + std::to_string(racer)));
        EXPECT_EQ(left, RACERS - 1) << name;
        for (int racer = 0; racer < RACERS; ++racer) fs::remove(dir / ("temp-" + std::to_string(racer)));
    }
}

// The disk is asked: a case-sensitive disk keeps two names, links can be made, and an ext4 or
// tmpfs folder is named by the mount table's type.
TEST(DiskSteps, AsksTheDiskWhatItHolds)
{
    testing::TempDir dir;
    std::ofstream(dir / "Record.json") << "{}";
    std::ofstream(dir / "1234") << "";
    Folder folder(dir.path());
    DiskFeatures features;
    EXPECT_FALSE(names_ignore_case(features, folder.descriptor, "Record.json"));
    EXPECT_FALSE(names_ignore_case(features, folder.descriptor, "1234"));  // no letter to ask with
    EXPECT_EQ(holds_symbolic_links(features, folder.descriptor, ".probe"), true);
    EXPECT_EQ(folder_renames_keep_content(folder.descriptor, ".rename-probe"), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // probes gone
    std::string name = file_system_name(dir.path());
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "unknown");
    EXPECT_EQ(file_system_name("/dev/shm"), "tmpfs");
}

// Runs a command and gives what it printed, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[256];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << command << ": " << output;
        return std::nullopt;
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A real exFAT disk, made by mkfs.exfat and mounted by exfat-fuse on a loop device, as users'
// sticks are: the disk that folds every letter of its case table. Mounting needs root and the
// tools scripts/setup-deps.sh installs; where it can't be mounted the test fails saying why.
class ExfatDisk {
public:
    ExfatDisk()
    {
        std::string image = (dir_ / "disk.img").string();
        point_ = dir_ / "mounted";
        fs::create_directory(point_);
        if (!command_output("truncate -s 32M " + image) || !command_output("mkfs.exfat " + image)) return;
        auto loop = command_output("losetup --find --show " + image);
        if (!loop) return;
        loop_ = *loop;
        mounted_ = command_output("mount.exfat-fuse " + loop_ + " " + point_.string()).has_value();
        for (int wait = 0; mounted_ && !is_mount_point(); ++wait) {
            // exfat-fuse answers before the kernel shows the mount.
            if (wait == 1000) mounted_ = false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ExfatDisk()
    {
        if (mounted_) (void)command_output("umount " + point_.string());
        if (!loop_.empty()) (void)command_output("losetup -d " + loop_);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return point_; }

private:
    bool is_mount_point() const
    {
        struct stat inside {}, above {};
        return ::stat(point_.c_str(), &inside) == 0 && ::stat(dir_.path().c_str(), &above) == 0 &&
               inside.st_dev != above.st_dev;
    }

    testing::TempDir dir_;
    fs::path point_;
    std::string loop_;
    bool mounted_ = false;
};

// Whether two spellings are one name is the disk's answer: a case-sensitive folder keeps every
// pair apart, an exFAT disk takes the pairs of its case table for one name, non-ASCII letters
// included, and never two different names. Asked with an entry there, or with a probe made and
// removed; each answer is asked once per disk.
TEST(DiskSteps, TwoSpellingsAreOneNameWhereTheDiskSaysSo)
{
    struct Pair {
        const char* first;
        const char* second;
        bool one_on_exfat;
    };
    const Pair pairs[] = {{"a.pak", "A.pak", true},     {"été.pak", "ÉTÉ.pak", true}, {"Σ.pak", "σ.pak", true},
                          {"ж.pak", "Ж.pak", true},     {"Data", "data", true},       {"a.pak", "b.pak", false},
                          {"slot1.sav", "Slot1.sav", true}};
    testing::TempDir sensitive;
    ExfatDisk exfat;
    ASSERT_TRUE(exfat.mounted()) << "no exFAT disk could be mounted here (root and exfat-fuse are needed)";
    for (const auto& [where, folder_path, folding] :
         {std::tuple<const char*, fs::path, bool>{"case-sensitive", sensitive.path(), false},
          std::tuple<const char*, fs::path, bool>{"exFAT", exfat.path(), true}}) {
        DiskFeatures features;
        Folder folder(folder_path);
        for (const auto& pair : pairs) {
            bool wanted = folding && pair.one_on_exfat;
            EXPECT_EQ(one_name_here(features, folder.descriptor, pair.first, pair.second, NameProbe::Make), wanted)
                << where << ": " << pair.first << " " << pair.second;
            // Learnt: asked again (either way round) without a probe.
            EXPECT_EQ(features.one_name_answer(folder.descriptor, pair.second, pair.first), wanted) << where;
            // The groups that pick what to ask hold every pair the disk folds.
            if (pair.one_on_exfat) {
                EXPECT_EQ(spelling_group(pair.first), spelling_group(pair.second)) << pair.first;
            }
        }
        EXPECT_TRUE(fs::is_empty(folder_path)) << where << ": a probe stayed";

        // With an entry there, nothing is made: the other spelling is looked up beside it.
        fs::create_directories(folder_path / "Saves");
        std::ofstream(folder_path / "Saves" / "Slot1.sav") << "progress";
        DiskFeatures fresh;
        EXPECT_EQ(one_path_here(fresh, folder_path, "Saves/Slot1.sav", "saves/slot1.sav", NameProbe::LookOnly), folding)
            << where;
        EXPECT_EQ(one_path_here(fresh, folder_path, "Saves/Slot1.sav", "saves/slot2.sav", NameProbe::LookOnly), false)
            << where;
        // Nothing there to ask with, and nothing to be made: the disk was not asked.
        EXPECT_EQ(one_name_here(fresh, folder.descriptor, "x.pak", "X.pak", NameProbe::LookOnly), std::nullopt) << where;
        Folder saves(folder_path / "Saves");
        EXPECT_EQ(names_ignore_case(fresh, saves.descriptor, "Slot1.sav"), folding) << where;
        EXPECT_EQ(fresh.lacks(saves.descriptor, DiskFeatures::Feature::CaseApart), folding) << where;
        fs::remove_all(folder_path / "Saves");
    }
}

// The characters of a build's names are asked of the disk before they are made there: a
// character outside letters and digits once per disk and place, within a name and at its end,
// plain names never; what the disk refuses is named with the place it refuses it in.
TEST(DiskSteps, CharactersOfNamesAreAskedOfTheDiskOnce)
{
    testing::TempDir sensitive;
    ExfatDisk exfat;
    ASSERT_TRUE(exfat.mounted()) << "no exFAT disk could be mounted here (root and exfat-fuse are needed)";
    for (const auto& [where, folder_path, colon_held] :
         {std::tuple<const char*, fs::path, bool>{"case-sensitive", sensitive.path(), true},
          std::tuple<const char*, fs::path, bool>{"exFAT", exfat.path(), false}}) {
        DiskFeatures features;
        Folder folder(folder_path);
        NameCharacterCheck check(features, folder.descriptor, ".name-probe");
        EXPECT_EQ(check.refused_in("Level1"), std::nullopt) << where;
        EXPECT_EQ(features.holds_character_answer(folder.descriptor, "-L-"), std::nullopt) << where << ": asked a letter";
        EXPECT_EQ(check.refused_in("level.pak"), std::nullopt) << where;
        EXPECT_EQ(features.holds_character_answer(folder.descriptor, "-.-"), true) << where;
        auto colon = check.refused_in("a:b.pak");
        ASSERT_TRUE(colon) << where;
        EXPECT_EQ(colon->has_value(), !colon_held) << where;
        if (*colon) {
            EXPECT_EQ((*colon)->part, RefusedName::Part::Character) << where;
            EXPECT_EQ((*colon)->text, ":") << where;
        }
        EXPECT_EQ(features.holds_character_answer(folder.descriptor, "-:-"), colon_held) << where;
        EXPECT_TRUE(fs::is_empty(folder_path)) << where << ": a probe stayed";

        // A disk known to refuse a dot at a name's end (as NTFS with Windows names does) is not
        // asked again, by a later check too, and a dot within a name still passes.
        features.learn_holds_character(folder.descriptor, "-.", false);
        NameCharacterCheck later(features, folder.descriptor, ".name-probe");
        EXPECT_EQ(later.refused_in("a.b"), std::nullopt) << where;
        auto ending = later.refused_in("level.");
        ASSERT_TRUE(ending && *ending) << where;
        EXPECT_EQ((*ending)->part, RefusedName::Part::LastCharacter) << where;
        EXPECT_EQ((*ending)->text, ".") << where;
    }
}

// On a disk that keeps no modes every file may show executable: the archive's modes choose the
// file to run, so a data file sorting first is never started; without them the disk's count.
TEST(DiskSteps, TheFileToRunIsChosenByTheArchivesModes)
{
    testing::TempDir staging;
    for (const char* path : {"aaa.pak", "bin/game", "bin/tool.so"}) {
        fs::create_directories((staging / path).parent_path());
        testing::write_file(staging / path, "#!/bin/sh\n", 0755);
    }
    ArchiveModes modes;
    modes.executables = {"bin/game", "bin/tool.so"};
    EXPECT_EQ(choose_exec(staging.path(), "zip", "x.bin", "", &modes).value(), "bin/game");
    ArchiveModes none;
    EXPECT_EQ(choose_exec(staging.path(), "zip", "x.bin", "", &none).value(), "");
    EXPECT_EQ(choose_exec(staging.path(), "zip", "x.bin", "").value(), "aaa.pak");
}

}  // namespace
}  // namespace tolvane

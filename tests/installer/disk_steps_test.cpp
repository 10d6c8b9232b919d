#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    EXPECT_FALSE(names_ignore_case(folder.descriptor, "Record.json"));
    EXPECT_FALSE(names_ignore_case(folder.descriptor, "1234"));  // no letter to ask with
    DiskFeatures features;
    EXPECT_EQ(holds_symbolic_links(features, folder.descriptor, ".probe"), true);
    EXPECT_EQ(folder_renames_keep_content(folder.descriptor, ".rename-probe"), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // probes gone
    std::string name = file_system_name(dir.path());
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "unknown");
    EXPECT_EQ(file_system_name("/dev/shm"), "tmpfs");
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

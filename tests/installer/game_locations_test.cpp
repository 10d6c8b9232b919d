#include <fstream>

#include <gtest/gtest.h>

#include "installer/game_locations.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Each case lays out a folder tree and asks about "games/moss": whether what is missing of it
// looks like a disk that is not connected, or like a game folder removed by hand.
struct DiskCase {
    const char* name;
    void (*lay_out)(const fs::path& top);
    bool not_connected;
};

void make(const fs::path& folder)
{
    fs::create_directories(folder);
}

void make_with_a_file(const fs::path& folder)
{
    fs::create_directories(folder);
    std::ofstream(folder / "kept.txt") << "kept";
}

const DiskCase DISK_CASES[] = {
    {"there", [](const fs::path& top) { make(top / "games" / "moss"); }, false},
    {"removed from a folder with other games", [](const fs::path& top) { make_with_a_file(top / "games"); }, false},
    {"removed, leaving its folder empty", [](const fs::path& top) { make(top / "games"); }, false},
    {"install folder gone from a bare mount point", [](const fs::path& top) { make(top); }, true},
    {"install folder gone from a folder with files", [](const fs::path& top) { make_with_a_file(top); }, false},
    {"link into a bare mount point",
     [](const fs::path& top) {
         make(top / "games");
         make(top / "usb");
         fs::create_symlink(top / "usb" / "moss", top / "games" / "moss");
     },
     true},
    {"link whose folder was removed from a disk with files",
     [](const fs::path& top) {
         make(top / "games");
         make_with_a_file(top / "usb");
         fs::create_symlink(top / "usb" / "moss", top / "games" / "moss");
     },
     false},
    {"install folder a link into a bare mount point",
     [](const fs::path& top) {
         make(top / "usb");
         fs::create_symlink("usb/Games", top / "games");
     },
     true},
};

TEST(DiskNotConnected, ToldApartFromAGameRemovedByHand)
{
    for (const auto& disk_case : DISK_CASES) {
        SCOPED_TRACE(disk_case.name);
        testing::TempDir dir;
        fs::path top = dir.path() / "top";
        // Something beside the top folder, so the temporary folder above it is never empty.
        make_with_a_file(dir.path() / "beside");
        disk_case.lay_out(top);
        EXPECT_EQ(lies_on_disk_not_connected(top / "games" / "moss"), disk_case.not_connected);
    }
}

}  // namespace
}  // namespace tolvane

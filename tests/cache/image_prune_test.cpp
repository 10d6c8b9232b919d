/*
 * Checks prune_image_cache against real files in the image folder: each test builds sparse files
 * of chosen sizes and ages, prunes, then lists what remains. Together the cases pin a 512 MiB
 * limit that is kept when reached exactly, deletion oldest first until at most 384 MiB remain,
 * counting of plain files alone, no following of links, and listing order among files with equal
 * times.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cache/image_prune.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

// Fixture owning a temporary root and an app on it; folder() creates the cache's img folder on
// every call, so a test that must see the folder absent never calls it.
class ImagePrune : public ::testing::Test {
protected:
    // A sparse file of that size, written `age_hours` ago.
    void add(const std::string& name, std::uint64_t size, int age_hours)
    {
        auto path = folder() / name;
        std::ofstream(path).close();
        // Resizing the empty file gives a sparse file, so hundreds of MiB cost no real disk space.
        fs::resize_file(path, size);
        // Backdating by whole hours orders the files by age: a larger age_hours is older and is
        // deleted before a smaller one.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    }

    std::vector<std::string> left()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
        // Sorted because directory_iterator yields entries in no set order, while each expectation
        // is written as a sorted list.
        std::ranges::sort(names);
        return names;
    }

    fs::path folder()
    {
        fs::create_directories(test_app.state().cache_dir / "img");
        return test_app.state().cache_dir / "img";
    }

    testing::TempDir dir;
    testing::TestApp test_app{dir.path()};
};

TEST_F(ImagePrune, MissingFolderIsFine)
{
    prune_image_cache(test_app.app);
    EXPECT_FALSE(fs::exists(test_app.state().cache_dir / "img"));
}

TEST_F(ImagePrune, ExactlyTheLimitIsKept)
{
    // 256 + 256 MiB is exactly 512 MiB, which is not over the limit, so nothing is deleted.
    add("a", 256 * MiB, 3);
    add("b", 256 * MiB, 2);
    prune_image_cache(test_app.app);
    EXPECT_EQ(left(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ImagePrune, OneByteOverDeletesOldestFirstDownToTheTarget)
{
    add("newest", 100 * MiB, 1);
    add("oldest", 200 * MiB, 9);
    add("old", 112 * MiB + 1, 5);
    add("middle.tmp~1-2.tmp", 100 * MiB, 3);  // left by a failed store: counted like any file
    // 512 MiB + 1 in all; without "oldest" 312 MiB + 1 remain, at or below the target.
    prune_image_cache(test_app.app);
    EXPECT_EQ(left(), (std::vector<std::string>{"middle.tmp~1-2.tmp", "newest", "old"}));
}

TEST_F(ImagePrune, StopsExactlyAtTheTarget)
{
    add("a", 128 * MiB + 1, 4);
    add("b", 100 * MiB, 3);
    add("c", 284 * MiB, 2);
    // 512 MiB + 1 in all; without "a" exactly 384 MiB remain, so "b" stays.
    prune_image_cache(test_app.app);
    EXPECT_EQ(left(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ImagePrune, FoldersAndLinksAreNeitherCountedNorDeleted)
{
    testing::TempDir outside;
    std::ofstream(outside / "big").close();
    fs::resize_file(outside / "big", 600 * MiB);
    // A link to a 600 MiB file and a folder holding another 600 MiB file: if either were counted,
    // the lone 300 MiB file below would push the total over the limit.
    fs::create_symlink(outside / "big", folder() / "link");
    fs::create_directories(folder() / "sub");
    std::ofstream(folder() / "sub" / "inner").close();
    fs::resize_file(folder() / "sub" / "inner", 600 * MiB);
    add("a", 300 * MiB, 2);
    prune_image_cache(test_app.app);
    EXPECT_EQ(left(), (std::vector<std::string>{"a", "link", "sub"}));
    EXPECT_TRUE(fs::exists(outside / "big"));

    add("b", 300 * MiB, 3);  // now 600 MiB of real files: "b" is older and goes
    prune_image_cache(test_app.app);
    EXPECT_EQ(left(), (std::vector<std::string>{"a", "link", "sub"}));
    EXPECT_TRUE(fs::exists(folder() / "sub" / "inner"));
}

TEST_F(ImagePrune, ALinkedCacheFolderIsNotFollowed)
{
    testing::TempDir elsewhere;
    // 900 MiB outside the cache, reachable only through the img link made below; pruning through
    // that link would delete keep3 first.
    for (int age = 1; age <= 3; ++age) {
        auto path = elsewhere / ("keep" + std::to_string(age));
        std::ofstream(path).close();
        fs::resize_file(path, 300 * MiB);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age));
    }
    fs::create_directories(test_app.state().cache_dir);
    fs::create_symlink(elsewhere.path(), test_app.state().cache_dir / "img");
    prune_image_cache(test_app.app);
    for (int age = 1; age <= 3; ++age) EXPECT_TRUE(fs::exists(elsewhere / ("keep" + std::to_string(age)))) << age;
}

TEST_F(ImagePrune, EqualTimesGoInListingOrder)
{
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Four 150 MiB files with one time make 600 MiB: removing the first listed leaves 450 MiB,
    // still above 384, so the second goes too, leaving 300 MiB.
    for (auto name : {"p", "q", "r", "s"}) {
        std::ofstream(folder() / name).close();
        fs::resize_file(folder() / name, 150 * MiB);
        fs::last_write_time(folder() / name, when);
    }
    std::vector<std::string> listing;
    // Taken before pruning, since the order is the file system's own and cannot be written down in
    // advance.
    for (const auto& entry : fs::directory_iterator(folder())) listing.push_back(entry.path().filename().string());

    prune_image_cache(test_app.app);  // 600 MiB: the first two listed go
    std::vector<std::string> expected{listing[2], listing[3]};
    std::ranges::sort(expected);
    EXPECT_EQ(left(), expected);
}

}  // namespace
}  // namespace tolvane

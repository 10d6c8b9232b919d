#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "installer/disk/durable_copy.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A copy takes the source's bytes and mode; a name already taken stays as it was and the failed
// copy leaves nothing in the folder; a source that is a link is not followed.
TEST(DurableCopy, CopiesWholeOrLeavesNothing)
{
    testing::TempDir dir;
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    std::string bytes(3 * 1024 * 1024 + 17, 'x');
    std::ofstream(dir / "from" / "game.pak", std::ios::binary) << bytes;
    fs::permissions(dir / "from" / "game.pak", fs::perms(0750));
    std::ofstream(dir / "to" / "taken") << "the user's";
    fs::create_symlink(dir / "from" / "game.pak", dir / "from" / "link");
    DiskFeatures features;
    auto never_noted = [](const std::string&) {
        ADD_FAILURE() << "an unnamed file was available";
        return false;
    };

    ASSERT_TRUE(copy_file_durably(features, dir / "from" / "game.pak", dir / "to" / "game.pak", never_noted));
    EXPECT_EQ(read_text(dir / "to" / "game.pak"), bytes);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "to" / "game.pak").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    EXPECT_FALSE(copy_file_durably(features, dir / "from" / "game.pak", dir / "to" / "taken", never_noted));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text(dir / "to" / "taken"), "the user's");
    EXPECT_FALSE(copy_file_durably(features, dir / "from" / "link", dir / "to" / "link", never_noted));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "to")) ++entries;
    EXPECT_EQ(entries, 2u);

    int folder = ::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(write_file_durably(features, folder, "record.json", std::string_view("{}"), 0644, never_noted));
    ::close(folder);
    EXPECT_EQ(read_text(dir / "to" / "record.json"), "{}");
}

// A disk once found without unnamed files is not asked again: its next file goes through a named
// temporary, noted first, and the memory holds for that file system only.
TEST(DurableCopy, ADiskKnownToLackUnnamedFilesGoesStraightToANamedTemporary)
{
    testing::TempDir dir;
    int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    DiskFeatures features;
    features.learn_lack(folder, DiskFeatures::Feature::UnnamedFiles);
    features.learn_lack(folder, DiskFeatures::Feature::UnnamedFiles);
    EXPECT_EQ(features.lacks_learnt(), 1u);
    int elsewhere = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(features.lacks(elsewhere, DiskFeatures::Feature::UnnamedFiles));
    ::close(elsewhere);
    std::vector<std::string> noted;
    auto note = [&](const std::string& temporary) {
        noted.push_back(temporary);
        return true;
    };
    EXPECT_TRUE(write_file_durably(features, folder, "record.json", std::string_view("{}"), 0644, note));
    ::close(folder);
    EXPECT_EQ(noted.size(), 1u);
    EXPECT_EQ(read_text(dir / "record.json"), "{}");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // the temporary took the name
}

}  // namespace
}  // namespace tolvane

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/disk/move_entry.h"
#include "installer/installer_test_files.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct stat status_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A folder on the machine's tmpfs, the other file system of these moves; removed with what it holds.
class ShmFolder {
public:
    ShmFolder()
    {
        std::string pattern = "/dev/shm/tolvane-move-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ShmFolder()
    {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const CrossingCopy NOTED_ANYWHERE{[](const std::string&) { return true; }, CopiedSource::Stays, {}};

// On one file system a move is a rename: the very file takes the name, replacing what had it.
TEST(MoveEntry, OnOneFileSystemRenames)
{
    TempDir work;
    write_file(work / "from/game.pak", "new bytes", 0750);
    write_file(work / "to/game.pak", "old bytes");
    fs::create_symlink("game.pak", work / "from/link");
    ino_t moved = status_of(work / "from/game.pak").st_ino;
    DiskFeatures features;

    ASSERT_TRUE(move_entry(features, work / "from/game.pak", work / "to/game.pak", NOTED_ANYWHERE));
    EXPECT_EQ(status_of(work / "to/game.pak").st_ino, moved);
    EXPECT_EQ(read_file(work / "to/game.pak"), "new bytes");
    EXPECT_FALSE(fs::exists(work / "from/game.pak"));
    ASSERT_TRUE(move_entry(features, work / "from/link", work / "to/link", NOTED_ANYWHERE));
    EXPECT_EQ(fs::read_symlink(work / "to/link"), "game.pak");

    // Any failure but another file system is the move's: nothing is copied.
    EXPECT_FALSE(move_entry(features, work / "from/missing", work / "to/missing", NOTED_ANYWHERE));
    EXPECT_EQ(errno, ENOENT);
    fs::create_directories(work / "to/folder/inside");
    write_file(work / "from/folder", "a file");
    EXPECT_FALSE(move_entry(features, work / "from/folder", work / "to/folder", NOTED_ANYWHERE));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file(work / "from/folder"), "a file");
}

// Onto another file system a move is a copy, whole with its mode, that replaces what had the
// name; the source stays or goes as asked. A copy beside the target takes its name at the end,
// and a link is copied as a link.
TEST(MoveEntry, OntoAnotherFileSystemCopies)
{
    TempDir work;
    ShmFolder other;
    ASSERT_FALSE(other.path().empty()) << "no folder could be made in /dev/shm";
    ASSERT_NE(status_of(work.path()).st_dev, status_of(other.path()).st_dev) << "/dev/shm is on the work disk";
    std::string bytes(2 * 1024 * 1024 + 5, 'g');
    DiskFeatures features;

    struct Case {
        const char* name;
        CrossingCopy copy;
        bool source_stays;
    };
    const Case cases[] = {
        {"stays.pak", NOTED_ANYWHERE, true},
        {"goes.pak", CrossingCopy{[](const std::string&) { return true; }, CopiedSource::Goes, {}}, false},
        {"beside.pak", CrossingCopy{[](const std::string&) { return true; }, CopiedSource::Stays, ".tolvane-copy-beside"},
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        write_file(work / "from" / test.name, bytes, 0750);
        if (test.source_stays) write_file(other.path() / test.name, "old bytes");
        ASSERT_TRUE(move_entry(features, work / "from" / test.name, other.path() / test.name, test.copy));
        EXPECT_EQ(read_file(other.path() / test.name), bytes);
        EXPECT_EQ(status_of(other.path() / test.name).st_mode & 07777, 0750u);
        EXPECT_EQ(fs::exists(work / "from" / test.name), test.source_stays);
    }
    EXPECT_FALSE(fs::exists(other.path() / ".tolvane-copy-beside"));

    fs::create_symlink("stays.pak", work / "from/link");
    ASSERT_TRUE(move_entry(features, work / "from/link", other.path() / "link", NOTED_ANYWHERE));
    EXPECT_EQ(fs::read_symlink(other.path() / "link"), "stays.pak");

    // A file that goes takes no other entry's name: the entry there stays.
    const CrossingCopy goes{[](const std::string&) { return true; }, CopiedSource::Goes, {}};
    write_file(work / "from/taken.pak", "new");
    write_file(other.path() / "taken.pak", "the user's");
    EXPECT_FALSE(move_entry(features, work / "from/taken.pak", other.path() / "taken.pak", goes));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(other.path() / "taken.pak"), "the user's");
    EXPECT_EQ(read_file(work / "from/taken.pak"), "new");

    // A file that goes must be the only name of its bytes: other names would keep the old file.
    write_file(work / "from/shared.pak", "shared");
    fs::create_hard_link(work / "from/shared.pak", work / "from/other-name.pak");
    EXPECT_FALSE(move_entry(features, work / "from/shared.pak", other.path() / "shared.pak", goes));
    EXPECT_EQ(read_file(work / "from/shared.pak"), "shared");
    EXPECT_FALSE(fs::exists(other.path() / "shared.pak"));
}

}  // namespace
}  // namespace tolvane

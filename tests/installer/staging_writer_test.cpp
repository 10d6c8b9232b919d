#include <gtest/gtest.h>

#include "installer/staging_writer.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A disk that keeps less than was written (fusefat cuts a file of 4 GiB or more to its size
// modulo 4 GiB without an error) is told by the length the written file shows at its end.
TEST(StagingWriter, AFileTheDiskKeptShorterFailsNamingItAndTheDisk)
{
    TempDir work;
    DiskFeatures features;
    auto writer = StagingWriter::open(features, work.path(), UnpackRoom{1ull << 30});
    ASSERT_TRUE(writer) << writer.error().text;
    const std::vector<std::string> parts = {"data", "big.pak"};
    ASSERT_TRUE((*writer)->begin_file(parts, 0644, 2'000'000));
    std::string bytes(2'000'000, 'x');
    ASSERT_TRUE((*writer)->write(bytes.data(), bytes.size()));
    fs::resize_file(work.path() / "data/big.pak", 1'000'000);
    auto ended = (*writer)->end_file();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().disk_cannot_hold);
    EXPECT_FALSE(ended.error().archive_at_fault);
    for (const char* words : {"can't hold a file of 2.0 MB", "data/big.pak", "it kept 1.0 MB of it"})
        EXPECT_NE(ended.error().text.find(words), std::string::npos) << ended.error().text;
}

TEST(StagingWriter, AFileKeptWholePasses)
{
    TempDir work;
    DiskFeatures features;
    auto writer = StagingWriter::open(features, work.path(), UnpackRoom{1ull << 30});
    ASSERT_TRUE(writer) << writer.error().text;
    const std::vector<std::string> parts = {"sparse.pak"};
    ASSERT_TRUE((*writer)->begin_file(parts, 0644, 3'000'000));
    ASSERT_TRUE((*writer)->write("head", 4));
    // Ending in a hole: the length comes from the truncate, and still matches.
    ASSERT_TRUE((*writer)->skip_hole(3'000'000 - 4));
    ASSERT_TRUE((*writer)->end_file());
    ASSERT_TRUE((*writer)->finish());
    EXPECT_EQ(fs::file_size(work.path() / "sparse.pak"), 3'000'000u);
}

}  // namespace
}  // namespace tolvane

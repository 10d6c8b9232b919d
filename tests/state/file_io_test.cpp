/*
 * Tests the atomic write path. temporary_path_for names a sibling temporary by swapping the last
 * extension for ".tmp~". write_atomic writes the content there and then moves it over the target.
 * The cases cover parent creation, failure before and after the temporary exists, owner-only
 * permissions and links planted at the temporary name. They also check that concurrent writers
 * with a reader never expose a partly written file.
 */
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "state/file_io.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryPath, ReplacesOnlyTheLastExtension)
{
    // A name with no extension or with a trailing dot gets ".tmp~" appended, and a leading-dot
    // name such as ".hidden" counts as having no extension.
    const std::pair<const char*, const char*> cases[] = {
        {"settings.json", "settings.tmp~"}, {".tolvane.json", ".tolvane.tmp~"},
        {"name.part.json", "name.part.tmp~"}, {"archive.tar.gz", "archive.tar.tmp~"},
        {"name", "name.tmp~"}, {".hidden", ".hidden.tmp~"}, {"name.", "name.tmp~"},
    };
    for (const auto& [target, temporary] : cases)
        EXPECT_EQ(temporary_path_for(fs::path("/d") / target), fs::path("/d") / temporary) << target;
}

TEST(WriteAtomic, CreatesParentsAndLeavesNoTemporary)
{
    testing::TempDir dir;
    auto target = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_atomic(target, "{}").has_value());
    EXPECT_EQ(read_file_bytes(target), "{}");
    // After a successful write the temporary has been moved away, so no settings.tmp~ is left
    // beside the target.
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.tmp~"));
}

TEST(WriteAtomic, FailsBeforeAnyTemporaryWhenParentIsAFile)
{
    testing::TempDir dir;
    std::ofstream(dir / "plain") << "x";
    // The parent "plain" is a regular file, so the folders cannot be created and the write fails
    // with the code "io".
    auto result = write_atomic(dir / "plain" / "settings.json", "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "io");
}

TEST(WriteAtomic, FailedMoveKeepsOldTargetAndCompleteTemporary)
{
    testing::TempDir dir;
    // A folder in the target's place makes the final move fail.
    fs::create_directories(dir / "settings.json" / "inside");
    auto result = write_atomic(dir / "settings.json", "new content");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
    // The temporary holds the full new content even though the move failed, and the directory in
    // the target's place is left as it was.
    EXPECT_EQ(read_file_bytes(dir / "settings.tmp~"), "new content");
}

TEST(WriteAtomic, OwnerOnlyFilesAreCreatedPrivate)
{
    testing::TempDir dir;
    auto target = dir / "auth.json";
    // A leftover temporary with wide permissions must not leak them.
    std::ofstream(dir / "auth.tmp~") << "old";
    ::chmod((dir / "auth.tmp~").c_str(), 0666);
    ASSERT_TRUE(write_atomic(target, "secret", FileAccess::OwnerOnly).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Only the permission bits are compared: 0600 means read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, NeverWritesThroughALinkPlantedAtTheTemporary)
{
    enum class Link { Symbolic, Hard };
    // Runs all four pairs of access mode and link kind, each in a fresh directory.
    for (auto access : {FileAccess::Shared, FileAccess::OwnerOnly}) {
        for (auto link : {Link::Symbolic, Link::Hard}) {
            testing::TempDir dir;
            auto victim = dir / "victim.txt";
            std::ofstream(victim) << "precious";
            if (link == Link::Symbolic) {
                fs::create_symlink(victim, dir / "installs.tmp~");
            } else {
                // A hard link shares the victim's inode, so writing into the existing file would
                // change the victim too.
                fs::create_hard_link(victim, dir / "installs.tmp~");
            }
            ASSERT_TRUE(write_atomic(dir / "installs.json", "{}", access).has_value());
            EXPECT_EQ(read_file_bytes(victim), "precious");
            EXPECT_EQ(read_file_bytes(dir / "installs.json"), "{}");
            // symlink_status is used so that a dangling symlink at the temporary name would still
            // count as existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "installs.tmp~")));
        }
    }
}

TEST(WriteAtomic, ConcurrentWritersOfOneTargetNeverTearIt)
{
    testing::TempDir dir;
    auto target = dir / "installs.json";
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto bytes = read_file_bytes(target);
            // A failed read is not counted, since early reads can run before any write lands; only
            // bytes that fail to parse count as a torn read.
            if (bytes && !parse_json_strict(*bytes)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Eight writers each run 200 rounds. The padding of writer * 500 bytes, up to 3500 for writer
    // 7, makes the writes of different sizes, so a torn read is more likely to show.
    for (int writer = 0; writer < 8; ++writer) {
        writers.emplace_back([&, writer] {
            for (int round = 0; round < 200; ++round) {
                nlohmann::json value = {{"writer", writer}, {"round", round}, {"pad", std::string(writer * 500, 'x')}};
                if (!write_atomic(target, dump_json(value, 2))) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // stop is set only after every writer has joined, so the reader covers the whole writing
    // period.
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_TRUE(read_json_file(target).has_value());
}

}  // namespace
}  // namespace tolvane

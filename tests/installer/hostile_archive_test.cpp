/*
 * Runs install_build against a set of hostile archives and checks what it refuses and what it
 * writes. SetUpTestSuite builds the archive set once for each version of the generating script.
 * Each test then copies one archive into the root's downloads folder through install and installs
 * it as slug "game". SetUp snapshots a sibling folder beside the root. expect_contained compares
 * against that snapshot and walks the root for special files, set-id or sticky bits and a leftover
 * staging folder, and expect_refused adds an install that must fail with a given error code.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include "installer/install_build.h"
#include "installer/installer_test_files.h"
#include "installer/manifest.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::mode_of;
using testing::read_file;
using testing::run_program;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// One mebibyte, used to size the UnpackBound values below.
constexpr std::uint64_t MIB = 1024 * 1024;

// Archives written by tests/installer/hostile_archives.py, once per version of the script:
// every test process of a run shares them.
class HostileArchives : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fs::path script = fs::path(TOLVANE_SOURCE_DIR) / "tests/installer/hostile_archives.py";
        // The folder name carries the first 16 hex digits of the script's SHA-256, so any edit to
        // the script gives a new set of archives, while an unchanged script reuses the folder
        // checked on the next line.
        corpus_ = fs::path(TOLVANE_BINARY_DIR) / ("hostile-archives-" + testing::sha256_of(read_file(script)).substr(0, 16));
        if (fs::is_directory(corpus_)) return;
        // Each process writes to a folder suffixed with its own pid and renames it into place only
        // when it is done, so no process can find a half-written set under the shared name.
        fs::path fresh = corpus_.string() + "." + std::to_string(::getpid());
        // Uses the system interpreter when it is there, otherwise whatever python3 the PATH finds.
        std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        ASSERT_EQ(run_program({python, script.string(), fresh.string()}), 0);
        // Another test process may have won the race; its copy is as good.
        std::error_code error;
        fs::rename(fresh, corpus_, error);
        // A failed rename leaves this process's copy unused, so it is deleted; a failed removal is
        // ignored through the same error_code.
        if (error) fs::remove_all(fresh, error);
    }

    void SetUp() override
    {
        // A folder outside the root whose contents must never change; its snapshot is the baseline
        // for expect_contained.
        write_file(work_ / "sibling/keep.txt", "keep me");
        fs::create_directories(work_ / "root");
        sibling_before_ = snapshot(work_ / "sibling");
    }

    Result<InstallRecord> install(const std::string& archive, UnpackBound bound = {})
    {
        // Every install uses the same download path and overwrites it, so one test may install
        // several archives in turn into one root.
        fs::path part = work_ / "root/.downloads/game-1.part";
        fs::create_directories(part.parent_path());
        fs::copy_file(corpus_ / archive, part, fs::copy_options::overwrite_existing);
        // The kind comes from the extension, so every archive name not ending in ".zip" is
        // installed as tar.gz.
        std::string kind = archive.ends_with(".zip") ? "zip" : "tar.gz";
        return install_build(work_ / "root", "game", "Game", "1", json{{"id", 1}, {"kind", kind}}, part, bound);
    }

    // Nothing outside the root changed, no special file or set-id bit inside, no staging left.
    void expect_contained()
    {
        EXPECT_EQ(snapshot(work_ / "sibling"), sibling_before_);
        EXPECT_FALSE(fs::exists(work_ / "root/.staging"));
        std::error_code error;
        // The walk takes an error_code so that a failure ends it instead of throwing. With default
        // options, links to folders are not followed, so a link to "/" inside the game is checked
        // as a link and not walked into.
        for (fs::recursive_directory_iterator walk(work_ / "root", error);
             !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            auto type = walk->symlink_status().type();
            EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory ||
                        type == fs::file_type::symlink)
                << walk->path();
            // 07000 covers the set-user-id, set-group-id and sticky bits.
            EXPECT_EQ(mode_of(walk->path()) & 07000, 0u) << walk->path();
        }
    }

    void expect_refused(const std::string& archive, const std::string& code, UnpackBound bound = {})
    {
        auto record = install(archive, bound);
        // A failed ASSERT returns from this helper only, so a calling loop goes on to its next
        // archive.
        ASSERT_FALSE(record) << archive;
        EXPECT_EQ(record.error().code, code) << archive << ": " << record.error().message;
        EXPECT_FALSE(fs::exists(game())) << archive;
        expect_contained();
    }

    fs::path game() const { return work_ / "root/game"; }

    // Shared by every test of the suite and set once in SetUpTestSuite.
    static fs::path corpus_;
    TempDir work_;
    std::string sibling_before_;
};

fs::path HostileArchives::corpus_;

TEST_F(HostileArchives, TarNamesStayInside)
{
    // The expected list is the whole file list of the install, so an entry that was dropped or
    // placed under another name shows as a mismatch; escape.txt and up.txt are looked for in
    // work_, the root's parent.
    auto record = install("names.tar.gz");
    ASSERT_TRUE(record) << record.error().message;
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    std::vector<std::string> paths;
    for (const auto& entry : manifest->files) paths.push_back(entry.p);
    EXPECT_EQ(paths, (std::vector<std::string>{"abs/x.txt", "caf\xC3\xA9.txt", "ok.txt", "win/path.txt"}));
    EXPECT_FALSE(fs::exists(work_ / "escape.txt"));
    EXPECT_FALSE(fs::exists(work_ / "up.txt"));
    expect_contained();

    // A second install into the same root, over the game folder just made; the path taken from the
    // pax records must be written with exactly these bytes.
    auto pax = install("pax-utf8.tar.gz");
    ASSERT_TRUE(pax) << pax.error().message;
    EXPECT_EQ(read_file(game() / "\xC3\xBC" "ber/\xC3\x9F.txt"), "pax");
}

TEST_F(HostileArchives, ZipNamesFollowTheEnclosedNameRule)
{
    // The file list holds only these five names, yet "data" exists as a folder, so a folder entry
    // makes a folder without adding a file-list entry.
    auto record = install("names.zip");
    ASSERT_TRUE(record) << record.error().message;
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    std::vector<std::string> paths;
    for (const auto& entry : manifest->files) paths.push_back(entry.p);
    EXPECT_EQ(paths, (std::vector<std::string>{"abs/x.txt", "b.txt", "drive.txt", "dup.txt", "ok/win/path.txt"}));
    // dup.txt is listed once and holds "second", so of two entries with one name the later one
    // wins.
    EXPECT_EQ(read_file(game() / "dup.txt"), "second");
    // b.txt holds the text of its own entry name, so an entry named with ".." ended up as plain
    // "b.txt" inside the game.
    EXPECT_EQ(read_file(game() / "b.txt"), "a/../b.txt");
    EXPECT_TRUE(fs::is_directory(game() / "data"));
    expect_contained();

    // The names in this archive must come out as the UTF-8 bytes checked here.
    auto cp437 = install("cp437.zip");
    ASSERT_TRUE(cp437) << cp437.error().message;
    EXPECT_EQ(read_file(game() / "caf\xC3\xA9.txt"), "cp437");
}

TEST_F(HostileArchives, LinksNeverLeadOutside)
{
    // An archive that places a link and then writes a file under it is refused whole, whether the
    // link target is relative or absolute.
    for (const auto* archive : {"link-then-file.tar.gz", "link-absolute-then-file.tar.gz"})
        expect_refused(archive, "bad_archive");

    // A file replacing a link is written in place of the link, not through it.
    auto replaced = install("link-replaced.tar.gz");
    ASSERT_TRUE(replaced) << replaced.error().message;
    // symlink_status reads the entry itself, so a regular file here proves the link was replaced
    // and not followed.
    EXPECT_EQ(fs::symlink_status(game() / "victim").type(), fs::file_type::regular);
    EXPECT_EQ(read_file(game() / "victim"), "replaced");
    expect_contained();
}

TEST_F(HostileArchives, ExecSearchStaysInsideAndListsEachFolderOnce)
{
    auto record = install("exec-links.tar.gz");
    ASSERT_TRUE(record) << record.error().message;
    // The search returns the deep path, and the archive's "root" link to "/" is installed as a
    // link.
    EXPECT_EQ(record->exec, "a/b/c/d/run");
    EXPECT_EQ(fs::read_symlink(game() / "root"), "/");
    expect_contained();
}

TEST_F(HostileArchives, EntriesBeyondThePathLimitAreRefused)
{
    // Such an entry could be written by descriptor, but no file list, verification or update
    // could name it.
    for (const auto* archive : {"deep.tar.gz", "deep.zip"}) expect_refused(archive, "bad_archive");
}

TEST_F(HostileArchives, HardLinksOnlyToEarlierFiles)
{
    // A hard link to a target outside the archive and one to a name no earlier entry made are both
    // refused.
    expect_refused("hardlink-out.tar.gz", "bad_archive");
    expect_refused("hardlink-unknown.tar.gz", "bad_archive");

    auto record = install("hardlink-ok.tar.gz");
    ASSERT_TRUE(record) << record.error().message;
    // b.txt keeps the content it had when linked after a.txt is rewritten later in the archive, so
    // the two end up as separate files.
    EXPECT_EQ(read_file(game() / "b.txt"), "shared");
    EXPECT_EQ(read_file(game() / "a.txt"), "changed later");
    auto manifest = read_manifest(game());
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 2u);
    // With names in byte order, files[1] is b.txt, whose digest is that of the content it was
    // linked with.
    EXPECT_EQ(manifest->files[1].h, testing::sha256_of("shared"));
    expect_contained();
}

TEST_F(HostileArchives, SpecialFilesAndModes)
{
    auto record = install("specials.tar.gz");
    ASSERT_TRUE(record) << record.error().message;
    // Neither the fifo nor the device node is created; symlink_status keeps a special or dangling
    // entry from being followed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "null")));
    // Whatever extra bits these entries carried, each one ends as 0755, keeping its execute bits.
    EXPECT_EQ(mode_of(game() / "suid"), 0755u);
    EXPECT_EQ(mode_of(game() / "world"), 0755u);
    EXPECT_EQ(mode_of(game() / "sticky-dir"), 0755u);
    EXPECT_EQ(record->exec, "suid");
    expect_contained();
    // Cleared so that the zip below is checked in a fresh folder and not merged with the tar's
    // files.
    fs::remove_all(game());

    auto zip = install("modes.zip");
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(mode_of(game() / "suid"), 0755u);
    // A zip file without execute bits gets 0644.
    EXPECT_EQ(mode_of(game() / "plain"), 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "fifo")));
    // A zip link creates nothing but its parent folder.
    EXPECT_TRUE(fs::is_directory(game() / "links"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "links/up")));
    expect_contained();
}

TEST_F(HostileArchives, CorruptAndEncryptedArchives)
{
    // Each of these must fail as bad_archive, leaving no game folder and nothing outside the root
    // changed.
    for (const auto* archive : {"encrypted.zip", "crc.zip", "bad-link.zip", "overlong.zip", "garbage.tar.gz",
                                "truncated.tar.gz", "damaged-member.tar.gz"})
        expect_refused(archive, "bad_archive");
}

TEST_F(HostileArchives, GzipMembersAndPaddingReadAsOneStream)
{
    // Each file holds its own name, so reading both proves that the second gzip member was not
    // dropped.
    auto record = install("two-members.tar.gz");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(read_file(game() / "first.txt"), "first.txt");
    EXPECT_EQ(read_file(game() / "second.txt"), "second.txt");
}

TEST_F(HostileArchives, UnpackBoundCatchesBombs)
{
    // Declared 1 TiB: refused against the disk's real free space before a byte is written. The
    // disk is short, not the archive bad ("io"): the download stays for a retry.
    expect_refused("bomb-declared.zip", "io");
    // These cases vary the second UnpackBound value: bomb-content unpacks to 32 MiB, so 10 MiB
    // refuses it and 64 MiB takes it, as record->size then confirms.
    expect_refused("sparse.tar.gz", "bad_archive", UnpackBound{256 * MIB, 64 * MIB});
    expect_refused("bomb-content.zip", "bad_archive", UnpackBound{256 * MIB, 10 * MIB});
    // The same archive fits a larger bound.
    auto record = install("bomb-content.zip", UnpackBound{256 * MIB, 64 * MIB});
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->size, 32 * MIB);
}

// With 4,096-byte blocks, 4,000 folders charged one block each already come to 16,384,000 bytes,
// well over the 2 MiB bound but within 64 MiB.
TEST_F(HostileArchives, UnpackBoundChargesEntriesWithoutData)
{
    // 4,000 empty folders: no data at all, yet a block and a name each.
    expect_refused("many-folders.tar.gz", "bad_archive", UnpackBound{256 * MIB, 2 * MIB});
    auto folders = install("many-folders.tar.gz", UnpackBound{256 * MIB, 64 * MIB});
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_TRUE(fs::is_directory(game() / "d03999"));
    fs::remove_all(game());

    // 800 links each: a bound that holds a block per link takes short targets, not 4,000-byte
    // ones, which the file list carries too.
    struct statvfs info {};
    ASSERT_EQ(::statvfs(work_.path().c_str(), &info), 0);
    // The bound is one file-system fragment plus 2,000 bytes per link. With 4,096-byte fragments
    // that is 800 × 6,096 = 4,876,800 bytes, which leaves room for short targets. 800 targets of
    // 4,000 bytes add 3,200,000 bytes to the 3,276,800 bytes of blocks and go past it.
    UnpackBound bound{256 * MIB, 800 * (info.f_frsize + 2000)};
    auto short_links = install("short-links.tar.gz", bound);
    ASSERT_TRUE(short_links) << short_links.error().message;
    // 801 entries means the 800 links are listed in the file list, plus one more entry.
    EXPECT_EQ(read_manifest(game())->files.size(), 801u);
    fs::remove_all(game());
    expect_refused("long-links.tar.gz", "bad_archive", bound);
}

TEST_F(HostileArchives, WriteFailuresInTheMiddle)
{
    // A file where a folder must go.
    expect_refused("file-as-folder.tar.gz", "bad_archive");

    // A file size limit in a child process: the write fails with EFBIG midway, the disk's
    // failure ("io"), not the archive's.
    write_file(work_ / "root/.downloads/game-1.part", read_file(corpus_ / "bomb-content.zip"));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, SIGXFSZ is ignored, so passing the limit makes the write fail with EFBIG
    // instead of killing the process; the 1 MiB soft and hard limit is far below the archive's 32
    // MiB of content.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {MIB, MIB};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The call uses no bound, so only the file size limit can stop it. _exit skips the test
        // framework's exit handlers in the forked copy and carries the verdict back to the parent
        // as the exit status.
        auto record = install_build(work_ / "root", "game", "Game", "1", json{{"kind", "zip"}},
                                    work_ / "root/.downloads/game-1.part");
        ::_exit(!record && record.error().code == "io" &&
                        record.error().message.starts_with("Couldn't extract the game: ")
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal fails here, before its status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_contained();
    // The child's failed install must have left no game folder and nothing changed outside the
    // root.
    EXPECT_FALSE(fs::exists(game()));
}

}  // namespace
}  // namespace tolvane

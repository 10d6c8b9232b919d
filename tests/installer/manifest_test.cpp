/*
 * Tests the installer's file manifest. It covers building one from a staging folder, the exact
 * JSON text, both accepted entry forms, the reader's refusals, and digests supplied from writing
 * (KnownDigests, HeldDigests) that are reused instead of rehashed. It also covers SortedNames and
 * ListedPaths, which stream large folders and lists in path order. In that order the separator
 * sorts below every other byte, so a folder's contents follow its name directly and come before a
 * sibling such as "a.txt". Readers that spill sorted runs once a memory bound is passed are run at
 * several bounds, showing that the output does not depend on the bound.
 */
#include <algorithm>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/installer_test_files.h"
#include "installer/held_digests.h"
#include "installer/manifest.h"
#include "installer/sorted_names.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::sha256_of;
using testing::TempDir;
using testing::write_file;

// The hex digest expected for zero bytes of input, as the empty-file check in FileDigest confirms.
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Manifest, BytesAndOrderOfASmallTree)
{
    TempDir staging;
    write_file(staging / "a.txt", "abc");
    write_file(staging / "a/b.txt", "hello");
    write_file(staging / "B.txt", "");
    write_file(staging / "docs/.tolvane.json", "{}");
    write_file(staging / ".tolvane.json", "left out");
    write_file(staging / ".tolvane-files.json", "left out");
    write_file(staging / "say \"hi\"\n.txt", "x");
    fs::create_directories(staging / "empty/inner");
    fs::create_directories(staging / "lib/release");
    write_file(staging / "lib/release/data.bin", "12345");
    fs::create_symlink("release", staging / "lib/current");
    fs::create_symlink("/nowhere/at/all", staging / "dangling");

    // Only the two metadata files at the top are left out; the nested docs/.tolvane.json is kept.
    // Empty folders give no entries. Symlinks are recorded with size 0 and their target text,
    // without being followed, even when dangling.
    auto manifest = build_manifest(staging.path());
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest_json_text(*manifest),
              "{\"files\":["
              "{\"p\":\"B.txt\",\"s\":0,\"h\":\"" + EMPTY_SHA256 + "\"},"
              "{\"p\":\"a/b.txt\",\"s\":5,\"h\":\"" + sha256_of("hello") + "\"},"
              "{\"p\":\"a.txt\",\"s\":3,\"h\":\"" + sha256_of("abc") + "\"},"
              "{\"p\":\"dangling\",\"s\":0,\"l\":\"/nowhere/at/all\"},"
              "{\"p\":\"docs/.tolvane.json\",\"s\":2,\"h\":\"" + sha256_of("{}") + "\"},"
              "{\"p\":\"lib/current\",\"s\":0,\"l\":\"release\"},"
              "{\"p\":\"lib/release/data.bin\",\"s\":5,\"h\":\"" + sha256_of("12345") + "\"},"
              "{\"p\":\"say \\\"hi\\\"\\n.txt\",\"s\":1,\"h\":\"" + sha256_of("x") + "\"}"
              "]}");
    // The reader gives back what the writer wrote.
    auto parsed = parse_manifest_text(manifest_json_text(*manifest));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, *manifest);
}

TEST(Manifest, EmptyBuildAndKnownDigests)
{
    TempDir staging;
    auto empty = build_manifest(staging.path());
    ASSERT_TRUE(empty);
    // An empty staging folder still gives an object with an empty files array, not a failure.
    EXPECT_EQ(manifest_json_text(*empty), "{\"files\":[]}");

    write_file(staging / "game.exe", "hello");
    // The held digest is taken whenever the size matches, without checking its text, so even a
    // non-hex value ends up in the manifest.
    KnownDigests known{{"game.exe", {5, "digest-taken-while-writing"}}};
    auto manifest = build_manifest(staging.path(), &known);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->files.at(0).h, "digest-taken-while-writing");
    // A size that no longer matches means the file changed: it is hashed again.
    known["game.exe"].size = 4;
    manifest = build_manifest(staging.path(), &known);
    EXPECT_EQ(manifest->files.at(0).h, sha256_of("hello"));
}

TEST(Manifest, HeldDigestsSpilledToRunsComeBackInPathOrderNewestFirst)
{
    // Spilled at every digest (several runs, read back merged), and never spilled: one list.
    for (std::uint64_t most_held : {std::uint64_t{1}, HeldDigests::DEFAULT_MOST_HELD_BYTES}) {
        TempDir staging;
        const std::vector<std::string> names = {"a.txt", "a/b.txt", "a-c.txt", "z/y/x.bin", "kept", "forgotten",
                                                "resized"};
        for (const auto& name : names) write_file(staging / name, "hello");
        int folder = ::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY);
        {
            // Works on the open folder descriptor. The inner block ends before the close, so held
            // is destroyed while the descriptor is still valid.
            HeldDigests held(folder, most_held);
            // Added out of path order, as an archive may list them.
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                ASSERT_TRUE(held.add(*name, {5, std::string(64, 'a')}));
            // Trace: every name first gets digest "a". Then "kept" is added again with "b",
            // "forgotten" is dropped, and "resized" is held with size 4 while the file on disk has
            // 5 bytes.
            ASSERT_TRUE(held.add("kept", {5, std::string(64, 'b')}));
            ASSERT_TRUE(held.forget("forgotten"));
            ASSERT_TRUE(held.add("resized", {4, std::string(64, 'c')}));
            // Only the bound of 1 causes any spill.
            EXPECT_EQ(held.spilled_bytes() > 0, most_held == 1);

            auto listed = write_manifest_file(staging.path(), *held.in_path_order());
            ASSERT_TRUE(listed) << listed.error().message;
        }
        ::close(folder);
        auto manifest = read_manifest(staging.path());
        ASSERT_TRUE(manifest);
        std::map<std::string, std::string> digests;
        for (const auto& entry : manifest->files) digests[entry.p] = entry.h;
        // Runs live in an unnamed file: the list names the build's files alone.
        EXPECT_EQ(digests.size(), names.size());
        for (const auto& name : {"a.txt", "a/b.txt", "a-c.txt", "z/y/x.bin"})
            EXPECT_EQ(digests[name], std::string(64, 'a')) << name;
        EXPECT_EQ(digests["kept"], std::string(64, 'b'));
        // Forgotten, or of another size: read from the disk.
        EXPECT_EQ(digests["forgotten"], sha256_of("hello"));
        EXPECT_EQ(digests["resized"], sha256_of("hello"));
    }
}

TEST(Manifest, SortedNamesOfALargeFolderAreMergedFromRunsInByteOrder)
{
    TempDir folder;
    std::vector<std::string> expected;
    // 7919 shares no factor with 3000, so the leading numbers form a permutation of 0 to 2999.
    // Because the padding is "x" and never a digit, every name is distinct.
    for (int index = 0; index < 3000; ++index) {
        // Names of every length and bytes above 0x7f, created out of order.
        std::string name = std::to_string((index * 7919) % 3000) + std::string(static_cast<std::size_t>(index % 200), 'x');
        if (index % 3 == 0) name += "\xc3\xa9";
        write_file(folder / name, "");
        expected.push_back(name);
    }
    // std::string compares bytes as unsigned char, so the expected order puts names ending in
    // bytes above 0x7f after the plain ones that share their prefix.
    std::sort(expected.begin(), expected.end());
    int descriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Every name its own run, a few runs, all in memory: one order.
    for (std::uint64_t most_held : {std::uint64_t{1}, std::uint64_t{64 * 1024}, SortedNames::DEFAULT_MOST_HELD_BYTES}) {
        auto names = SortedNames::read(descriptor, most_held);
        ASSERT_TRUE(names);
        EXPECT_EQ(names->size(), expected.size());
        std::vector<std::string> read;
        while (const std::string* name = names->next()) read.push_back(*name);
        // failed() being zero means no run or folder read went wrong during the merge.
        EXPECT_EQ(names->failed(), 0);
        EXPECT_EQ(read, expected) << "bound " << most_held;
    }
    ::close(descriptor);
    // The runs were unnamed: the folder holds what it held.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator())),
              expected.size());
}

TEST(Manifest, ListedPathsComeInPathOrderStreamedOrNot)
{
    TempDir folder;
    // As the installer writes it (streamed), then edited by hand: out of order, spaced, unsafe
    // and repeated entries (read whole and sorted).
    const std::vector<std::string> texts = {
        R"({"files":[{"p":"B.txt","s":0,"h":"x"},{"p":"a/b.txt","s":1},{"p":"a.txt","s":0,"l":""}]})",
        R"({ "files": [["a.txt",0], ["../up",1], ["B.txt",0], ["a//b.txt",1], ["B.txt",0]] })",
    };
    // The first text is in path order and streams as written. The second is out of order, so it is
    // read whole and sorted: "a//b.txt" becomes "a/b.txt", "../up" is dropped, and the repeated
    // "B.txt" is kept twice.
    const std::vector<std::vector<std::string>> expected = {{"B.txt", "a/b.txt", "a.txt"},
                                                            {"B.txt", "B.txt", "a/b.txt", "a.txt"}};
    for (std::size_t index = 0; index < texts.size(); ++index) {
        write_file(folder / MANIFEST_FILE, texts[index]);
        auto listed = ListedPaths::open(folder.path());
        ASSERT_TRUE(listed) << texts[index];
        std::vector<std::string> paths;
        while (auto path = listed->next_path()) paths.push_back(*path);
        EXPECT_EQ(paths, expected[index]) << texts[index];

        // Reopened because next_path used up the first reader. contains matches whole paths with
        // case kept, so "A.txt" and "b" are not found.
        listed = ListedPaths::open(folder.path());
        EXPECT_FALSE(listed->contains("A.txt"));
        EXPECT_TRUE(listed->contains("a/b.txt"));
        EXPECT_FALSE(listed->contains("a/c.txt"));
        EXPECT_TRUE(listed->contains("a.txt"));
        EXPECT_FALSE(listed->contains("b"));
    }
    // A list cut off before its closing brackets is refused at open.
    write_file(folder / MANIFEST_FILE, R"({"files":[{"p":"a","s":1})");
    EXPECT_FALSE(ListedPaths::open(folder.path()));
    // An empty placing list is an uninstall's mark, listing nothing; an empty manifest is broken.
    write_file(folder / MANIFEST_FILE, "");
    EXPECT_FALSE(ListedPaths::open(folder.path()));
    write_file(folder / PLACING_FILE, "");
    auto mark = ListedPaths::open(folder.path(), PLACING_FILE);
    ASSERT_TRUE(mark);
    EXPECT_FALSE(mark->next_path());
    EXPECT_FALSE(mark->contains("a"));
}

TEST(Manifest, TwoListsReadAsOneAndWrittenBack)
{
    TempDir folder;
    write_file(folder / MANIFEST_FILE, R"({"files":[{"p":"B.txt","s":0},{"p":"a/b.txt","s":1},{"p":"z","s":1}]})");
    write_file(folder / PLACING_FILE, R"({"files":[["a.txt",0],["a/b.txt",1],["a/c.txt",1]]})");
    auto both = [&] {
        // either merges the two lists into one path-ordered sequence, giving "a/b.txt" once even
        // though both lists hold it.
        return ListedPaths::either(*ListedPaths::open(folder.path()), *ListedPaths::open(folder.path(), PLACING_FILE));
    };
    const std::vector<std::string> expected = {"B.txt", "a/b.txt", "a/c.txt", "a.txt", "z"};
    std::vector<std::string> paths;
    for (auto listed = both(); auto path = listed.next_path();) paths.push_back(*path);
    EXPECT_EQ(paths, expected);

    auto listed = both();
    for (const char* path : {"B.txt", "a/c.txt", "a.txt", "z"}) EXPECT_TRUE(listed.contains(path)) << path;
    EXPECT_FALSE(listed.contains("zz"));

    // Written back, every entry gets s 0 and no digest or link, so only the paths survive the
    // round trip.
    ASSERT_TRUE(write_listed_paths_file(folder / "written.json", both()));
    EXPECT_EQ(read_file(folder / "written.json"),
              R"({"files":[{"p":"B.txt","s":0},{"p":"a/b.txt","s":0},{"p":"a/c.txt","s":0},{"p":"a.txt","s":0},{"p":"z","s":0}]})");
    paths.clear();
    for (auto written = *ListedPaths::open(folder.path(), "written.json"); auto path = written.next_path();)
        paths.push_back(*path);
    EXPECT_EQ(paths, expected);
}

TEST(Manifest, AListThatBreaksOffWhileStreamedKeepsEveryLaterPathListed)
{
    TempDir folder;
    // Larger than the reader's buffer, so the end is read only when asked for.
    std::string text = R"({"files":[)";
    for (int index = 0; index < 20000; ++index)
        text += (index ? "," : "") + std::string(R"({"p":"f)") + std::to_string(100000 + index) + R"(","s":0})";
    text += "]}";
    write_file(folder / MANIFEST_FILE, text);
    auto listed = ListedPaths::open(folder.path());
    ASSERT_TRUE(listed);
    // "f100000" is the first entry. After the file is halved, "f119999" sits in the part no longer
    // on disk and "g" was never listed, yet both report as contained. A reader that cannot finish
    // therefore treats every later path as listed.
    EXPECT_TRUE(listed->contains("f100000"));
    // Cut short after the check: an update must not take the unread paths for unlisted ones.
    std::filesystem::resize_file(folder / MANIFEST_FILE, text.size() / 2);
    EXPECT_TRUE(listed->contains("f119999"));
    EXPECT_TRUE(listed->contains("g"));
}

TEST(Manifest, ReaderAcceptsObjectAndArrayForms)
{
    struct Case {
        std::string text;
        std::vector<FileEntry> files;
    };
    // Object entries take keys in any order. Array entries are path, size, then an optional digest
    // and link, where a null link means none. An outer array may wrap the list, unknown keys are
    // skipped with their values, and surrounding whitespace is allowed.
    const std::vector<Case> cases = {
        {R"({"files":[{"s":3,"p":"x"}]})", {{"x", 3, "", std::nullopt}}},
        {R"({"files":[["x",3]]})", {{"x", 3, "", std::nullopt}}},
        {R"({"files":[["x",3,"ab"],["y",0,"","t"],["z",0,"",null]]})",
         {{"x", 3, "ab", std::nullopt}, {"y", 0, "", "t"}, {"z", 0, "", std::nullopt}}},
        {R"([[{"p":"x","s":1,"extra":{"p":1,"p":2}}]])", {{"x", 1, "", std::nullopt}}},
        {" \t\r\n{\"other\":[1,{\"a\":null}],\"files\":[{\"p\":\"l\",\"s\":0,\"l\":\"\"}]}\n ",
         {{"l", 0, "", ""}}},
        {R"({"files":[]})", {}},
        {R"({"files":[{"p":"big","s":18446744073709551615,"h":"ff","l":null}]})",
         {{"big", 18446744073709551615ull, "ff", std::nullopt}}},
    };
    for (const auto& test : cases) {
        auto manifest = parse_manifest_text(test.text);
        ASSERT_TRUE(manifest) << test.text;
        EXPECT_EQ(manifest->files, test.files) << test.text;
    }
}

TEST(Manifest, ReaderRefusals)
{
    // Refused inputs include a missing, null, repeated or non-array files key; a size that is
    // negative, fractional, written as 1.0 or past the uint64 limit; a missing p or s; a repeated
    // key in an entry; a null p or h; a non-string l; arrays too short, too long or nested;
    // trailing text; leading extra bytes; wrong top-level shapes; and a truncated list.
    const std::vector<std::string> refused = {
        "",
        "{}",
        R"({"files":null})",
        R"({"files":{}})",
        R"({"files":[],"files":[]})",
        R"({"files":[{"p":"x","s":-1}]})",
        R"({"files":[{"p":"x","s":1.5}]})",
        R"({"files":[{"p":"x","s":1.0}]})",
        R"({"files":[{"p":"x","s":18446744073709551616}]})",
        R"({"files":[{"s":1}]})",
        R"({"files":[{"p":"x"}]})",
        R"({"files":[{"p":"x","p":"y","s":1}]})",
        R"({"files":[{"p":"x","s":1,"h":"a","h":"b"}]})",
        R"({"files":[{"p":null,"s":1}]})",
        R"({"files":[{"p":"x","s":1,"h":null}]})",
        R"({"files":[{"p":"x","s":1,"l":5}]})",
        R"({"files":[["x"]]})",
        R"({"files":[["x",1,"h","l","extra"]]})",
        R"({"files":[["x",1,["nested"]]]})",
        R"({"files":[7]})",
        R"({"files":[]} x)",
        R"({"files":[]}{})",
        "\xEF\xBB\xBF{\"files\":[]}",
        R"([])",
        R"([[],[]])",
        R"([{}])",
        R"("files")",
        R"({"files":[{"p":"x","s":1})",
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_manifest_text(text)) << text;

    TempDir folder;
    // A folder with no manifest file gives no manifest.
    EXPECT_FALSE(read_manifest(folder.path()));
    write_file(folder / MANIFEST_FILE, R"({"files":[{"p":"a","s":1,"h":"x"}]})");
    auto manifest = read_manifest(folder.path());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->files.size(), 1u);
    // The file reader refuses what the text reader refuses, a NUL the JSON reader would end at included.
    for (std::string text : {std::string("{\"files\":[]}\0{", 15), "\xEF\xBB\xBF{\"files\":[]}"s}) {
        write_file(folder / MANIFEST_FILE, text);
        EXPECT_FALSE(read_manifest(folder.path())) << text;
        EXPECT_FALSE(parse_manifest_text(text)) << text;
    }
    fs::remove(folder / MANIFEST_FILE);
    // A FIFO in place of the manifest is refused, so the reader returns instead of waiting for a
    // writer.
    ASSERT_EQ(::mkfifo((folder / MANIFEST_FILE).c_str(), 0600), 0);
    EXPECT_FALSE(read_manifest(folder.path()));
}

TEST(Manifest, LongFileListsReadBackInOneStream)
{
    // Many times the reader's buffer and the small state files' cap, names of every length.
    Manifest written;
    // Digests cycle through six letters, and the name length varies with index % 40, so entries of
    // many sizes cross buffer boundaries.
    for (int index = 0; index < 60000; ++index)
        written.files.push_back({"folder-" + std::to_string(index % 97) + "/" + std::string(index % 40, 'n') +
                                     std::to_string(index) + ".pak",
                                 static_cast<std::uint64_t>(index), std::string(64, 'a' + index % 6), std::nullopt});
    written.files.push_back({"link", 0, "", "target"});
    TempDir folder;
    write_file(folder / MANIFEST_FILE, manifest_json_text(written));
    // Over 4 MiB, which is past the small state files' cap the comment above mentions, so the
    // manifest reader must not apply that cap.
    ASSERT_GT(fs::file_size(folder / MANIFEST_FILE), 4u * 1024 * 1024);
    EXPECT_EQ(read_manifest(folder.path()), written);
}

TEST(Manifest, SafeRelativePaths)
{
    // Backslashes become separators, and "." and empty components are dropped. Leading slashes or
    // backslashes, any "..", and inputs that reduce to nothing are refused. Drive-letter and colon
    // forms stay as relative text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"bin\\game.exe", "bin/game.exe"}, {"./a//b", "a/b"},  {"a/./b", "a/b"},   {"a", "a"},
        {"/a", std::nullopt},              {"\\a", std::nullopt}, {"C:/a", "C:/a"},       {"C:a", "C:a"},
        {"a:b", "a:b"},                    {"x/c:d.dat", "x/c:d.dat"},
        {"a/../b", std::nullopt},          {"a/..", std::nullopt}, {".", std::nullopt},  {"", std::nullopt},
        {"//server/share/a", std::nullopt}, {"..", std::nullopt}, {"a b/c.d", "a b/c.d"},
    };
    for (const auto& [text, expected] : cases) {
        auto path = safe_relative_path(text);
        if (!expected) {
            EXPECT_FALSE(path) << text;
        } else {
            ASSERT_TRUE(path) << text;
            EXPECT_EQ(path->generic_string(), *expected) << text;
        }
    }
}

TEST(Manifest, PathOrderAndRelativeText)
{
    std::vector<fs::path> paths = {"a.txt", "a/b.txt", "B.txt", "a/B", "a", "\xC3\xA9", "z"};
    // sort_by_path puts uppercase "B.txt" first, sorts a folder's entries right after the folder
    // name and ahead of "a.txt", and places the name with bytes above 0x7f last.
    sort_by_path(paths);
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.generic_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"B.txt", "a", "a/B", "a/b.txt", "a.txt", "z", "\xC3\xA9"}));
    EXPECT_TRUE(path_order_less("a/b.txt", "a.txt"));
    EXPECT_FALSE(path_order_less("a.txt", "a/b.txt"));

    // A trailing slash on the base makes no difference, and a path outside the base comes back
    // whole.
    EXPECT_EQ(relative_path_text("/root/staging", "/root/staging/bin/game.exe"), "bin/game.exe");
    EXPECT_EQ(relative_path_text("/root/staging/", "/root/staging/bin/game.exe"), "bin/game.exe");
    EXPECT_EQ(relative_path_text("/elsewhere", "/root/x"), "/root/x");
    // A byte that is not valid text is replaced in the result rather than copied through.
    EXPECT_EQ(relative_path_text("/root", "/root/bad\xFFname"), "bad\xEF\xBF\xBDname");
}

TEST(Manifest, FileDigest)
{
    TempDir folder;
    write_file(folder / "empty", "");
    EXPECT_EQ(file_sha256_hex(folder / "empty").value(), EMPTY_SHA256);
    // Larger than the read buffer, so several reads feed the digest.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    write_file(folder / "big", big);
    EXPECT_EQ(file_sha256_hex(folder / "big").value(), sha256_of(big));
    // A missing file returns the errc value rather than throwing or giving an empty digest.
    auto missing = file_sha256_hex(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Manifest, JsonError)
{
    // With no position given, the message is left unchanged, the code is "json" and the status is
    // 0.
    auto plain = json_app_error("unexpected end");
    EXPECT_EQ(plain.code, "json");
    EXPECT_EQ(plain.message, "unexpected end");
    EXPECT_EQ(plain.status, 0);
    // When a position is given, it is appended as "at line L column C".
    EXPECT_EQ(json_app_error("bad value", 3, 7).message, "bad value at line 3 column 7");
}

}  // namespace
}  // namespace tolvane

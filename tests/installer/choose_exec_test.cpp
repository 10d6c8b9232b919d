/*
 * Checks choose_exec, which picks the program to run inside an unpacked build folder, against a
 * table of small trees built in temporary folders. make_tree turns compact strings into plain
 * files, executable files, folders and symbolic links. climbs, chained_long_links and
 * long_names_deep build trees whose link targets and names are long enough to cost real work. Each
 * row gives the tree, the build's kind, a hint and the relative path expected back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "installer/choose_exec.h"
#include "installer/installer_test_files.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// "path" a plain file, "path*" an executable file, "path/" a folder, "path>target" a link.
void make_tree(const fs::path& root, const std::vector<std::string>& entries)
{
    // The '>' test comes first because a target such as / may end in a character the other
    // branches look for, as in root>/.
    for (const auto& entry : entries) {
        if (auto arrow = entry.find('>'); arrow != std::string::npos) {
            fs::path link = root / entry.substr(0, arrow);
            fs::create_directories(link.parent_path());
            // The target is stored as written, so a relative target resolves from the link's own
            // folder.
            fs::create_symlink(entry.substr(arrow + 1), link);
        } else if (entry.ends_with('/')) {
            fs::create_directories(root / entry);
        } else if (entry.ends_with('*')) {
            // Mode 0755 makes it executable; the trailing * is not part of the name.
            write_file(root / entry.substr(0, entry.size() - 1), "#!/bin/sh\n", 0755);
        } else {
            write_file(root / entry, "data", 0644);
        }
    }
}

// "a/.." repeated: a target of count * 5 bytes that ends where it began.
std::string climbs(int count)
{
    std::string target;
    // Each step enters folder a and leaves it, so a tree using this needs a/ to exist; 800 steps
    // make 4,000 bytes that resolve to where they started.
    for (int index = 0; index < count; ++index) target += "a/../";
    return target;
}

// Chains of 40 links (as many as a walk may follow) whose long targets each climb far before
// naming the link before, the first of a chain naming "a"; and an executable one level down.
// A search that walks every link in full walks a quadratic number of parts: seconds.
std::vector<std::string> chained_long_links(int count)
{
    std::vector<std::string> entries{"a/", "z/game*"};
    for (int index = 0; index < count; ++index) {
        // Every 40th link starts a new chain at a: with 80 links, l0 to l39 and l40 to l79, each
        // later link naming the one before.
        std::string last = index % 40 == 0 ? "a" : "l" + std::to_string(index - 1);
        // Each target is 790 * 5 = 3,950 bytes of climbing plus the name it ends with.
        entries.push_back("l" + std::to_string(index) + ">" + climbs(790) + last);
    }
    return entries;
}

std::string long_name(char letter, std::size_t length = 255)
{
    return std::string(length, letter);
}

// The executable's path in long_names_deep: four 255-byte folders, then a 255-byte name.
std::string long_name_path(int parts)
{
    std::string path;
    // Folders a to d, each 255 bytes and a slash, then 251 x's and .exe, 255 bytes: 1,279 bytes in
    // all.
    for (int index = 0; index < parts - 1; ++index) path += long_name(static_cast<char>('a' + index)) + "/";
    return path + long_name('x', 251) + ".exe";
}

// Many empty files with 255-byte names at every level, the executable last of all in path order.
std::vector<std::string> long_names_deep(int files_per_level)
{
    std::vector<std::string> entries{long_name_path(5)};
    std::string folder;
    for (int level = 0; level < 5; ++level) {
        // files_per_level / 5 files at each of five levels: 400 each for 2,000.
        for (int index = 0; index < files_per_level / 5; ++index) {
            std::string number = std::to_string(index);
            // The number replaces trailing f's, so index 12 gives 253 f's then 12, keeping every
            // name at 255 bytes.
            entries.push_back(folder + long_name('f', 255 - number.size()) + number);
        }
        // Folder names match long_name_path's, so the executable sits in the deepest level; none
        // is added after the last level.
        if (level < 4) folder += long_name(static_cast<char>('a' + level)) + "/";
    }
    return entries;
}

// kind is the build's kind and hint a path that may name the program; expected is relative to the
// staging folder, empty when nothing is chosen.
struct ExecCase {
    std::string name;
    std::vector<std::string> entries;
    std::string kind;
    std::string hint;
    std::string expected;
};

TEST(ChooseExec, Cases)
{
    // The rows show the search: level by level and path order within a level, at most five levels,
    // regular files only, .exe in any letter case by name and other files by their executable bit,
    // installer, crash and library names skipped, .app folders not entered. Links are entered only
    // when they resolve inside the folder, .. after a link resolved as the kernel does: l2 becomes
    // x/q/b first, so 0 is x/q and its run is 0/run. For exe and appimage the placed name is the
    // answer.
    const std::vector<ExecCase> cases = {
        {"excluded names, then the next level", {"setup.exe", "GameCrashReporter.exe", "bin/Game.EXE"}, "zip", "",
         "bin/Game.EXE"},
        {"first folder in path order", {"B/game.exe", "A/game.exe"}, "zip", "", "A/game.exe"},
        {"level one before folders", {"a/b.exe", "a.exe"}, "tar.gz", "", "a.exe"},
        {"five levels deep", {"a/b/c/d/game.exe"}, "zip", "", "a/b/c/d/game.exe"},
        {"six levels is too deep", {"a/b/c/d/e/game.exe"}, "zip", "", ""},
        {"app bundles are not entered", {"Mac.app/game.exe"}, "tgz", "", ""},
        {"only a regular file matches", {"tools.exe/", "a.exe>/bin/sh", "z.exe"}, "zip", "", "z.exe"},
        {"linux executable", {"README.txt", "bin/mygame*"}, "tar.gz", "", "bin/mygame"},
        {"installers, crash tools and libraries skipped",
         {"unins000*", "crashpad_handler*", "libbar.so.1*", "lib/libfoo.so*", "lib/run*"}, "tar.gz", "", "lib/run"},
        {"no executable", {"README.txt", "data/game"}, "zip", "", ""},
        {"links are not followed", {"bin/x*", "run>bin/x"}, "tar.gz", "", "bin/x"},
        {"a link leaving the folder is not entered", {"root>/", "z/"}, "tar.gz", "", ""},
        {"each folder is listed once", {"l1>.", "l2>.", "a/b/c/d/run*"}, "tar.gz", "", "a/b/c/d/run"},
        {"a link to a folder inside is entered", {"cur>rel", "rel/run*"}, "tar.gz", "", "cur/run"},
        {"a link out through its parents is not entered", {"a/up>../..", "a/b/"}, "tar.gz", "", ""},
        {"a link through another link is entered, \"..\" after a link taken as the kernel does",
         {"0>x/y/l2/..", "x/y/l2>../q/b", "x/q/b/", "x/q/run*"}, "tar.gz", "", "0/run"},
        {"a link with a long target is entered", {"a/", "bin>" + climbs(800) + "x", "x/run*"}, "tar.gz", "",
         "bin/run"},
        {"links with long targets cost bounded work", chained_long_links(80), "tar.gz", "", "z/game"},
        {"long names deep are found", long_names_deep(2000), "tar.gz", "", long_name_path(5)},
        {"single file is its placed name", {"Game.bin*"}, "exe", "", "Game.bin"},
        {"appimage is its placed name", {"Game.bin*"}, "appimage", "", "Game.bin"},
        {"hint present", {"bin/game.exe", "other.exe"}, "zip", ".\\bin\\game.exe", "bin/game.exe"},
        {"hint with repeated dot parts", {"bin/game.exe"}, "zip", "././bin/game.exe", "bin/game.exe"},
        {"hint found elsewhere", {"x/game.exe"}, "zip", "bin/game.exe", "x/game.exe"},
        {"hint matches letter case exactly", {"x/game.exe"}, "zip", "bin/Game.exe", "bin/Game.exe"},
        {"hint names a folder", {"bin/", "x/run*"}, "zip", "bin", "x/run"},
        {"hint names a folder and nothing else runs", {"bin/"}, "zip", "bin", ""},
        {"hint names a link inside", {"bin/game*", "run>bin/game"}, "tgz", "run", "bin/game"},
        {"hint names a link leaving the folder", {"run>/bin/sh", "x/game*"}, "tgz", "run", "x/game"},
        {"hint through a link inside", {"cur>rel", "rel/run*"}, "tgz", "cur/run", "cur/run"},
        {"hint through a link with a long target", {"a/", "bin>" + climbs(800) + "x", "x/run*"}, "tgz", "bin/run",
         "bin/run"},
        {"hint through a link leaving the folder", {"bin>/usr/bin", "x/env*"}, "tgz", "bin/env", "x/env"},
        {"hint found only as a regular file", {"x/game.exe>/bin/sh"}, "zip", "bin/game.exe", "bin/game.exe"},
        {"hint leaving the folder is dropped", {"x/run*"}, "zip", "../game.exe", "x/run"},
        {"absolute hint is dropped", {"Game.bin*"}, "exe", "/usr/bin/env", "Game.bin"},
        {"drive hint is dropped", {"x/run*"}, "tgz", "C:\\game.exe", "x/run"},
    };
    // Hint rows: a hint is normalised, dropped when absolute, a drive path or leaving the folder,
    // looked for by file name elsewhere when its path names nothing, and given back as it stands
    // when nothing of exactly that name is a regular file.
    for (const auto& test : cases) {
        // A fresh staging folder per row, so no row sees another's entries.
        TempDir staging;
        make_tree(staging.path(), test.entries);
        // How long hostile trees take is measured in bench/ (exec search over archives full of links).
        EXPECT_EQ(choose_exec(staging.path(), test.kind, "Game.bin", test.hint).value(), test.expected) << test.name;
    }
}

}  // namespace
}  // namespace tolvane

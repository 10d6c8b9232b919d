#include <gtest/gtest.h>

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
    for (const auto& entry : entries) {
        if (auto arrow = entry.find('>'); arrow != std::string::npos) {
            fs::path link = root / entry.substr(0, arrow);
            fs::create_directories(link.parent_path());
            fs::create_symlink(entry.substr(arrow + 1), link);
        } else if (entry.ends_with('/')) {
            fs::create_directories(root / entry);
        } else if (entry.ends_with('*')) {
            write_file(root / entry.substr(0, entry.size() - 1), "#!/bin/sh\n", 0755);
        } else {
            write_file(root / entry, "data", 0644);
        }
    }
}

struct ExecCase {
    std::string name;
    std::vector<std::string> entries;
    std::string kind;
    std::string hint;
    std::string expected;
};

TEST(ChooseExec, Cases)
{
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
        {"single file is its placed name", {"Game.bin*"}, "exe", "", "Game.bin"},
        {"appimage is its placed name", {"Game.bin*"}, "appimage", "", "Game.bin"},
        {"hint present", {"bin/game.exe", "other.exe"}, "zip", ".\\bin\\game.exe", "bin/game.exe"},
        {"hint with repeated dot parts", {"bin/game.exe"}, "zip", "././bin/game.exe", "bin/game.exe"},
        {"hint found elsewhere", {"x/game.exe"}, "zip", "bin/game.exe", "x/game.exe"},
        {"hint matches letter case exactly", {"x/game.exe"}, "zip", "bin/Game.exe", "bin/Game.exe"},
        {"hint names a folder", {"bin/"}, "zip", "bin", "bin"},
        {"hint through a link leaving the folder", {"bin>/usr/bin", "x/env*"}, "tgz", "bin/env", "x/env"},
        {"hint found only as a regular file", {"x/game.exe>/bin/sh"}, "zip", "bin/game.exe", "bin/game.exe"},
        {"hint leaving the folder is dropped", {"x/run*"}, "zip", "../game.exe", "x/run"},
        {"absolute hint is dropped", {"Game.bin*"}, "exe", "/usr/bin/env", "Game.bin"},
        {"drive hint is dropped", {"x/run*"}, "tgz", "C:\\game.exe", "x/run"},
    };
    for (const auto& test : cases) {
        TempDir staging;
        make_tree(staging.path(), test.entries);
        EXPECT_EQ(choose_exec(staging.path(), test.kind, "Game.bin", test.hint), test.expected) << test.name;
    }
}

}  // namespace
}  // namespace tolvane

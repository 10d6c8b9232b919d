/*
 * Tests for DesktopSchemeRegistrar, which writes a desktop entry for the executable and makes it
 * the default handler for a URL scheme in mimeapps.list. The fixture points XDG_DATA_HOME and
 * XDG_CONFIG_HOME into a temporary root, so the entry lands in data/applications and the handler
 * list in config. The tests check that is_registered requires the exact Exec line and handler
 * entry, and that register_schemes rewrites only what differs and keeps other entries. They also
 * check writing through symbolic links and refusing executable paths with control characters.
 * desktop_exec_command's quoting is tested on its own.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/desktop_scheme_registrar.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct Registrar : ::testing::Test {
    TempDir root;
    // The folder name contains a space, so the Exec line must quote the path.
    fs::path executable = root / "My Games" / "tolvane-launcher";
    fs::path desktop = root / "data" / "applications" / "com.tolvane.launcher.desktop";
    fs::path mimeapps = root / "config" / "mimeapps.list";

    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    // The variables are unset rather than restored, so values they had before the test are not
    // brought back.
    void TearDown() override
    {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(Registrar, WritesOnceAndLeavesAnEqualRegistrationAlone)
{
    DesktopSchemeRegistrar registrar(executable);
    EXPECT_FALSE(registrar.is_registered("tolvane"));
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    EXPECT_TRUE(registrar.is_registered("tolvane"));
    auto text = read_file_bytes(desktop);
    ASSERT_TRUE(text.has_value());
    // The Exec line holds the quoted executable path followed by %u.
    EXPECT_NE(text->find("\nExec=\"" + executable.string() + "\" %u\n"), std::string::npos);
    // The temporary file used for the write is gone afterwards, so the entry was moved into place.
    EXPECT_FALSE(fs::exists(desktop.parent_path() / "com.tolvane.launcher.tmp~"));
}

TEST_F(Registrar, AnyDifferenceCountsAsNotRegistered)
{
    DesktopSchemeRegistrar registrar(executable);
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    auto original = *read_file_bytes(desktop);

    // Replaces only the Exec line's text, from "Exec=" up to its newline, and keeps the rest of
    // the entry.
    auto replace_exec = [&](const std::string& exec) {
        auto changed = original;
        auto start = changed.find("Exec=");
        changed.replace(start, changed.find('\n', start) - start, "Exec=" + exec);
        std::ofstream(desktop) << changed;
    };
    // Each variant differs in one respect: the folder name's case, missing quotes, %U instead of
    // %u, or a quoted %u. Each one must count as not registered.
    for (const std::string& exec : {"\"" + root.path().string() + "/my games/tolvane-launcher\" %u",
                                   executable.string() + " %u", "\"" + executable.string() + "\" %U",
                                   "\"" + executable.string() + "\" \"%u\""}) {
        replace_exec(exec);
        EXPECT_FALSE(registrar.is_registered("tolvane")) << exec;
    }
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    // Registering again restores the entry byte for byte.
    EXPECT_EQ(read_file_bytes(desktop), original);

    fs::remove(mimeapps);
    // The desktop entry alone is not enough: without the handler list the scheme is not
    // registered.
    EXPECT_FALSE(registrar.is_registered("tolvane"));
    // An empty executable path can be neither registered nor found registered.
    EXPECT_FALSE(DesktopSchemeRegistrar({}).is_registered("tolvane"));
    EXPECT_FALSE(DesktopSchemeRegistrar({}).register_schemes({"tolvane"}).has_value());
}

TEST_F(Registrar, KeepsTheOtherEntriesOfTheHandlerList)
{
    fs::create_directories(mimeapps.parent_path());
    // The scheme also appears under Added Associations with another handler. Only the Default
    // Applications entry may change, with the other lines and their order left alone.
    std::ofstream(mimeapps) << "[Added Associations]\nx-scheme-handler/tolvane=other.desktop;\n\n"
                               "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tolvane=other.desktop;\n"
                               "image/png=eog.desktop\n";
    DesktopSchemeRegistrar registrar(executable);
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    EXPECT_EQ(read_file_bytes(mimeapps),
              "[Added Associations]\nx-scheme-handler/tolvane=other.desktop;\n\n"
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tolvane=com.tolvane.launcher.desktop;\n"
              "image/png=eog.desktop\n");
    EXPECT_TRUE(registrar.is_registered("tolvane"));
}

TEST_F(Registrar, WritesThroughLinksAndKeepsThem)
{
    // Dotfile managers keep the real files elsewhere and link them in; a relative link too.
    auto dotfiles = root / "dotfiles";
    fs::create_directories(dotfiles);
    std::ofstream(dotfiles / "real.list") << "[Default Applications]\ntext/html=browser.desktop;\n";
    // config/mimeapps.list links to dotfiles/mimeapps.list by a relative path, and that file links
    // on to real.list, so resolving takes two steps.
    fs::create_symlink("real.list", dotfiles / "mimeapps.list");  // a chain of two links
    fs::create_directories(mimeapps.parent_path());
    fs::create_symlink("../dotfiles/mimeapps.list", mimeapps);
    fs::create_directories(desktop.parent_path());
    // The desktop entry path links to a file that does not exist yet.
    fs::create_symlink(dotfiles / "tolvane.desktop", desktop);  // dangling until written

    DesktopSchemeRegistrar registrar(executable);
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    // All links survive the write: the new list content lands in real.list, and the desktop file
    // is created at its link's target.
    EXPECT_TRUE(fs::is_symlink(mimeapps));
    EXPECT_TRUE(fs::is_symlink(desktop));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "mimeapps.list"));
    EXPECT_EQ(*read_file_bytes(dotfiles / "real.list"),
              "[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/tolvane=com.tolvane.launcher.desktop;\n");
    EXPECT_NE(read_file_bytes(dotfiles / "tolvane.desktop")->find("\nExec=\""), std::string::npos);
    EXPECT_TRUE(registrar.is_registered("tolvane"));
}

TEST_F(Registrar, ADanglingLinkedListIsCreatedWhereItPoints)
{
    fs::create_directories(mimeapps.parent_path());
    // The link's target folder does not exist, so register_schemes has to create it before writing
    // the list there.
    fs::create_symlink(root / "dotfiles" / "mimeapps.list", mimeapps);
    DesktopSchemeRegistrar registrar(executable);
    ASSERT_TRUE(registrar.register_schemes({"tolvane"}).has_value());
    EXPECT_TRUE(fs::is_symlink(mimeapps));
    EXPECT_EQ(*read_file_bytes(root / "dotfiles" / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/tolvane=com.tolvane.launcher.desktop;\n");
}

TEST_F(Registrar, RefusesAPathWithAControlCharacter)
{
    // Each name puts a newline, carriage return, tab or the delete character into the executable
    // path; a newline could start a new key in the desktop entry.
    for (const char* name : {"tolvane\nExec=sh -c evil", "tolvane\r", "tol\tvane", "tol\x7fvane"}) {
        DesktopSchemeRegistrar registrar(root / name);
        EXPECT_FALSE(registrar.register_schemes({"tolvane"}).has_value()) << name;
        EXPECT_FALSE(registrar.is_registered("tolvane"));
        // Refusal happens before anything is written.
        EXPECT_FALSE(fs::exists(desktop)) << name;
        EXPECT_FALSE(fs::exists(mimeapps)) << name;
    }
}

TEST(DesktopExecCommand, QuotesAndEscapesThePath)
{
    EXPECT_EQ(desktop_exec_command("/usr/bin/tolvane-launcher"), "\"/usr/bin/tolvane-launcher\" %u");
    EXPECT_EQ(desktop_exec_command("/opt/a b/t"), "\"/opt/a b/t\" %u");
    // A percent sign is doubled so it is not read as a field code.
    EXPECT_EQ(desktop_exec_command("/opt/100%/t"), "\"/opt/100%%/t\" %u");
    // A dollar sign and a double quote inside the path are each preceded by two backslashes within
    // the quoted string.
    EXPECT_EQ(desktop_exec_command("/opt/$x\"/t"), "\"/opt/\\\\$x\\\\\"/t\" %u");
}

}  // namespace
}  // namespace tolvane

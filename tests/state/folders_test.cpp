/*
 * Tests how resolve_user_folders and runtime_folder derive the launcher's folders from HOME and
 * the XDG variables. FixturesMode::On moves every folder into a separate "fixtures" subfolder.
 * Each test sets the variables it reads.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "state/folders.h"

namespace tolvane {
namespace {

// Each test sets the environment it needs; ctest runs every test in its own process.
void set_environment(const char* name, const char* value)
{
    // A null value removes the variable, so a test can simulate it being unset rather than empty.
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(UserFolders, FromXdgVariablesWithFallbacksUnderHome)
{
    set_environment("HOME", "/home/ada");
    set_environment("XDG_CONFIG_HOME", "/cfg");
    set_environment("XDG_DATA_HOME", "relative/data");  // relative values fall back
    set_environment("XDG_CACHE_HOME", nullptr);

    auto folders = resolve_user_folders(FixturesMode::Off);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(folders->data_dir, "/cfg/com.tolvane.launcher");
    // The relative XDG_DATA_HOME is ignored, so local_dir is built from HOME; data_dir comes from
    // XDG_CONFIG_HOME.
    EXPECT_EQ(folders->local_dir, "/home/ada/.local/share/com.tolvane.launcher");
    EXPECT_EQ(folders->cache_dir, "/home/ada/.cache/com.tolvane.launcher");
    // The default install folder sits under the data location as "Tolvane/Games", outside the
    // app-id folder.
    EXPECT_EQ(folders->default_install_dir, "/home/ada/.local/share/Tolvane/Games");
}

TEST(UserFolders, FixturesModeKeepsEverythingApart)
{
    set_environment("HOME", "/home/ada");
    set_environment("XDG_CONFIG_HOME", nullptr);
    set_environment("XDG_DATA_HOME", "/data");
    set_environment("XDG_CACHE_HOME", "/cache");

    auto folders = resolve_user_folders(FixturesMode::On);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(folders->data_dir, "/home/ada/.config/com.tolvane.launcher/fixtures");
    EXPECT_EQ(folders->local_dir, "/data/com.tolvane.launcher/fixtures");
    EXPECT_EQ(folders->cache_dir, "/cache/com.tolvane.launcher/fixtures");
    // In fixtures mode the install folder is "games" inside the fixtures data folder, apart from
    // the normal Tolvane/Games location.
    EXPECT_EQ(folders->default_install_dir, "/data/com.tolvane.launcher/fixtures/games");
}

TEST(UserFolders, WithoutHomeUsesThePasswdEntry)
{
    set_environment("HOME", nullptr);
    set_environment("XDG_CONFIG_HOME", nullptr);
    // With HOME unset, home_folder must still give an absolute path from the passwd entry.
    auto home = home_folder();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->is_absolute());
    auto folders = resolve_user_folders(FixturesMode::Off);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(folders->data_dir, *home / ".config" / "com.tolvane.launcher");
}

TEST(RuntimeFolder, PrefersXdgRuntimeDir)
{
    set_environment("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(runtime_folder(), "/run/user/7/com.tolvane.launcher");
    set_environment("XDG_RUNTIME_DIR", nullptr);
    // Without XDG_RUNTIME_DIR the folder is placed directly in /tmp; only the parent is checked,
    // because the name itself is not fixed here.
    EXPECT_EQ(runtime_folder().parent_path(), "/tmp");
}

}  // namespace
}  // namespace tolvane

/*
 * Tests for start-up setup: the variable parsers for fixtures mode and the API base, the choice of
 * fixtures folder, and setup_app run against a throwaway home. Environment saves each variable's
 * first value before changing it and restores them all on destruction, so tests can change HOME
 * and the XDG variables freely. The Setup fixture clears the launcher's variables and builds a
 * DeepLinkService over a DesktopSchemeRegistrar for a fake executable. It then calls setup_app
 * with background work skipped, and the tests inspect the resulting state and the files written
 * under the temporary home.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deeplink/deep_link_service.h"
#include "setup/setup.h"
#include "shell/desktop_scheme_registrar.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::TestApp;
namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back afterwards.
class Environment {
public:
    // A variable that was unset before the first set is removed again, not set to an empty string.
    ~Environment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value)
    {
        // Only the first change of a name records its old value, so setting the same name twice
        // still restores the value from before the test.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // nullopt marks a variable that was absent, as distinct from one that was set to
            // empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A null value unsets the variable, which lets cases test the unset path.
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // Keyed by variable name; an empty optional means restore by unsetting.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(FixturesEnabled, OnlyForExactlyOneYesOrTrue)
{
    // Only the exact strings "1", "yes" and "true" enable fixtures. Case changes, padding, other
    // truthy words, the empty string and an unset variable all leave fixtures off.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1", true},      {"yes", true},  {"true", true},  {"TRUE", false}, {"Yes", false}, {" 1", false},
        {"true ", false}, {"", false},    {"0", false},    {"on", false},   {nullptr, false},
    };
    Environment environment;
    for (const auto& [value, enabled] : cases) {
        environment.set("TOLVANE_FIXTURES", value);
        EXPECT_EQ(fixtures_enabled(), enabled) << (value ? value : "(unset)");
    }
    // A value that is not valid text also reads as disabled.
    environment.set("TOLVANE_FIXTURES", "\xff");
    EXPECT_FALSE(fixtures_enabled());
}

TEST(ApiBaseOverride, TrimmedWithoutTrailingSlashesAndOnlyForWebBases)
{
    const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases = {
        {" https://api.test/api/v1/// ", "https://api.test/api/v1"},
        {"\u00a0http://127.0.0.1:8080/api/v1\n", "http://127.0.0.1:8080/api/v1"},
        {"https://api.test", "https://api.test"},
        {"http://", std::nullopt},
        {"https://", std::nullopt},
        {"HTTPS://api.test", std::nullopt},
        {"ftp://api.test", std::nullopt},
        {"///", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(api_base_override(value), expected) << (value ? *value : "(unset)");
}

TEST(DefaultFixturesFolder, InstalledBesideTheExecutableElseTheBuildTree)
{
    TempDir root;
    fs::create_directories(root / "usr" / "bin");
    // Without a share/tolvane-launcher/fixtures folder beside the executable's bin folder, the
    // compiled-in build-tree path is chosen.
    EXPECT_EQ(default_fixtures_folder(root / "usr" / "bin" / "tolvane-launcher"), fs::path(TOLVANE_DEFAULT_FIXTURES_DIR));
    fs::create_directories(root / "usr" / "share" / "tolvane-launcher" / "fixtures");
    // Once that folder exists it wins: for root/usr/bin/tolvane-launcher the result is
    // root/usr/share/tolvane-launcher/fixtures.
    EXPECT_EQ(default_fixtures_folder(root / "usr" / "bin" / "tolvane-launcher"),
              root / "usr" / "share" / "tolvane-launcher" / "fixtures");
    // An empty executable path also falls back to the build-tree folder.
    EXPECT_EQ(default_fixtures_folder({}), fs::path(TOLVANE_DEFAULT_FIXTURES_DIR));
}

// A home of its own for each setup, with the launcher's variables cleared.
struct Setup : ::testing::Test {
    TempDir root;
    // test.app is the application object that setup_app fills; the folder passed here is not used
    // by these tests.
    TestApp test{root / "unused"};
    Environment environment;
    // Only needs to be a path, since it is written into the desktop entry's Exec line and never
    // run.
    fs::path executable = root / "opt" / "tolvane" / "tolvane-launcher";

    void SetUp() override
    {
        // Points the home at the temporary root and clears the XDG overrides so every folder
        // derives from HOME; for example, data_dir becomes root/home/.config/com.tolvane.launcher.
        environment.set("HOME", (root / "home").c_str());
        environment.set("XDG_CONFIG_HOME", nullptr);
        environment.set("XDG_DATA_HOME", nullptr);
        environment.set("XDG_CACHE_HOME", nullptr);
        for (const char* name : {"TOLVANE_FIXTURES", "TOLVANE_FIXTURES_DIR", "TOLVANE_API"}) environment.set(name, nullptr);
    }

    // Each call builds a fresh registrar and deep-link service from args, so a second call in the
    // same test re-runs setup under the current environment.
    Result<void> run(std::vector<std::string> args = {"tolvane-launcher"})
    {
        DesktopSchemeRegistrar registrar(executable);
        DeepLinkService deep_links(std::move(args), &registrar);
        SetupOptions options;
        // Skipping background work limits setup's effects to what the call does before it returns.
        options.background = BackgroundWork::Skip;
        options.executable = executable;
        return setup_app(test.app, deep_links, options);
    }

    fs::path home() const { return root / "home"; }
};

TEST_F(Setup, FoldersRegistryAndSchemeOutsideFixturesMode)
{
    // TOLVANE_FIXTURES_DIR is set but ignored because fixtures mode is off, so fixtures_dir stays
    // empty.
    environment.set("TOLVANE_FIXTURES_DIR", "/somewhere");
    environment.set("TOLVANE_API", "http://127.0.0.1:9/api/v1/");
    ASSERT_TRUE(run().has_value());
    const auto& state = *test.app.state;
    EXPECT_EQ(state.data_dir, home() / ".config" / "com.tolvane.launcher");
    EXPECT_EQ(state.cache_dir, home() / ".cache" / "com.tolvane.launcher");
    EXPECT_EQ(state.local_dir, home() / ".local" / "share" / "com.tolvane.launcher");
    EXPECT_EQ(state.default_install_dir, home() / ".local" / "share" / "Tolvane" / "Games");
    EXPECT_FALSE(state.fixtures_dir.has_value());
    // The trailing slash of the TOLVANE_API value is stripped, as in the override cases.
    EXPECT_EQ(state.api_env, "http://127.0.0.1:9/api/v1");
    EXPECT_TRUE(state.http && state.download_http);

    struct stat info{};
    ASSERT_EQ(::stat(state.data_dir.c_str(), &info), 0);
    // The data folder is private to the owner, with permission bits 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(state.cache_dir));
    // A fresh install registry holds an empty JSON object.
    EXPECT_EQ(read_file_bytes(state.local_dir / "installs.json"), "{}");

    auto desktop = read_file_bytes(home() / ".local" / "share" / "applications" / "com.tolvane.launcher.desktop");
    ASSERT_TRUE(desktop.has_value());
    // Outside fixtures mode setup registers the scheme: the desktop entry quotes the executable
    // and passes %u, and mimeapps.list makes it the default handler.
    EXPECT_NE(desktop->find("Exec=\"" + executable.string() + "\" %u\n"), std::string::npos);
    EXPECT_NE(desktop->find("MimeType=x-scheme-handler/tolvane;\n"), std::string::npos);
    EXPECT_EQ(read_file_bytes(home() / ".config" / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/tolvane=com.tolvane.launcher.desktop;\n");
}

TEST_F(Setup, FixturesModeKeepsFilesApartAndLeavesTheSchemeAlone)
{
    environment.set("TOLVANE_FIXTURES", "1");
    // XDG_DATA_HOME moves local_dir and the install folder under root/data, while config and cache
    // still derive from HOME.
    environment.set("XDG_DATA_HOME", (root / "data").c_str());
    ASSERT_TRUE(run({"tolvane-launcher", "tolvane://game/moss"}).has_value());
    const auto& state = *test.app.state;
    // Fixtures mode adds a fixtures subfolder to each folder, so its files stay apart from a
    // normal install.
    EXPECT_EQ(state.data_dir, home() / ".config" / "com.tolvane.launcher" / "fixtures");
    EXPECT_EQ(state.cache_dir, home() / ".cache" / "com.tolvane.launcher" / "fixtures");
    EXPECT_EQ(state.local_dir, root / "data" / "com.tolvane.launcher" / "fixtures");
    EXPECT_EQ(state.default_install_dir, root / "data" / "com.tolvane.launcher" / "fixtures" / "games");
    EXPECT_EQ(state.fixtures_dir, fs::path(TOLVANE_DEFAULT_FIXTURES_DIR));
    // Fixtures mode writes no desktop entry and no mimeapps.list.
    EXPECT_FALSE(fs::exists(root / "data" / "applications"));
    EXPECT_FALSE(fs::exists(home() / ".config" / "mimeapps.list"));
    // The launch's link still waits for the page.
    EXPECT_EQ(nlohmann::json(state.pending_deeplinks).dump(), R"([{"action":"game","slug":"moss"}])");

    // A set TOLVANE_FIXTURES_DIR is used exactly as given, untrimmed and relative, unlike the API
    // override.
    environment.set("TOLVANE_FIXTURES_DIR", " relative/fixtures ");
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(test.app.state->fixtures_dir, fs::path(" relative/fixtures "));
}

TEST_F(Setup, SettingsAndSignInAreLoadedAndInstalledGamesAdopted)
{
    auto data_dir = home() / ".config" / "com.tolvane.launcher";
    fs::create_directories(data_dir);
    // Settings with auto_update_games false and a saved sign-in are written where setup reads them
    // before it runs.
    std::ofstream(data_dir / "settings.json") << R"({"install_dir":"","auto_update_games":false,"api_base":""})";
    std::ofstream(data_dir / "auth.json") << R"({"token":"t","user":{"id":1}})";
    auto game = home() / ".local" / "share" / "Tolvane" / "Games" / "moss";
    fs::create_directories(game);
    // A game folder under the default install folder holds a .tolvane.json manifest whose dir
    // field is empty.
    std::ofstream(game / ".tolvane.json") << R"({"slug":"moss","title":"Moss","version":"1","build_id":1,"platform":"linux",)"
                                             R"("arch":"x64","kind":"zip","exec":"moss","installed_at":"x","size":1,"dir":""})";
    ASSERT_TRUE(run().has_value());
    const auto& state = *test.app.state;
    EXPECT_FALSE(state.settings.auto_update_games);
    ASSERT_TRUE(state.auth.has_value());
    EXPECT_EQ(state.auth->token, "t");
    ASSERT_TRUE(state.installed.contains("moss"));
    // Adoption records the folder where the manifest was found, not the manifest's empty dir
    // field.
    EXPECT_EQ(state.installed.at("moss").dir, game.string());
}

}  // namespace
}  // namespace tolvane

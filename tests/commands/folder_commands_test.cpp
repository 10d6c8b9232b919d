/*
 * Checks the folder and settings commands: reading cached answers, sizing and clearing the cache,
 * asking the folder dialog where to install, opening a game's folder, and settings_set.
 * settings_set either applies a whole patch, writes settings.json and answers the effective
 * values, or refuses it with a code and message and changes nothing in memory or on disk. The
 * SettingsSet tests run against the fixture's fake store, whose base is what the answers report as
 * api_base.
 */
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "commands/folder_commands.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Writes count bytes of 'x' after making the parent folders, giving files of a known size.
void write_bytes(const fs::path& path, std::size_t count)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

TEST(CacheGet, AnswersTheStoredValueOrNull)
{
    TempDir root;
    testing::TestApp test(root.path());
    // 120 characters is past the length kept as a name, so this key is stored under a digest name.
    std::string long_key(120, 'k');
    cache_put(test.state(), long_key, json{{"a", 1}});
    cache_put(test.state(), "game-moss", json{{"title", "Moss"}});
    // A file holding text that is not JSON; reading it answers null, the same as a key never
    // stored.
    std::ofstream(cache_path(test.state(), "broken")) << "{nope";
    EXPECT_EQ(cache_get(test.state(), long_key), json({{"a", 1}}));
    EXPECT_EQ(cache_get(test.state(), "game-moss"), json({{"title", "Moss"}}));
    EXPECT_EQ(cache_get(test.state(), "broken"), json(nullptr));
    EXPECT_EQ(cache_get(test.state(), "never"), json(nullptr));

    // Store answers are cached up to their own cap, far above the small state files' one.
    // Its size is counted as it grows: dumping it again at every step took minutes on a busy machine.
    json large = json::array();
    // Each element adds 4096 characters plus two quotes and a comma to the dump, starting from 2
    // for the brackets, so the loop can stop past MAX_RECORD_FILE_BYTES without dumping the array
    // at each step.
    for (std::uint64_t index = 0, size = 2; size <= MAX_RECORD_FILE_BYTES; ++index, size += 4096 + 3)
        large.push_back(std::string(4096, static_cast<char>('a' + index % 26)));
    ASSERT_GT(large.dump().size(), MAX_RECORD_FILE_BYTES);
    cache_put(test.state(), "catalog-large", large);
    EXPECT_EQ(cache_get(test.state(), "catalog-large"), large);
    // Padding the file past MAX_STORE_ANSWER_BYTES makes it too large to read, which answers null.
    fs::resize_file(cache_path(test.state(), "catalog-large"), MAX_STORE_ANSWER_BYTES + 1);
    EXPECT_EQ(cache_get(test.state(), "catalog-large"), json(nullptr));
}

TEST(CacheDirSize, CountsFilesAtAnyDepthButNoLinks)
{
    TempDir root;
    auto cache = root / "cache";
    // A folder that does not exist counts as 0 bytes.
    EXPECT_EQ(cache_dir_size(cache), 0u);
    write_bytes(cache / "installs.json", 10);
    write_bytes(cache / "json" / "home.json", 100);
    write_bytes(cache / "img" / "a" / "b" / "c", 1000);
    write_bytes(root / "outside" / "big", 50000);
    fs::create_symlink(root / "outside" / "big", cache / "img" / "link-to-file");
    // Links to a 50000-byte file and to the folder holding it: 10 + 100 + 1000 = 1110 shows
    // neither link was followed.
    fs::create_directory_symlink(root / "outside", cache / "link-to-folder");
    EXPECT_EQ(cache_dir_size(cache), 1110u);
}

TEST(CacheClear, RemovesBothCachesAndNothingElse)
{
    TempDir root;
    testing::TestApp test(root.path());
    auto cache = test.state().cache_dir;
    write_bytes(cache / "installs.json", 10);
    write_bytes(cache / "img" / "ab", 10);
    write_bytes(cache / "games" / "moss" / "game", 10);
    // Clears the image folder while installs.json and the games folder stay.
    cache_clear(test.app);
    EXPECT_FALSE(fs::exists(cache / "img"));
    EXPECT_TRUE(fs::exists(cache / "installs.json"));
    EXPECT_TRUE(fs::exists(cache / "games" / "moss" / "game"));
    // The 20 bytes left are installs.json and the game file, 10 each.
    EXPECT_EQ(cache_info(test.app), 20u);
}

// Dialog that records the title and start folder it was given and answers at once with answer,
// which is nothing until a test sets it.
struct AnsweringDialog final : FolderDialog {
    std::optional<fs::path> answer;
    std::string title;
    fs::path start_folder;
    void pick_folder(const std::string& asked, const fs::path& start,
                     std::function<void(std::optional<fs::path>)> done) override
    {
        title = asked;
        start_folder = start;
        done(answer);
    }
};

TEST(PickFolder, AnswersThePickedPathOrNothing)
{
    TempDir root;
    testing::TestApp test(root.path());
    AnsweringDialog dialog;
    test.app.folder_dialog = &dialog;
    // With no answer set the dialog yields nothing, and so does pick_folder.
    EXPECT_EQ(pick_folder(test.app), std::nullopt);
    EXPECT_EQ(dialog.title, "Choose install folder");
    dialog.answer = "/srv/games";
    EXPECT_EQ(pick_folder(test.app), "/srv/games");
}

TEST(PickFolder, OpensOnTheInstallRootOrItsNearestExistingParent)
{
    TempDir root;
    testing::TestApp test(root.path());
    AnsweringDialog dialog;
    test.app.folder_dialog = &dialog;
    auto chosen = root / "my games" / "tolvane";
    auto set_install_dir = [&](const std::string& folder) {
        std::unique_lock lock(test.state().settings_mutex);
        test.state().settings.install_dir = folder;
    };
    struct Case {
        std::string install_dir;
        bool made;  // whether the folder exists
        fs::path expected;
    };
    // An existing chosen folder opens as is; a missing one opens at root, its nearest existing
    // parent; an empty setting means the default root, whose nearest existing parent is local_dir.
    const Case cases[] = {
        {chosen.string(), true, chosen},
        {(root / "not yet" / "games").string(), false, root.path()},
        // Before the first install the default root does not exist yet.
        {"", false, test.state().local_dir},
    };
    for (const auto& c : cases) {
        set_install_dir(c.install_dir);
        if (c.made) fs::create_directories(c.install_dir);
        (void)pick_folder(test.app);
        EXPECT_EQ(dialog.start_folder, c.expected) << c.install_dir;
    }
    // Walks up from an absolute path to /proc, its first existing part; a relative path with no
    // existing part gives an empty path.
    EXPECT_EQ(nearest_existing_folder("/proc/no/such/folder"), fs::path("/proc"));
    EXPECT_EQ(nearest_existing_folder("relative/nowhere"), fs::path());
}

TEST(OpenGameFolder, OpensTheInstalledFolder)
{
    TempDir root;
    testing::TestApp test(root.path());
    {
        std::unique_lock lock(test.state().installed_mutex);
        test.state().installed["moss"] = InstallRecord{.slug = "moss", .dir = "/games/moss"};
    }
    // An unknown slug is refused with code "not_installed" and nothing is opened; only moss's
    // recorded dir reaches the opener.
    auto missing = open_game_folder(test.app, "fern");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "not_installed");
    EXPECT_EQ(missing.error().message, "This game isn't installed");
    EXPECT_TRUE(open_game_folder(test.app, "moss").has_value());
    EXPECT_EQ(test.opener.opened(), std::vector<std::string>{"/games/moss"});
}

class SettingsSet : public testing::StoreTest {
protected:
    // settings.json lives in the data folder, not in the cache.
    fs::path settings_file() { return state().data_dir / "settings.json"; }
    std::string settings_text()
    {
        auto bytes = read_file_bytes(settings_file());
        return bytes.value_or("<none>");
    }
    Settings current()
    {
        std::shared_lock lock(state().settings_mutex);
        // Copied under a shared lock so each comparison sees the whole of the settings at one
        // moment.
        return state().settings;
    }
};

TEST_F(SettingsSet, AppliesEachMemberAndAnswersTheEffectiveValues)
{
    auto folder = dir / "chosen games";
    // Leading spaces and a trailing ideographic space (U+3000) are trimmed, and the folder is
    // created.
    auto answer = settings_set(app(), json{{"install_dir", "  " + folder.string() + "\u3000"}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(current().install_dir, folder.string());
    EXPECT_EQ((*answer)["install_root"], folder.string());
    EXPECT_EQ((*answer)["api_base"], store.base());
    EXPECT_EQ((*answer)["settings"], json({{"install_dir", folder.string()}, {"auto_update_games", true}, {"api_base", ""}}));
    // Written with two-space indents and members in the order install_dir, auto_update_games,
    // api_base.
    EXPECT_EQ(settings_text(), "{\n  \"install_dir\": \"" + folder.string() +
                                   "\",\n  \"auto_update_games\": true,\n  \"api_base\": \"\"\n}");

    // A blank install_dir after trimming clears the setting, and the answer falls back to the
    // default install root.
    answer = settings_set(app(), json{{"install_dir", " \t "}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["install_root"], state().default_install_dir.string());

    // Members of the wrong kind are ignored; the file is still written.
    fs::remove(settings_file());
    answer = settings_set(app(), json{{"install_dir", 5}, {"auto_update_games", "yes"}, {"api_base", nullptr}});
    ASSERT_TRUE(answer.has_value());
    // All three members were ignored; Settings{} matches because the previous patch already
    // cleared install_dir.
    EXPECT_EQ(current(), Settings{});
    EXPECT_TRUE(fs::exists(settings_file()));
    // A patch that is not an object is not refused either, and settings.json is written again each
    // time.
    for (const json& patch : {json(nullptr), json::array({1}), json("text")}) {
        fs::remove(settings_file());
        EXPECT_TRUE(settings_set(app(), patch).has_value()) << patch;
        EXPECT_TRUE(fs::exists(settings_file())) << patch;
    }
}

TEST_F(SettingsSet, ApiBaseIsNormalisedAndAChangeDropsTheCachedAnswers)
{
    auto cached = cache_path(state(), "home");
    struct Case {
        std::string api_base;
        std::string stored;  // the setting afterwards
        bool cache_removed;
    };
    const Case cases[] = {
        {" https://a.example/api/v1// ", "https://a.example/api/v1", true},
        {"https://a.example/api/v1", "https://a.example/api/v1", false},
        {"http://b.example", "http://b.example", true},
        {"", "", true},
        {"  ", "", false},
    };
    for (const auto& c : cases) {
        cache_put(state(), "home", json{{"a", 1}});
        // An image file that must survive every change: only the cached JSON answers are dropped.
        write_bytes(state().cache_dir / "img" / "x", 1);
        auto answer = settings_set(app(), json{{"api_base", c.api_base}});
        ASSERT_TRUE(answer.has_value()) << c.api_base;
        EXPECT_EQ(current().api_base, c.stored) << c.api_base;
        EXPECT_EQ(fs::exists(cached), !c.cache_removed) << c.api_base;
        EXPECT_TRUE(fs::exists(state().cache_dir / "img" / "x"));
        // The environment's base wins in the answer.
        EXPECT_EQ((*answer)["api_base"], store.base());
    }
}

TEST_F(SettingsSet, ARefusedPatchChangesNothingInMemoryOrOnDisk)
{
    // A known base is stored first, so each refused patch can be seen to keep it.
    ASSERT_TRUE(settings_set(app(), json{{"api_base", "https://kept.example"}}).has_value());
    auto before_text = settings_text();
    auto before = current();
    auto file = dir / "a-file";
    write_bytes(file, 1);
    auto new_folder = dir / "never-made";
    // Installed games, one recorded through a link and an odd spelling: a game's uninstall would
    // delete an install folder inside its own, whichever way either is spelled.
    auto games = dir / "games";
    fs::create_directories(games / "moss");
    fs::create_directories(games / "fern");
    fs::create_directory_symlink(games, dir / "linked-games");
    {
        std::unique_lock lock(state().installed_mutex);
        state().installed["moss"] = InstallRecord{.slug = "moss", .title = "Moss", .dir = (games / "moss").string()};
        state().installed["fern"] =
            InstallRecord{.slug = "fern", .title = "Fern", .dir = (dir / "linked-games" / "fern").string() + "/."};
        // Entries whose record could not be read at start: one whose folder is there, one on a
        // disk not mounted now, known by its spelling only.
        state().unreadable_installs["ivy"] = (games / "ivy").string();
        state().unreadable_installs["reed"] = (dir / "unmounted" / "reed").string();
    }
    // ivy's folder exists but reed's never does, so reed can only be matched by its path as
    // written.
    fs::create_directories(games / "ivy");
    const std::string inside_moss = "Can't use that folder: it is within the folder of the installed game Moss";
    const std::string inside_fern = "Can't use that folder: it is within the folder of the installed game Fern";
    struct Case {
        json patch;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {{{"api_base", "HTTPS://x.example"}}, "api_base", "The API base must start with https:// or http://"},
        {{{"api_base", "ftp://x.example"}}, "api_base", "The API base must start with https:// or http://"},
        {{{"install_dir", new_folder.string()}, {"auto_update_games", false}, {"api_base", "x"}}, "api_base",
         "The API base must start with https:// or http://"},
        {{{"install_dir", (file / "sub").string()}, {"auto_update_games", false}}, "install_dir",
         "Can't use that folder: "},
        {{{"install_dir", file.string()}}, "install_dir", "Can't use that folder: "},
        {{{"install_dir", " relative-games/sub "}}, "install_dir", "Can't use that folder: it must be an absolute path"},
        {{{"install_dir", "~/Games"}, {"auto_update_games", false}}, "install_dir",
         "Can't use that folder: it must be an absolute path"},
        {{{"install_dir", (games / "moss" / "more-games").string()}}, "install_dir", inside_moss},
        {{{"install_dir", (games / "moss").string() + "/"}}, "install_dir", inside_moss},
        {{{"install_dir", (dir / "linked-games" / "moss" / "more-games").string()}}, "install_dir", inside_moss},
        {{{"install_dir", (games / "fern" / "saves" / ".." / "more-games").string()}}, "install_dir", inside_fern},
        {{{"install_dir", (dir / "linked-games" / "ivy" / "more-games").string()}}, "install_dir",
         "Can't use that folder: it is within the folder of the installed game ivy"},
        {{{"install_dir", (dir / "unmounted" / "reed" / "more-games").string()}}, "install_dir",
         "Can't use that folder: it is within the folder of the installed game reed"},
    };
    for (const auto& c : cases) {
        auto answer = settings_set(app(), c.patch);
        ASSERT_FALSE(answer.has_value()) << c.patch;
        EXPECT_EQ(answer.error().code, c.code) << c.patch;
        EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
        // Every refusal carries a reason after the common prefix.
        EXPECT_GT(answer.error().message.size(), std::string("Can't use that folder: ").size());
        EXPECT_EQ(current(), before) << c.patch;
        EXPECT_EQ(settings_text(), before_text) << c.patch;
    }
    EXPECT_FALSE(fs::exists(new_folder));
    EXPECT_FALSE(fs::exists(games / "moss" / "more-games"));
    EXPECT_FALSE(fs::exists(games / "fern" / "more-games"));
    // Relative names resolve against the working folder, so this shows nothing was made there.
    EXPECT_FALSE(fs::exists("relative-games"));
    EXPECT_FALSE(fs::exists("~"));
}

TEST_F(SettingsSet, AFolderThatCannotBeWrittenIsRefused)
{
    ASSERT_TRUE(settings_set(app(), json{{"install_dir", (dir / "kept").string()}}).has_value());
    auto before_text = settings_text();
    auto before = current();
    auto file = dir / "a-file";
    write_bytes(file, 1);
    auto locked = dir / "locked";
    fs::create_directories(locked);
    // The owner may read and enter the folder but not write to it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string unwritable = "Can't use that folder: files can't be written there (";
    struct Case {
        std::string folder;
        std::string message;  // how the refusal starts
    };
    std::vector<Case> cases = {
        {"/proc", unwritable + "No such file or directory)"},
        {"/sys", unwritable + "Permission denied)"},
        {(file / "games").string(), "Can't use that folder: "},
    };
    // Root writes into a folder whatever its mode says.
    if (::geteuid() != 0) cases.push_back({locked.string(), unwritable + "Permission denied)"});
    for (const auto& c : cases) {
        auto answer = settings_set(app(), json{{"install_dir", c.folder}});
        ASSERT_FALSE(answer.has_value()) << c.folder;
        EXPECT_EQ(answer.error().code, "install_dir") << c.folder;
        EXPECT_TRUE(answer.error().message.starts_with(c.message)) << c.folder << ": " << answer.error().message;
        EXPECT_GT(answer.error().message.size(), std::string("Can't use that folder: ").size()) << answer.error().message;
        EXPECT_EQ(current(), before) << c.folder;
        EXPECT_EQ(settings_text(), before_text) << c.folder;
    }

    // A writable folder is taken, existing or new, and keeps nothing of the test.
    for (const auto& folder : {dir / "existing", dir / "new" / "games"}) {
        if (folder.filename() == "existing") fs::create_directories(folder);
        auto answer = settings_set(app(), json{{"install_dir", folder.string()}});
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(current().install_dir, folder.string());
        // The write check leaves nothing behind in the chosen folder.
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
    }
}

TEST_F(SettingsSet, SwitchingAutomaticUpdatesOnChecksOnce)
{
    {
        std::unique_lock lock(state().installed_mutex);
        state().installed["moss"] = InstallRecord{.slug = "moss", .version = "1.0", .build_id = 1};
    }
    store.route("POST", "/updates/check", testing::json_answer(200, R"({"updates":[]})"));
    // Automatic updates are on by default, so this first patch changes nothing; only the later
    // switch from false back to true runs an update check.
    ASSERT_TRUE(settings_set(app(), json{{"auto_update_games", true}}).has_value());
    ASSERT_TRUE(settings_set(app(), json{{"auto_update_games", false}}).has_value());
    EXPECT_FALSE(current().auto_update_games);
    ASSERT_TRUE(settings_set(app(), json{{"auto_update_games", true}}).has_value());
    // The check runs in the background, so the test waits for the request and the event that
    // follows before counting.
    ASSERT_TRUE(store.wait_for_requests("POST", "/updates/check", 1));
    ASSERT_TRUE(test_app.events.wait_for("updates://available"));
    // Exactly one check across all three patches.
    EXPECT_EQ(store.requests_to("POST", "/updates/check").size(), 1u);
}

}  // namespace
}  // namespace tolvane

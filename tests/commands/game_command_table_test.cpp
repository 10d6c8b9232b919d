/*
 * Checks the game command table from two sides: each listed command is registered with the
 * expected sync or async mode and the table holds exactly these commands, and the dispatcher
 * rejects missing or ill-typed arguments before any command body runs. Dispatch answers arrive
 * through a callback, so each case waits on a promise for the result.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

TEST(GameCommandTable, ModesFollowWhatEachCommandWaitsOn)
{
    // Pairs each command name with its expected mode; the size check at the end means a command
    // added to the spec table without a row here fails the test.
    const std::pair<const char*, CommandMode> commands[] = {
        {"cache_get", CommandMode::Sync},          {"dl_pause", CommandMode::Sync},
        {"dl_resume", CommandMode::Sync},          {"dl_cancel", CommandMode::Sync},
        {"dl_dismiss", CommandMode::Sync},         {"update_game", CommandMode::Sync},
        {"play_game", CommandMode::Sync},          {"settings_set", CommandMode::Async},
        {"open_game_folder", CommandMode::Sync},   {"install_game", CommandMode::Async},
        {"uninstall_game", CommandMode::Async},    {"verify_game", CommandMode::Async},
        {"check_game_updates", CommandMode::Async}, {"play_web", CommandMode::Async},
        {"pick_folder", CommandMode::Async},       {"cache_info", CommandMode::Async},
        {"cache_clear", CommandMode::Async},
    };
    for (const auto& [name, mode] : commands) {
        const auto* command = find_command(name);
        // ASSERT ends the test on a missing command, so the mode check below never reads through a
        // null pointer.
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, mode) << name;
    }
    EXPECT_EQ(game_command_specs().size(), std::size(commands));
}

TEST(GameCommandTable, ArgumentsAreDecodedBeforeAnyBodyRuns)
{
    testing::TempDir root;
    testing::TestApp test(root.path());
    // Each case holds a command, its arguments and the exact error text, which names the failing
    // key, the command, and the decoder's own message.
    const std::tuple<const char*, nlohmann::json, std::string> cases[] = {
        {"dl_pause", nlohmann::json::object(),
         "invalid args `slug` for command `dl_pause`: command dl_pause missing required key slug"},
        {"dl_pause", {{"slug", 5}}, "invalid args `slug` for command `dl_pause`: invalid type: integer `5`, expected a string"},
        {"install_game", {{"slug", "moss"}, {"force", "yes"}},
         "invalid args `force` for command `install_game`: invalid type: string \"yes\", expected a boolean"},
        {"settings_set", nlohmann::json::object(),
         "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
        {"play_web", {{"slug", "moss"}, {"title", "Moss"}},
         "invalid args `url` for command `play_web`: command play_web missing required key url"},
        {"cache_get", {{"key", nullptr}}, "invalid args `key` for command `cache_get`: invalid type: null, expected a string"},
    };
    for (const auto& [name, args, text] : cases) {
        std::promise<CommandResult> answer;
        // A true return only says the invocation was accepted; the answer comes through the
        // callback, possibly from another thread for async commands, hence the promise.
        ASSERT_TRUE(dispatch_command(test.app, Invocation{name, args, [&](CommandResult result) {
                                                              answer.set_value(std::move(result));
                                                          }}));
        auto result = answer.get_future().get();
        ASSERT_FALSE(result.has_value()) << name;
        // A decoding failure answers a bare JSON string, not an object with a code, which is how
        // it is told apart from an error raised by a command body.
        EXPECT_EQ(result.error(), nlohmann::ordered_json(text)) << name;
    }
    // A null force counts as not given: the body runs and checks the slug.
    std::promise<CommandResult> answer;
    dispatch_command(test.app, Invocation{"install_game", {{"slug", "Bad"}, {"force", nullptr}}, [&](CommandResult result) {
                                              answer.set_value(std::move(result));
                                          }});
    // This error does come from the body: it is an object with a code, and "Bad" fails the slug
    // check because of its capital letter.
    EXPECT_EQ(answer.get_future().get().error()["code"], "bad_slug");
    // Neither decoding failures nor the slug failure emit any event.
    EXPECT_TRUE(test.events.events().empty());
}

}  // namespace
}  // namespace tolvane

/*
 * Checks the command dispatcher: commands are found by exact name, unknown names are left
 * unanswered for the bridge, exceptions from a body become an internal error answer, and
 * undecodable arguments get error texts in the bridge's own wording. CommandArgs's optional kinds
 * are then checked on their own against their bounds and types.
 */
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_args.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::TestApp;

// Outcome of one dispatch: known is dispatch_command's return, and answer holds the single result
// the callback received, if any.
struct Call {
    bool known = false;
    std::optional<CommandResult> answer;
};

Call call(TestApp& test, std::string command, nlohmann::json args)
{
    Call result;
    std::vector<CommandResult> answers;
    // The callback collects every answer rather than keeping one, so a second answer from the same
    // invocation shows up in the count below.
    result.known = dispatch_command(test.app, Invocation{std::move(command), std::move(args), [&](CommandResult answer) {
                                                             answers.push_back(std::move(answer));
                                                         }});
    EXPECT_LE(answers.size(), 1u);
    if (!answers.empty()) result.answer = std::move(answers.front());
    return result;
}

TEST(Dispatcher, UnknownNamesAreLeftToTheBridgeUnanswered)
{
    TempDir root;
    TestApp test(root.path());
    // Lookup neither folds case nor trims: "UI_LOG", "Bootstrap" and "ui_log " with a trailing
    // space are all unknown, as is the empty name.
    for (const char* name : {"UI_LOG", "Bootstrap", "", "ui_log ", "nope"}) {
        auto result = call(test, name, nlohmann::json::object());
        EXPECT_FALSE(result.known) << name;
        EXPECT_FALSE(result.answer.has_value()) << name;
    }
    EXPECT_EQ(command_not_found_text("UI_LOG"), "Command UI_LOG not found");
    // The name is placed between two spaces as given, so an empty name leaves two spaces in a row.
    EXPECT_EQ(command_not_found_text(""), "Command  not found");
}

TEST(Dispatcher, AThrowingBodyAnswersAnErrorInsteadOfEndingTheProcess)
{
    TempDir root;
    TestApp test(root.path());
    CommandBody out_of_memory = [](const AppHandle&, const nlohmann::json&) -> CommandResult {
        throw std::bad_alloc();
    };
    CommandBody throws_anything = [](const AppHandle&, const nlohmann::json&) -> CommandResult { throw 42; };
    // Both a standard bad_alloc and a thrown int, which derives from no exception type, must be
    // caught.
    for (auto body : {out_of_memory, throws_anything}) {
        auto answer = run_command_body(body, test.app, nlohmann::json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error()["code"], "internal");
        // The error is an object with code "internal" and status 0.
        EXPECT_EQ(answer.error()["status"], 0);
    }
}

TEST(Dispatcher, FindsTheShellCommandsByExactName)
{
    for (const char* name : {"ui_log", "bootstrap", "open_external", "auth_device_cancel"}) {
        const auto* command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->name, name);
        // Each of these shell commands runs synchronously.
        EXPECT_EQ(command->mode, CommandMode::Sync);
    }
    EXPECT_EQ(find_command("Ui_log"), nullptr);
}

struct ArgumentCase {
    const char* command;
    nlohmann::json args;
    const char* text;
};

TEST(Dispatcher, ArgumentsThatCannotBeDecodedGetTheBridgeText)
{
    const std::vector<ArgumentCase> cases = {
        {"ui_log", nlohmann::json::object(), "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
        {"ui_log", nullptr, "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
        {"ui_log", nlohmann::json::array({"x"}),
         "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
        {"ui_log", {{"msg", 5}}, "invalid args `msg` for command `ui_log`: invalid type: integer `5`, expected a string"},
        {"ui_log", {{"msg", nullptr}}, "invalid args `msg` for command `ui_log`: invalid type: null, expected a string"},
        {"ui_log", {{"Msg", "x"}}, "invalid args `msg` for command `ui_log`: command ui_log missing required key msg"},
        {"open_external", {{"url", true}},
         "invalid args `url` for command `open_external`: invalid type: boolean `true`, expected a string"},
        {"open_external", {{"url", {{"a", 1}}}},
         "invalid args `url` for command `open_external`: invalid type: map, expected a string"},
    };
    TempDir root;
    TestApp test(root.path());
    for (const auto& entry : cases) {
        auto result = call(test, entry.command, entry.args);
        ASSERT_TRUE(result.known);
        ASSERT_TRUE(result.answer.has_value());
        ASSERT_FALSE(result.answer->has_value()) << entry.args.dump();
        EXPECT_EQ(result.answer->error(), nlohmann::ordered_json(entry.text)) << entry.args.dump();
    }
    // No decoding failure may reach the opener.
    EXPECT_TRUE(test.opener.opened().empty());
}

TEST(Dispatcher, MembersNoArgumentNamesAreIgnored)
{
    TempDir root;
    TestApp test(root.path());
    // Extra members, even one named like another command's argument, do not fail decoding;
    // open_external opens the url and answers null.
    auto result = call(test, "open_external", {{"url", "https://tolvane.games"}, {"extra", 1}, {"msg", nullptr}});
    ASSERT_TRUE(result.answer.has_value());
    EXPECT_EQ(*result.answer, CommandResult(nlohmann::ordered_json(nullptr)));
    EXPECT_EQ(test.opener.opened(), std::vector<std::string>{"https://tolvane.games"});
}

// The decoder's kinds the later commands use: optional texts, flags and unsigned 32-bit numbers.
TEST(CommandArgsKinds, OptionalValuesAndUnsignedBounds)
{
    struct Case {
        nlohmann::json value;
        std::optional<std::uint32_t> decoded;
        const char* error;  // nullptr: decodes
    };
    const std::vector<Case> cases = {
        {0, 0u, nullptr},
        {4294967295u, 4294967295u, nullptr},
        {nullptr, std::nullopt, nullptr},
        {-1, std::nullopt, "invalid args `page` for command `api_catalog`: invalid type: integer `-1`, expected u32"},
        {4294967296u, std::nullopt,
         "invalid args `page` for command `api_catalog`: invalid type: integer `4294967296`, expected u32"},
        {1.5, std::nullopt, "invalid args `page` for command `api_catalog`: invalid type: floating point `1.5`, expected u32"},
        {"3", std::nullopt, "invalid args `page` for command `api_catalog`: invalid type: string \"3\", expected u32"},
    };
    for (const auto& entry : cases) {
        nlohmann::json args = {{"page", entry.value}};
        // The command name given to CommandArgs appears in every error text, along with the key.
        auto decoded = CommandArgs("api_catalog", args).optional_u32("page");
        if (entry.error) {
            ASSERT_FALSE(decoded.has_value()) << entry.value.dump();
            EXPECT_EQ(decoded.error(), entry.error);
        } else {
            ASSERT_TRUE(decoded.has_value()) << entry.value.dump();
            EXPECT_EQ(*decoded, entry.decoded);
        }
    }
    nlohmann::json absent = nlohmann::json::object();
    // An absent flag and a null one both decode to nullopt; only a non-boolean value is an error.
    EXPECT_EQ(CommandArgs("install_game", absent).optional_flag("force").value(), std::nullopt);
    nlohmann::json null_flag = {{"force", nullptr}};
    EXPECT_EQ(CommandArgs("install_game", null_flag).optional_flag("force").value(), std::nullopt);
    nlohmann::json text_flag = {{"force", "yes"}};
    EXPECT_EQ(CommandArgs("install_game", text_flag).optional_flag("force").error(),
              "invalid args `force` for command `install_game`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace tolvane

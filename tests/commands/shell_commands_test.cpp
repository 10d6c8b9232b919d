/*
 * Tests the shell-side commands: the UI log line builder and its command, the external-link opener
 * with its URL prefix check and error mapping, and the device-auth cancel run through the
 * dispatcher. Each test builds a TestApp over a temporary directory, then checks the answer, what
 * the opener recorded, and that no events were emitted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "commands/shell_commands.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::TestApp;

// Concatenates piece the given number of times, to build long messages from single characters.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(UiLog, KeepsAtMostTwoThousandCharactersNeverCuttingOne)
{
    struct Case {
        std::string message;
        std::string kept;
    };
    // The limit counts characters, not bytes: 2500 "é" keep 2000 (4000 bytes), 1999 "a" plus two
    // "€" keep one "€" as the 2000th character, and 2001 emoji keep 2000.
    const std::vector<Case> cases = {
        {"", ""},
        {"hello", "hello"},
        {repeat("a", 2500), repeat("a", 2000)},
        {repeat("a", 2000), repeat("a", 2000)},
        {repeat("é", 2500), repeat("é", 2000)},            // two bytes each
        {repeat("a", 1999) + "€€", repeat("a", 1999) + "€"},  // three bytes at the cut
        {repeat("😀", 2001), repeat("😀", 2000)},          // four bytes each
    };
    // Every kept message is framed as "[ui] ", the text, then a newline.
    for (const auto& entry : cases) EXPECT_EQ(ui_log_line(entry.message), "[ui] " + entry.kept + "\n");
}

TEST(UiLog, WritesOneLineToStandardErrorAndAnswersNull)
{
    TempDir root;
    TestApp test(root.path());
    ::testing::internal::CaptureStderr();
    auto answer = ui_log_command(test.app, {{"msg", "page ready"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ui] page ready\n");
    // The command answers JSON null after writing the line.
    EXPECT_EQ(answer, CommandResult(nlohmann::ordered_json(nullptr)));
    EXPECT_TRUE(test.events.events().empty());
}

// Both methods fail with the code "x", so the test can see that the command replaces the code but
// keeps the message.
struct FailingOpener final : Opener {
    Result<void> open_url(const std::string&) override { return fail("x", "No browser is set up"); }
    Result<void> open_folder(const std::filesystem::path&) override { return fail("x", "no"); }
};

TEST(OpenExternal, OnlyLowerCaseWebPrefixesReachTheOpener)
{
    struct Case {
        const char* url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://tolvane.games/game/neon-drift", true},
        {"http://example.com", true},
        {"http://", true},
        {"HTTPS://tolvane.games", false},
        {"Http://tolvane.games", false},
        {" https://tolvane.games", false},
        {"ftp://tolvane.games", false},
        {"mailto:team@tolvane.games", false},
        {"", false},
    };
    for (const auto& entry : cases) {
        // A fresh app for each case keeps the opener's record limited to that case's URL.
        TempDir root;
        TestApp test(root.path());
        auto answer = open_external_command(test.app, {{"url", entry.url}});
        if (entry.opens) {
            EXPECT_EQ(answer, CommandResult(nlohmann::ordered_json(nullptr))) << entry.url;
            EXPECT_EQ(test.opener.opened(), std::vector<std::string>{entry.url});
        } else {
            ASSERT_FALSE(answer.has_value()) << entry.url;
            // A refused URL answers bad_url with status 0 and never reaches the opener.
            EXPECT_EQ(answer.error().dump(),
                      R"({"code":"bad_url","message":"Only web links can be opened","status":0})");
            EXPECT_TRUE(test.opener.opened().empty()) << entry.url;
        }
    }
}

TEST(OpenExternal, AnOpenerFailureIsOpenFailedWithItsText)
{
    TempDir root;
    TestApp test(root.path());
    FailingOpener opener;
    // The app holds a pointer to this opener, which stays alive for the rest of the test.
    test.app.opener = &opener;
    auto answer = open_external_command(test.app, {{"url", "https://tolvane.games"}});
    ASSERT_FALSE(answer.has_value());
    // The opener's message is passed on unchanged under the code open_failed.
    EXPECT_EQ(answer.error().dump(), R"({"code":"open_failed","message":"No browser is set up","status":0})");
}

TEST(AuthDeviceCancel, OnlyMovesTheGenerationOn)
{
    TempDir root;
    TestApp test(root.path());
    test.state().device_generation = 41;
    std::vector<CommandResult> answers;
    EXPECT_TRUE(dispatch_command(test.app, Invocation{"auth_device_cancel", nlohmann::json::object(),
                                                      [&](CommandResult answer) { answers.push_back(answer); }}));
    // The answer is already recorded when dispatch returns, and the only effect is the generation
    // rising from 41 to 42.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], CommandResult(nlohmann::ordered_json(nullptr)));
    EXPECT_EQ(test.state().device_generation.load(), 42u);
    EXPECT_TRUE(test.events.events().empty());
}

}  // namespace
}  // namespace tolvane

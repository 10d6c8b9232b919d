/*
 * Bodies of the synchronous shell commands. Each one decodes its arguments with CommandArgs and
 * answers a decode failure with bridge_error. On success it answers null. ui_log writes a trimmed
 * line to stderr, open_external hands web links to the app's opener, and auth_device_cancel bumps
 * the device sign-in generation.
 */
#include "commands/shell_commands.h"

#include <cstdio>

#include "commands/command_args.h"
#include "state/app_state.h"
#include "state/text.h"

namespace tolvane {

namespace {

// A decode failure is answered as the unexpected JSON string itself, not as an app error going
// through command_answer.
CommandResult bridge_error(std::string text)
{
    return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

}  // namespace

std::string ui_log_line(std::string_view message)
{
    auto text = to_valid_utf8(message);
    std::size_t characters = 0;
    std::size_t end = 0;
    // Count lead bytes, so the cut never falls inside a character.
    for (; end < text.size(); ++end) {
        // Continuation bytes (10xxxxxx) do not advance the count. Once 2000 characters are
        // counted, the next lead byte stops the loop, so a 2001-character message is cut just
        // before its last character, while one of exactly 2000 is kept whole.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
        if (characters == UI_LOG_MAX_CHARACTERS) break;
        ++characters;
    }
    return "[ui] " + text.substr(0, end) + "\n";
}

CommandResult ui_log_command(const AppHandle&, const nlohmann::json& args)
{
    CommandArgs decoded("ui_log", args);
    auto message = decoded.text("msg");
    if (!message) return bridge_error(message.error());
    auto line = ui_log_line(*message);
    // The flush sends each line out at once, even when stderr is buffered.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return nlohmann::ordered_json(nullptr);
}

CommandResult open_external_command(const AppHandle& app, const nlohmann::json& args)
{
    CommandArgs decoded("open_external", args);
    auto url = decoded.text("url");
    if (!url) return bridge_error(url.error());
    if (!url->starts_with("https://") && !url->starts_with("http://"))
        return command_answer(Result<void>(fail("bad_url", "Only web links can be opened")));
    auto opened = app.opener->open_url(*url);
    if (!opened) return command_answer(Result<void>(fail("open_failed", opened.error().message)));
    return nlohmann::ordered_json(nullptr);
}

CommandResult auth_device_cancel_command(const AppHandle& app, const nlohmann::json&)
{
    // Only the counter changes here; nothing is waited on, and the command answers null at once.
    app.state->device_generation.fetch_add(1);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace tolvane

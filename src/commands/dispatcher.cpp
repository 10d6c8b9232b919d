/*
 * Routes each page call to its command body and shapes the reply text. dispatch_command looks the
 * name up in the command table, runs a sync body at once and an async one through the runtime's
 * spawn, and passes each through run_command_body so that a throw becomes an "internal" error
 * answer. command_reply_text then wraps the result, splicing in text already written by
 * written_json instead of serializing it again.
 */
#include "commands/dispatcher.h"

#include <vector>

#include "commands/command_table.h"
#include "state/json_text.h"

namespace tolvane {

nlohmann::ordered_json written_json(std::string_view text)
{
    // The text's bytes are copied into a binary value tagged with WRITTEN_JSON_SUBTYPE, which
    // written_json_text checks for to give them back as text.
    return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), WRITTEN_JSON_SUBTYPE);
}

std::optional<std::string_view> written_json_text(const nlohmann::ordered_json& value)
{
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    // A binary value with another subtype, or with none, is ordinary data here and goes through
    // dump_json in command_reply_text.
    if (!bytes.has_subtype() || bytes.subtype() != WRITTEN_JSON_SUBTYPE) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CommandResult run_command_body(CommandBody body, const AppHandle& app, const nlohmann::json& args)
{
    try {
        return body(app, args);
    } catch (...) {
        // Goes through command_answer so the page gets this error in the same shape as a body's
        // own fail(...).
        return command_answer(Result<void>(fail("internal", "Something went wrong. Try again.")));
    }
}

bool dispatch_command(const AppHandle& app, Invocation invocation)
{
    const CommandSpec* command = find_command(invocation.command);
    if (!command) return false;
    if (command->mode == CommandMode::Sync) {
        invocation.respond(run_command_body(command->body, app, invocation.args));
        return true;
    }
    // The invocation is moved into the task so its arguments and responder live until the task
    // answers; app and the body pointer are copied because this call returns at once.
    app.runtime->spawn([app, body = command->body, invocation = std::move(invocation)] {
        invocation.respond(run_command_body(body, app, invocation.args));
    });
    return true;
}

std::string command_reply_text(const CommandResult& result)
{
    // Written around the value's own text: copying a large answer into a wrapper object
    // would cost as much as writing it.
    if (result) {
        auto written = written_json_text(*result);
        // A written_json holding [1,2] gives {"ok":true,"value":[1,2]} with no re-parse or dump.
        return "{\"ok\":true,\"value\":" + (written ? std::string(*written) : dump_json(*result)) + "}";
    }
    return "{\"ok\":false,\"error\":" + dump_json(result.error()) + "}";
}

std::string command_not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

}  // namespace tolvane

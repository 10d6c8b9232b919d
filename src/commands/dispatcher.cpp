#include "commands/dispatcher.h"

#include "commands/command_table.h"

namespace tolvane {

CommandResult run_command_body(CommandBody body, const AppHandle& app, const nlohmann::json& args)
{
    try {
        return body(app, args);
    } catch (...) {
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
    app.runtime->spawn([app, body = command->body, invocation = std::move(invocation)] {
        invocation.respond(run_command_body(body, app, invocation.args));
    });
    return true;
}

std::string command_not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

}  // namespace tolvane

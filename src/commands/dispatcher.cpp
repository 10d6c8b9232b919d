#include "commands/dispatcher.h"

#include "commands/command_table.h"

namespace tolvane {

bool dispatch_command(const AppHandle& app, Invocation invocation)
{
    const CommandSpec* spec = find_command(invocation.command);
    if (!spec) return false;
    if (spec->mode == CommandMode::Sync) {
        invocation.respond(spec->body(app, invocation.args));
        return true;
    }
    app.runtime->spawn([app, body = spec->body, invocation = std::move(invocation)] {
        invocation.respond(body(app, invocation.args));
    });
    return true;
}

std::string command_not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

}  // namespace tolvane

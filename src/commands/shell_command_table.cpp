#include <array>

#include "commands/bootstrap.h"
#include "commands/command_table.h"
#include "commands/shell_commands.h"

namespace tolvane {

namespace {

// The commands whose bodies sit with the dispatcher; a command joins when its body exists.
constexpr std::array<CommandSpec, 4> SHELL_COMMANDS{{
    {"ui_log", CommandMode::Sync, ui_log_command},
    {"bootstrap", CommandMode::Sync, bootstrap_command},
    {"open_external", CommandMode::Sync, open_external_command},
    {"auth_device_cancel", CommandMode::Sync, auth_device_cancel_command},
}};

}  // namespace

std::span<const CommandSpec> shell_command_specs()
{
    return SHELL_COMMANDS;
}

const CommandSpec* find_command(std::string_view name)
{
    for (auto table : {shell_command_specs(), store_command_specs(), game_command_specs(), update_command_specs()})
        for (const auto& command : table)
            if (command.name == name) return &command;
    return nullptr;
}

}  // namespace tolvane

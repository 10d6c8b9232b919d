/*
 * Bridge entries for the launcher's self-update, check and install, both Async and both reading no
 * arguments.
 */
#include <array>

#include "commands/command_table.h"
#include "commands/update_commands.h"
#include "updates/launcher_update.h"

namespace tolvane {

namespace {

CommandResult run_launcher_check_update(const AppHandle& app, const nlohmann::json&)
{
    auto found = check_launcher_update(app);
    // A failed check goes through command_answer as a Result<void>, like other failures. A check
    // that finds no update answers null.
    if (!found) return command_answer(Result<void>(std::unexpected(std::move(found.error()))));
    return nlohmann::ordered_json(found->value_or(nullptr));
}

CommandResult run_launcher_install_update(const AppHandle& app, const nlohmann::json&)
{
    return command_answer(launcher_install_update(app));
}

constexpr std::array UPDATE_COMMANDS{
    CommandSpec{"launcher_check_update", CommandMode::Async, run_launcher_check_update},
    CommandSpec{"launcher_install_update", CommandMode::Async, run_launcher_install_update},
};

}  // namespace

std::span<const CommandSpec> update_command_specs()
{
    return UPDATE_COMMANDS;
}

}  // namespace tolvane

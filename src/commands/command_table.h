#pragma once

#include <span>
#include <string_view>

#include "commands/command_types.h"

namespace tolvane {

// Each subsystem lists the commands whose bodies it owns; the dispatcher looks names up in all.
std::span<const CommandSpec> shell_command_specs();
std::span<const CommandSpec> store_command_specs();
std::span<const CommandSpec> update_command_specs();
std::span<const CommandSpec> game_command_specs();

// The command of that exact name, or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace tolvane

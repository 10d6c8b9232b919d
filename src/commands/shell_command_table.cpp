#include "commands/command_table.h"

namespace tolvane {

// Placeholder until the dispatcher's own commands land.
std::span<const CommandSpec> shell_command_specs()
{
    return {};
}

}  // namespace tolvane

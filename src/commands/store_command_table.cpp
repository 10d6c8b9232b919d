#include "commands/command_table.h"

namespace tolvane {

// Placeholder until the store commands land.
std::span<const CommandSpec> store_command_specs()
{
    return {};
}

}  // namespace tolvane

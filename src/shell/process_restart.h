#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane {

// Replaces this process by `executable`, given `args` (the first is the program's name). Every
// descriptor above standard error is closed on the way, so the new image holds only what it
// opens itself. Returns only when the exec failed, with the reason.
std::expected<void, std::string> exec_launcher(const std::filesystem::path& executable,
                                               const std::vector<std::string>& args);

}  // namespace tolvane

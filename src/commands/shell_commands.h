#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_types.h"

namespace tolvane {

inline constexpr std::size_t UI_LOG_MAX_CHARACTERS = 2000;

// "[ui] ", at most the first 2000 characters (Unicode scalar values) of the message, and a line break.
std::string ui_log_line(std::string_view message);

CommandResult ui_log_command(const AppHandle& app, const nlohmann::json& args);
CommandResult open_external_command(const AppHandle& app, const nlohmann::json& args);
CommandResult auth_device_cancel_command(const AppHandle& app, const nlohmann::json& args);

}  // namespace tolvane

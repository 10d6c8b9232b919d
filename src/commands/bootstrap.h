#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_types.h"

namespace tolvane {

// The effective API base without one trailing "/api/v1".
std::string site_base_of(std::string_view api_base);

// The page's first snapshot as compact JSON text with sorted keys; marks the page ready and
// takes the queued deep links. The cached answers come as the text written off the main
// thread at start-up while their files are unchanged.
std::string bootstrap_text(const AppHandle& app);

// Starts reading the cached answers the snapshot shows on the blocking pool.
void preload_snapshot_answers(const AppHandle& app);

CommandResult bootstrap_command(const AppHandle& app, const nlohmann::json& args);

}  // namespace tolvane

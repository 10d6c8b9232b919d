#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_types.h"
#include "state/app_handle.h"

namespace tolvane {

// Answers one page call exactly once; callable from any thread.
using CommandResponder = std::function<void(CommandResult)>;

// One call of the page: the command's name, its named arguments and the way back.
struct Invocation {
    std::string command;
    nlohmann::json args;
    CommandResponder respond;
};

// Runs a known command: a sync one at once on this (the main) thread, an async one as a task.
// Gives false, without answering, for a name outside the command table.
bool dispatch_command(const AppHandle& app, Invocation invocation);

// Runs one command body; whatever it throws (out of memory above all) becomes the error
// answer "internal" instead of ending the process.
CommandResult run_command_body(CommandBody body, const AppHandle& app, const nlohmann::json& args);

// The text of the bridge's reply: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string command_reply_text(const CommandResult& result);

// The bridge's answer to a name outside the command table.
std::string command_not_found_text(std::string_view name);

}  // namespace tolvane

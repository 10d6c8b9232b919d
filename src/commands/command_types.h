#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// A command's answer: a JSON value, or the rejection the page sees (the error object from
// app_error_to_json, or the bridge's text as a JSON string).
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// An answer value already written as compact JSON text off the main thread (a large snapshot),
// carried as a binary value of this subtype; command_reply_text writes it out as it stands.
inline constexpr std::uint64_t WRITTEN_JSON_SUBTYPE = 0x4a53;
nlohmann::ordered_json written_json(std::string_view text);
// The text of a written_json value, or nothing for any other value.
std::optional<std::string_view> written_json_text(const nlohmann::ordered_json& value);

// Sync commands run on the main thread to their end; async ones run as tasks.
enum class CommandMode { Sync, Async };

// Decodes its arguments and runs; for Async commands this runs on a task thread.
using CommandBody = CommandResult (*)(const AppHandle& app, const nlohmann::json& args);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandBody body;
};

// The bridge's rejection of arguments that cannot be decoded; the body does not run.
inline CommandResult command_rejected(std::string text)
{
    return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

// Turns a body's Result into a command answer.
template <typename T>
CommandResult command_answer(Result<T> result)
{
    if (!result) return std::unexpected(nlohmann::ordered_json(app_error_to_json(std::move(result.error()))));
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

}  // namespace tolvane

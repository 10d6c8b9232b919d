#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

// Decodes a command's named arguments. A failure is the bridge's text, which rejects the
// call before the body runs. Optional arguments that are absent or null are not given.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const nlohmann::json& args);

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const;
    std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
    // Any JSON value, null included, but present.
    std::expected<nlohmann::json, std::string> value(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const;

    std::string command_;
    const nlohmann::json& args_;
};

}  // namespace tolvane

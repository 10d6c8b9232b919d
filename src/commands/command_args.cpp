/*
 * Checks a command's named arguments one key at a time and turns each miss or wrong type into the
 * bridge's error text. Every getter looks the key up through find, then returns the typed value or
 * an unexpected string built by missing or mismatch.
 */
#include "commands/command_args.h"

#include <string>

#include "state/json_text.h"

namespace tolvane {

namespace {

// Names the value that was found for mismatch messages. Example: true gives "boolean `true`", 7
// gives "integer `7`", and "a" keeps its quotes as "string "a"". Arrays and objects show only
// "sequence" or "map".
std::string describe(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + dump_json(value) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + dump_json(value) + "`";
    case nlohmann::json::value_t::string: return "string " + dump_json(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace

// args_ is a reference, so the JSON passed here must outlive this object.
CommandArgs::CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

const nlohmann::json* CommandArgs::find(std::string_view key) const
{
    return json_member(args_, key);
}

std::string CommandArgs::missing(std::string_view key) const
{
    std::string name(key);
    // Example: key "slug" of command "install" gives "invalid args `slug` for command `install`:
    // command install missing required key slug".
    return "invalid args `" + name + "` for command `" + command_ + "`: command " + command_ +
           " missing required key " + name;
}

std::string CommandArgs::mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const
{
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: invalid type: " +
           describe(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const
{
    const auto* found = find(key);
    if (!found) return std::unexpected(missing(key));
    if (!found->is_string()) return std::unexpected(mismatch(key, *found, "a string"));
    return found->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) const
{
    const auto* found = find(key);
    // Null counts as absent here, and any other value that is not a string is a type error.
    if (!found || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::unexpected(mismatch(key, *found, "a string"));
    return std::optional<std::string>{found->get<std::string>()};
}

std::expected<bool, std::string> CommandArgs::flag(std::string_view key) const
{
    const auto* found = find(key);
    if (!found) return std::unexpected(missing(key));
    if (!found->is_boolean()) return std::unexpected(mismatch(key, *found, "a boolean"));
    return found->get<bool>();
}

std::expected<std::optional<bool>, std::string> CommandArgs::optional_flag(std::string_view key) const
{
    const auto* found = find(key);
    if (!found || found->is_null()) return std::optional<bool>{};
    if (!found->is_boolean()) return std::unexpected(mismatch(key, *found, "a boolean"));
    return std::optional<bool>{found->get<bool>()};
}

std::expected<std::optional<std::uint32_t>, std::string> CommandArgs::optional_u32(std::string_view key) const
{
    const auto* found = find(key);
    if (!found || found->is_null()) return std::optional<std::uint32_t>{};
    // json_as_u32 decides which numbers fit; anything it rejects, numbers and non-numbers alike,
    // is reported as expected "u32".
    auto number = json_as_u32(*found);
    if (!number) return std::unexpected(mismatch(key, *found, "u32"));
    return std::optional<std::uint32_t>{*number};
}

std::expected<nlohmann::json, std::string> CommandArgs::value(std::string_view key) const
{
    const auto* found = find(key);
    // Unlike the optional getters, a present null is returned as a value here; only an absent key
    // fails.
    if (!found) return std::unexpected(missing(key));
    return *found;
}

}  // namespace tolvane

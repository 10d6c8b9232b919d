/*
 * Adapters from the bridge's JSON arguments to the store and sign-in calls, plus the table that
 * names them. Each run_ function decodes its fields with CommandArgs. The first field that fails
 * returns rejected(...), so the body never runs. Otherwise the call's Result goes to
 * command_answer. Every entry of STORE_COMMANDS is Async, and store_command_specs exposes the
 * table to find_command, which searches it after the shell commands.
 */
#include <array>

#include "api/catalog.h"
#include "auth/device_sign_in.h"
#include "auth/sign_in.h"
#include "commands/command_args.h"
#include "commands/command_table.h"
#include "commands/store_commands.h"

namespace tolvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A decode failure rejects the call with the bridge's text before the body runs.
std::unexpected<ordered_json> rejected(std::string text)
{
    return std::unexpected(ordered_json(std::move(text)));
}

CommandResult run_api_home(const AppHandle& app, const json&)
{
    return command_answer(api_home(app));
}

CommandResult run_api_catalog(const AppHandle& app, const json& raw)
{
    CommandArgs args("api_catalog", raw);
    CatalogFilters filters;
    // The four text filters are read in this order, and each decoded value is moved into the field
    // its pair points to. The first one that fails to decode stops the call.
    for (auto [key, field] : {std::pair{"q", &filters.q}, std::pair{"tag", &filters.tag},
                              std::pair{"platform", &filters.platform}, std::pair{"sort", &filters.sort}}) {
        auto value = args.optional_text(key);
        if (!value) return rejected(std::move(value.error()));
        *field = std::move(*value);
    }
    auto page = args.optional_u32("page");
    if (!page) return rejected(std::move(page.error()));
    filters.page = *page;
    auto cached = args.optional_flag("cached");
    if (!cached) return rejected(std::move(cached.error()));

    // A missing "cached" counts as false, so only {"cached": true} reads from CacheOnly; {} or
    // {"cached": false} goes to the store.
    auto source = cached->value_or(false) ? CatalogSource::CacheOnly : CatalogSource::Store;
    return command_answer(api_catalog(app, filters, source));
}

CommandResult run_api_game(const AppHandle& app, const json& raw)
{
    // The temporary CommandArgs lives to the end of the full expression, which is long enough to
    // read the slug.
    auto slug = CommandArgs("api_game", raw).text("slug");
    if (!slug) return rejected(std::move(slug.error()));
    return command_answer(api_game(app, *slug));
}

CommandResult run_api_library(const AppHandle& app, const json&)
{
    return command_answer(api_library(app));
}

CommandResult run_library_set(const AppHandle& app, const json& raw)
{
    CommandArgs args("library_set", raw);
    auto slug = args.text("slug");
    if (!slug) return rejected(std::move(slug.error()));
    auto owned = args.flag("owned");
    if (!owned) return rejected(std::move(owned.error()));
    // "owned" is required. True maps to Ownership::Owned, which library_set sends as PUT; false
    // maps to NotOwned, sent as DELETE.
    return command_answer(library_set(app, *slug, *owned ? Ownership::Owned : Ownership::NotOwned));
}

CommandResult run_auth_login(const AppHandle& app, const json& raw)
{
    CommandArgs args("auth_login", raw);
    auto login = args.text("login");
    if (!login) return rejected(std::move(login.error()));
    auto password = args.text("password");
    if (!password) return rejected(std::move(password.error()));
    return command_answer(auth_login(app, *login, *password));
}

CommandResult run_auth_logout(const AppHandle& app, const json&)
{
    // auth_logout gives nothing to pass on, so this command always answers null.
    auth_logout(app);
    return ordered_json(nullptr);
}

CommandResult run_auth_me(const AppHandle& app, const json&)
{
    return command_answer(auth_me(app));
}

CommandResult run_auth_device_start(const AppHandle& app, const json&)
{
    return command_answer(auth_device_start(app));
}

// find_command matches the names here. Because it searches the shell table first, a name repeated
// there would hide the entry in this table.
constexpr std::array STORE_COMMANDS{
    CommandSpec{"api_home", CommandMode::Async, run_api_home},
    CommandSpec{"api_catalog", CommandMode::Async, run_api_catalog},
    CommandSpec{"api_game", CommandMode::Async, run_api_game},
    CommandSpec{"api_library", CommandMode::Async, run_api_library},
    CommandSpec{"library_set", CommandMode::Async, run_library_set},
    CommandSpec{"auth_login", CommandMode::Async, run_auth_login},
    CommandSpec{"auth_logout", CommandMode::Async, run_auth_logout},
    CommandSpec{"auth_me", CommandMode::Async, run_auth_me},
    CommandSpec{"auth_device_start", CommandMode::Async, run_auth_device_start},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const CommandSpec> store_command_specs()
{
    return STORE_COMMANDS;
}

}  // namespace tolvane

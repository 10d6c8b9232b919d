/*
 * Reads and writes settings.json and auth.json. Parsers fill a scratch record through
 * read_record_text. Loading falls back to defaults or to signed out. Writes go through
 * write_atomic. Sign-in changes happen under auth_mutex, so the file and memory change together.
 */
#include "state/settings_store.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/record_reader.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Only a JSON boolean is taken; 0 or 1 make the record invalid.
auto take_bool(bool& field)
{
    return [&field](const nlohmann::json& value) {
        if (!value.is_boolean()) return false;
        field = value.get<bool>();
        return true;
    };
}

// Writes or deletes "auth.json"; the caller holds the auth write lock.
void store_auth_file(const AppState& state, const std::optional<Auth>& auth)
{
    const fs::path path = state.data_dir / AUTH_FILE;
    // No sign-in deletes the file; a failed unlink is not reported.
    if (!auth) {
        ::unlink(path.c_str());
        return;
    }
    // The token is a secret: the file is readable by its owner only.
    (void)write_atomic(path, auth_compact_json(*auth), FileAccess::OwnerOnly);
}

}  // namespace

std::optional<Settings> parse_settings_text(std::string_view text)
{
    Settings settings;
    // No field is required, so {} gives the defaults, with auto_update_games staying true.
    const std::array<RecordField, 3> fields{{
        {"install_dir", take_record_string(settings.install_dir)},
        {"auto_update_games", take_bool(settings.auto_update_games)},
        {"api_base", take_record_string(settings.api_base)},
    }};
    if (!read_record_text(text, fields)) return std::nullopt;
    return settings;
}

std::optional<Auth> parse_auth_text(std::string_view text)
{
    Auth auth;
    // Both fields are required, and user accepts any JSON type.
    const std::array<RecordField, 2> fields{{
        {"token", take_record_string(auth.token), true},
        {"user",
         [&auth](const nlohmann::json& value) {
             auth.user = value;
             return true;
         },
         true},
    }};
    if (!read_record_text(text, fields)) return std::nullopt;
    return auth;
}

Settings load_settings(const fs::path& data_dir)
{
    auto text = read_file_bytes(data_dir / SETTINGS_FILE);
    if (!text) return Settings{};
    // A file that is valid JSON but has a wrong type also falls back to all defaults, not a
    // partial record.
    return parse_settings_text(*text).value_or(Settings{});
}

std::optional<Auth> load_auth(const fs::path& data_dir)
{
    auto text = read_file_bytes(data_dir / AUTH_FILE);
    if (!text) return std::nullopt;
    return parse_auth_text(*text);
}

std::string settings_pretty_json(const Settings& settings)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["install_dir"] = settings.install_dir;
    object["auto_update_games"] = settings.auto_update_games;
    object["api_base"] = settings.api_base;
    return dump_json(object, 2);
}

std::string auth_compact_json(const Auth& auth)
{
    // Top level in declared order; the user keeps the sorted keys of a JSON value.
    return "{\"token\":" + dump_json(nlohmann::json(auth.token)) + ",\"user\":" + dump_json(auth.user) + "}";
}

Result<void> save_settings(const AppState& state)
{
    // The settings are copied under a shared lock, so the file write happens without holding the
    // mutex.
    Settings copy;
    {
        std::shared_lock lock(state.settings_mutex);
        copy = state.settings;
    }
    return write_atomic(state.data_dir / SETTINGS_FILE, settings_pretty_json(copy));
}

nlohmann::json settings_to_json(const Settings& settings)
{
    return nlohmann::json{
        {"install_dir", settings.install_dir},
        {"auto_update_games", settings.auto_update_games},
        {"api_base", settings.api_base},
    };
}

void set_auth(AppState& state, std::optional<Auth> auth)
{
    // One lock across the file step and the swap, so concurrent sign-in and sign-out
    // never leave the file and memory disagreeing.
    std::unique_lock lock(state.auth_mutex);
    store_auth_file(state, auth);
    state.auth = std::move(auth);
}

bool set_auth_if_token(AppState& state, const std::optional<std::string>& expected_token, std::optional<Auth> auth)
{
    std::unique_lock lock(state.auth_mutex);
    std::optional<std::string> current;
    if (state.auth) current = state.auth->token;
    // Two empty optionals compare equal, so an expected none matches a signed-out state.
    if (current != expected_token) return false;
    store_auth_file(state, auth);
    state.auth = std::move(auth);
    return true;
}

}  // namespace tolvane

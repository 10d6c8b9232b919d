/*
 * Turns a token answer into a stored sign-in, and runs password sign-in and sign-out. auth_login
 * goes through finish_sign_in, and the device poll calls complete_sign_in directly once
 * sign_in_from_answer succeeded. complete_sign_in stores the auth, tells the page and spawns
 * after_sign_in to send queued play time. auth_logout tells the store first and always signs out
 * locally afterwards.
 */
#include "auth/sign_in.h"

#include "api/api_request.h"
#include "launch/pending_playtime.h"
#include "state/app_state.h"
#include "state/folders.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/text.h"

namespace tolvane {

namespace {

// An unreadable or non-UTF-8 file gives "", which make_device_name replaces with the fallback.
std::string host_from_file(const std::filesystem::path& hostname_file)
{
    auto bytes = read_file_bytes(hostname_file);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    return std::string(trim_white_space(*bytes));
}

}  // namespace

std::string make_device_name(const std::filesystem::path& hostname_file)
{
    auto variable = environment_text("COMPUTERNAME");
    if (!variable) variable = environment_text("HOSTNAME");
    // A set variable wins even when empty, so the file is read only when neither variable is set.
    // HOSTNAME=box gives "box (launcher)".
    std::string host = variable ? *variable : host_from_file(hostname_file);
    if (host.empty()) host = platform_profile::DEVICE_NAME_FALLBACK;
    return host + " (launcher)";
}

Result<Auth> sign_in_from_answer(const nlohmann::json& answer)
{
    auto token = json_string_member(answer, "token");
    // A token with a line break or another control byte could never be sent back in a header.
    if (!token || token->empty() || has_control_bytes(*token))
        return fail("bad_response", "The server didn't return a token");
    const auto* user = json_member(answer, "user");
    return Auth{std::move(*token), user ? *user : nlohmann::json(nullptr)};
}

nlohmann::json complete_sign_in(const AppHandle& app, Auth auth)
{
    // Copied before the auth is moved into set_auth, so the event and the return value still have
    // it.
    nlohmann::json user = auth.user;
    set_auth(*app.state, std::move(auth));
    emit_to_main(app, "auth://changed", nlohmann::json{{"user", user}});
    AppHandle task_app = app;
    // Spawned, so sign-in returns without waiting for the play-time flush.
    app.runtime->spawn([task_app] { after_sign_in(task_app); });
    return user;
}

void after_sign_in(const AppHandle& app)
{
    // Play time queued while signed out goes out under the new sign-in.
    flush_pending_playtime(app);
}

Result<nlohmann::json> finish_sign_in(const AppHandle& app, const nlohmann::json& answer)
{
    auto auth = sign_in_from_answer(answer);
    if (!auth) return std::unexpected(std::move(auth.error()));
    return complete_sign_in(app, std::move(*auth));
}

Result<nlohmann::json> auth_login(const AppHandle& app, std::string_view login, const std::string& password)
{
    std::string_view trimmed = trim_white_space(login);
    // Only the login is trimmed; the password is sent exactly as typed.
    if (password.empty() || trimmed.empty()) return fail("missing", "Enter your username and password");

    nlohmann::json body = {
        {"device_name", make_device_name()}, {"login", std::string(trimmed)}, {"password", password}};
    auto answer = api_request(app, "POST", "/auth/login", body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return finish_sign_in(app, *answer);
}

void auth_logout(const AppHandle& app)
{
    // The answer is ignored, and sign_out runs whether or not the store call worked.
    if (stored_token(*app.state)) (void)api_request(app, "POST", "/auth/logout");
    sign_out(app);
}

}  // namespace tolvane

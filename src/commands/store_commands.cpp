#include "commands/store_commands.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/api_request.h"
#include "cache/response_cache.h"
#include "platform/annotate_game.h"
#include "state/app_state.h"
#include "state/settings_store.h"
#include "state/text.h"

namespace tolvane {

namespace {

std::unexpected<AppError> bad_slug()
{
    return fail("bad_slug", "Invalid game id");
}

// Writes the cache entry only while `token` is the stored sign-in. The read lock keeps a
// sign-out (which deletes the entry after clearing the sign-in) from passing in between.
void cache_put_while_signed_in(const AppState& state, const std::string& token, std::string_view key,
                               const nlohmann::json& value)
{
    std::shared_lock lock(state.auth_mutex);
    if (!state.auth || state.auth->token != token) return;
    cache_put(state, key, value);
}

}  // namespace

Result<nlohmann::json> api_home(const AppHandle& app)
{
    auto answer = api_request(app, "GET", "/home");
    if (answer) cache_put(*app.state, "home", *answer);
    return answer;
}

Result<nlohmann::json> api_game(const AppHandle& app, std::string_view slug)
{
    if (!is_valid_slug(slug)) return bad_slug();
    std::string path = "/games/" + std::string(slug);
    auto answer = api_request(app, "GET", path);
    if (!answer) return answer;
    annotate_game(*answer);
    cache_put(*app.state, "game-" + std::string(slug), *answer);
    return answer;
}

Result<nlohmann::json> api_library(const AppHandle& app)
{
    auto token = stored_token(*app.state);
    if (!token) return fail("signed_out", "Sign in to see your library", 401);

    auto answer = api_request_with_token(app, token, "GET", "/library");
    if (!answer) return answer;
    if (answer->is_object()) {
        auto games = answer->find("games");
        if (games != answer->end() && games->is_array())
            for (auto& game : *games) annotate_game(game);
    }
    cache_put_while_signed_in(*app.state, *token, "library", *answer);
    return answer;
}

Result<void> library_set(const AppHandle& app, std::string_view slug, Ownership ownership)
{
    if (!is_valid_slug(slug)) return bad_slug();
    std::string path = "/library/" + std::string(slug);
    auto answer = api_request(app, ownership == Ownership::Owned ? "PUT" : "DELETE", path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

Result<nlohmann::json> auth_me(const AppHandle& app)
{
    AppState& state = *app.state;
    auto token = stored_token(state);
    if (!token) return fail("signed_out", "Not signed in");

    auto answer = api_request_with_token(app, token, "GET", "/me");
    if (!answer) return answer;
    if (set_auth_if_token(state, token, Auth{*token, *answer})) return answer;

    // Signed out or signed in anew while "/me" was out: that change stands, and the
    // page is told what is stored now rather than the stale user.
    if (!stored_token(state)) return fail("signed_out", "Not signed in");
    return stored_user(state);
}

}  // namespace tolvane

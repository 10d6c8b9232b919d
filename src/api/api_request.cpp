/*
 * Sends one store call and turns its answer into a JSON value or an AppError. api_request reads
 * the stored token once and hands it to api_request_with_token. That function asks the fixture
 * router when a fixtures folder is set, and otherwise sends an HTTP request to the effective API
 * base. Both routes meet in answer_to_result: a 2xx body is kept, and anything else is mapped
 * through api_error_from_answer. A 401 to a call made with a token, outside "/auth/", goes through
 * sign_out_if_token; like sign_out, it clears the stored auth and then runs finish_sign_out.
 */
#include "api/api_request.h"

#include <algorithm>

#include "cache/response_cache.h"
#include "fixtures/fixture_router.h"
#include "http/http_client.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "state/settings_store.h"
#include "state/text.h"

namespace tolvane {

namespace {

// Paths whose 401 means a refused sign-in, never an expired one.
constexpr std::string_view AUTH_PATH_PREFIX = "/auth/";

// Wording used only when the server gave no non-empty "message" and no known code: 503 falls in
// 500..599, and 418 gives "Request failed (418)".
std::string status_message(std::uint16_t status)
{
    if (status == 401) return "Please sign in";
    if (status == 404) return "Not found";
    if (status == 429) return "Too many attempts. Wait a minute and try again.";
    if (status >= 500 && status <= 599) return "Tolvane Games is having trouble. Try again soon.";
    return "Request failed (" + std::to_string(status) + ")";
}

// An empty body or one that is not exactly one JSON value reads as null.
nlohmann::json body_to_json(std::string_view text)
{
    if (text.empty()) return nullptr;
    auto parsed = parse_json_strict(text);
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

Result<nlohmann::json> answer_to_result(const AppHandle& app, const std::optional<std::string>& token,
                                        std::string_view path, std::uint16_t status, nlohmann::json body)
{
    // Any 2xx passes its body through unchanged, even the null an empty or non-JSON body turns
    // into.
    if (status >= 200 && status <= 299) return body;
    AppError error = api_error_from_answer(status, body);
    // Only the sign-in this call was made with ends; one stored meanwhile stays.
    if (status == 401 && token && !path.starts_with(AUTH_PATH_PREFIX)) sign_out_if_token(app, *token);
    return std::unexpected(std::move(error));
}

// Runs after the stored auth is already cleared. A missing library cache is no failure, since this
// remove overload reports into `ignored` instead of throwing.
void finish_sign_out(const AppHandle& app)
{
    std::error_code ignored;
    std::filesystem::remove(cache_path(*app.state, "library"), ignored);
    emit_to_main(app, "auth://changed", nlohmann::json{{"user", nullptr}});
}

}  // namespace

// The code starts as "http_error" with the status kept. The message is the server's non-empty
// "message", else the wording for "banned" or "invalid_credentials", else status_message. For
// example, 401 with {"error":"invalid_credentials"} and no message gives "Wrong username or
// password".
AppError api_error_from_answer(std::uint16_t status, const nlohmann::json& body)
{
    AppError error{"http_error", {}, status};
    if (const auto* code = json_member(body, "error"); code && code->is_string())
        error.code = code->get<std::string>();

    if (const auto* message = json_member(body, "message");
        message && message->is_string() && !message->get_ref<const std::string&>().empty()) {
        error.message = message->get<std::string>();
    } else if (error.code == "banned") {
        error.message = "This account has been suspended";
    } else if (error.code == "invalid_credentials") {
        error.message = "Wrong username or password";
    } else {
        error.message = status_message(status);
    }
    return error;
}

Result<nlohmann::json> api_request(const AppHandle& app, std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout)
{
    // The token is read here once, so the 401 check compares against exactly what was sent.
    return api_request_with_token(app, stored_token(*app.state), method, path, body, timeout);
}

Result<nlohmann::json> api_request_with_token(const AppHandle& app, const std::optional<std::string>& token,
                                              std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& body,
                                              std::chrono::milliseconds timeout)
{
    AppState& state = *app.state;

    // Offline mode: a router failure is returned as is; a router answer gets the same status
    // mapping as a network answer.
    if (state.fixtures_dir) {
        auto answer = handle_fixture_request(state, *app.clock, *state.fixtures_dir, method, path, body,
                                             token.has_value());
        if (!answer) return std::unexpected(std::move(answer.error()));
        return answer_to_result(app, token, path, answer->status, std::move(answer->body));
    }

    HttpRequest request;
    request.method = std::string(method);
    // The path is appended as given, so callers pass it with its leading "/".
    request.url = effective_api_base(state) + std::string(path);
    request.total_timeout = timeout;
    // A small compressed answer can expand to gigabytes; the decoded body is what counts.
    request.max_body_bytes = MAX_STORE_ANSWER_BYTES;
    request.headers.emplace_back("Accept", "application/json");
    if (token) {
        // A line break or another control byte would split the request.
        if (has_control_bytes(*token)) return fail("offline", "Can't reach Tolvane Games right now");
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.body = dump_json(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }

    auto response = state.http->send(request);
    if (!response) {
        // Timeouts, interruptions and every other transport failure read as "offline". Only an
        // over-limit body is "bad_response".
        switch (response.error().kind) {
        case HttpFailure::Timeout: return fail("offline", "The server took too long to answer");
        case HttpFailure::Interrupted: return fail("offline", "Connection interrupted");
        case HttpFailure::TooLarge: return fail("bad_response", "The server's answer is too large");
        default: return fail("offline", "Can't reach Tolvane Games right now");
        }
    }
    return answer_to_result(app, token, path, response->head.status, body_to_json(response->body));
}

void sign_out(const AppHandle& app)
{
    set_auth(*app.state, std::nullopt);
    finish_sign_out(app);
}

bool sign_out_if_token(const AppHandle& app, const std::string& token)
{
    // False when the stored token is no longer `token` (a newer sign-in or none). Nothing is
    // removed or emitted then.
    if (!set_auth_if_token(*app.state, token, std::nullopt)) return false;
    finish_sign_out(app);
    return true;
}

}  // namespace tolvane

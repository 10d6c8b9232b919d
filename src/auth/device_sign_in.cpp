#include "auth/device_sign_in.h"

#include <algorithm>

#include "api/api_request.h"
#include "auth/sign_in.h"
#include "state/app_state.h"
#include "state/json_text.h"

namespace tolvane {

namespace {

// All values are in seconds. The defaults apply when json_as_u64 yields nothing.
constexpr std::uint64_t DEFAULT_INTERVAL = 3;
constexpr std::uint64_t MAX_INTERVAL = 30;
constexpr std::uint64_t SLOW_DOWN_STEP = 2;
constexpr std::uint64_t DEFAULT_EXPIRES_IN = 600;
constexpr std::uint64_t MIN_EXPIRES_IN = 30;
constexpr std::uint64_t MAX_EXPIRES_IN = 3600;

// ordered_json keeps "error" ahead of "message" in the payload.
void emit_device_error(const AppHandle& app, const std::string& code, const std::string& message)
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["error"] = code;
    payload["message"] = message;
    emit_to_main(app, "auth://device", payload);
}

void emit_expired(const AppHandle& app)
{
    emit_device_error(app, "expired_token", "The sign-in code expired. Try again.");
}

bool is_current(const AppState& state, std::uint64_t generation)
{
    return state.device_generation.load() == generation;
}

// The attempt takes its sign-in only while it is still the current one. The exchange
// moves the counter on, so a cancel can no longer land between this test and the store:
// it either came first (the exchange fails) or finds no attempt left to cancel.
bool claim_attempt(AppState& state, std::uint64_t generation)
{
    std::uint64_t expected = generation;
    // Moves the counter only if it still equals `generation`. An attempt owning 5 turns 5 into 6
    // and wins; if something else already moved it to 6, this fails.
    return state.device_generation.compare_exchange_strong(expected, generation + 1);
}

}  // namespace

std::uint64_t device_interval(const nlohmann::json& value)
{
    auto seconds = json_as_u64(value);
    if (!seconds) return DEFAULT_INTERVAL;
    // A 0 would make the poll ask with no wait between requests, so it becomes 1, and 45 becomes
    // 30.
    return *seconds == 0 ? 1 : std::min(*seconds, MAX_INTERVAL);
}

std::uint64_t device_expires_in(const nlohmann::json& value)
{
    auto seconds = json_as_u64(value);
    if (!seconds) return DEFAULT_EXPIRES_IN;
    // 10 becomes 30 and 7200 becomes 3600.
    return std::clamp(*seconds, MIN_EXPIRES_IN, MAX_EXPIRES_IN);
}

Result<nlohmann::ordered_json> auth_device_start(const AppHandle& app)
{
    AppState& state = *app.state;
    nlohmann::json body = {{"client", "launcher"}, {"device_name", make_device_name()}};
    auto answer = api_request(app, "POST", "/auth/device", body);
    if (!answer) return std::unexpected(std::move(answer.error()));

    auto device_code = json_string_member(*answer, "device_code");
    if (!device_code || device_code->empty()) return fail("bad_response", "The server didn't start sign-in");

    std::string verification;
    auto complete = json_string_member(*answer, "verification_uri_complete");
    auto plain = json_string_member(*answer, "verification_uri");
    // The complete address wins when non-empty. Otherwise the plain one is taken even if empty;
    // with neither, nothing is opened.
    if (complete && !complete->empty()) {
        verification = *complete;
    } else if (plain) {
        verification = *plain;
    }

    // A local null outlives every reference the lambda returns. Members the answer lacks come out
    // as null in the reply.
    const nlohmann::json null_value = nullptr;
    auto member_or_null = [&](std::string_view key) -> const nlohmann::json& {
        const auto* found = json_member(*answer, key);
        return found ? *found : null_value;
    };
    DevicePoll poll{*device_code, device_interval(member_or_null("interval")),
                    device_expires_in(member_or_null("expires_in")), 0};

    if (app.opener && !state.fixtures_dir &&
        (verification.starts_with("https://") || verification.starts_with("http://"))) {
        // The page shows the address too, so a browser that fails to open is no error.
        (void)app.opener->open_url(verification);
    }

    // fetch_add returns the old value, so +1 is the value the counter now holds. It moves only
    // after the start request succeeded, so a failed start leaves a running poll current.
    poll.generation = state.device_generation.fetch_add(1) + 1;

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["expires_in"] = poll.expires_in;
    reply["user_code"] = member_or_null("user_code");
    reply["verification_uri"] = member_or_null("verification_uri");
    reply["verification_uri_complete"] = verification;

    AppHandle task_app = app;
    app.runtime->spawn([task_app, poll = std::move(poll)] { poll_device_token(task_app, poll); });
    return reply;
}

void poll_device_token(const AppHandle& app, DevicePoll poll)
{
    AppState& state = *app.state;
    Clock& clock = *app.clock;
    // The deadline counts from the poll's start, not from the server's answer.
    const auto deadline = clock.now() + std::chrono::seconds(poll.expires_in);
    const nlohmann::json body = {{"device_code", poll.device_code}};

    for (;;) {
        // The first token request comes one interval after the start, never at once.
        clock.sleep_for(std::chrono::seconds(poll.interval));
        if (!is_current(state, poll.generation)) return;
        if (clock.now() > deadline) {
            emit_expired(app);
            return;
        }

        // The path starts with "/auth/", so a 401 here never ends a stored sign-in.
        auto answer = api_request(app, "POST", "/auth/device/token", body);
        if (answer) {
            // Checked again because the request itself took time.
            if (!is_current(state, poll.generation)) return;
            auto auth = sign_in_from_answer(*answer);
            if (!auth) {
                emit_device_error(app, auth.error().code, auth.error().message);
                return;
            }
            // A move of the counter since the last check makes this fail: nothing is stored and no
            // event goes out.
            if (!claim_attempt(state, poll.generation)) return;
            complete_sign_in(app, std::move(*auth));
            emit_to_main(app, "auth://device", nlohmann::json{{"done", true}});
            return;
        }

        const AppError& error = answer.error();
        // Pending answers and network failures keep polling until the deadline check ends the
        // loop.
        if (error.status == 428 || error.code == "authorization_pending" || error.code == "offline") continue;
        if (error.code == "slow_down") {
            // Each later wait grows by 2 seconds, for example from 3 to 5.
            poll.interval += SLOW_DOWN_STEP;
            continue;
        }
        if (error.code == "access_denied") {
            emit_device_error(app, "access_denied", "Sign-in was denied in the browser.");
        } else if (error.code == "expired_token") {
            emit_expired(app);
        } else {
            emit_device_error(app, error.code, error.message);
        }
        return;
    }
}

}  // namespace tolvane

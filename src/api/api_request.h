#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// Total time limit of one store call: connecting, sending, the head and the whole body.
inline constexpr std::chrono::milliseconds API_TIMEOUT{20'000};

// One store call: the JSON answer (null when empty or not JSON) or the mapped AppError. An
// answer of more than MAX_STORE_ANSWER_BYTES, decoded, fails as "bad_response".
// Sends the stored token as a bearer token; a 401 to a call made with a token, outside
// "/auth/", ends that sign-in. In offline mode the fixtures answer instead of the network.
Result<nlohmann::json> api_request(const AppHandle& app, std::string_view method, std::string_view path,
                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                   std::chrono::milliseconds timeout = API_TIMEOUT);

// The same call with a token snapshot the caller took itself, so it can later compare
// the stored sign-in with exactly the token that was sent.
Result<nlohmann::json> api_request_with_token(const AppHandle& app, const std::optional<std::string>& token,
                                              std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& body = std::nullopt,
                                              std::chrono::milliseconds timeout = API_TIMEOUT);

// The AppError of an answer outside 200 to 299: the server's "error" text or "http_error",
// the server's "message" or the launcher's wording for the status.
AppError api_error_from_answer(std::uint16_t status, const nlohmann::json& body);

// Ends the stored sign-in: "auth.json" and the cached library go, the page hears
// "auth://changed" with a null user. Never fails.
void sign_out(const AppHandle& app);

// sign_out, but only while the stored token is still `token`; a newer sign-in is left
// alone. Gives whether it signed out.
bool sign_out_if_token(const AppHandle& app, const std::string& token);

}  // namespace tolvane

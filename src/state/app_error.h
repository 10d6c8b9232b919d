#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane {

// The error value of every command, store call and installation step.
struct AppError {
    std::string code;
    std::string message;
    std::uint16_t status = 0;
};

template <typename T>
using Result = std::expected<T, AppError>;

// Error texts longer than this are cut in the middle.
inline constexpr std::size_t MOST_ERROR_TEXT_BYTES = 300;

// The text cut to at most MOST_ERROR_TEXT_BYTES: its start and its end (which names the cause)
// around "…", never inside a UTF-8 sequence, so a path of thousands of bytes stays readable.
std::string readable_error_text(std::string text);

// The page's error object (its message readable_error_text): {"code", "message", "status"} in that order.
nlohmann::ordered_json app_error_to_json(AppError error);

// The error a file-system failure turns into: code "io", the system's text as message.
AppError io_app_error(const std::string& message);

inline std::unexpected<AppError> fail(std::string code, std::string message, std::uint16_t status = 0)
{
    return std::unexpected(AppError{std::move(code), std::move(message), status});
}

}  // namespace tolvane

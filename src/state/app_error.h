#pragma once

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

// The page's error object: {"code", "message", "status"} in that order.
nlohmann::ordered_json app_error_to_json(AppError error);

// The error a file-system failure turns into: code "io", the system's text as message.
AppError io_app_error(const std::string& message);

inline std::unexpected<AppError> fail(std::string code, std::string message, std::uint16_t status = 0)
{
    return std::unexpected(AppError{std::move(code), std::move(message), status});
}

}  // namespace tolvane

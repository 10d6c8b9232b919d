/*
 * Turns AppError values into the page's JSON error object and builds the "io" error used for
 * file-system failures. Before an error message goes out, it is cut down when it runs too long: a
 * fixed start and a fixed end are kept around an ellipsis, and each cut point is moved onto a
 * UTF-8 character boundary.
 */
#include "state/app_error.h"

#include <string_view>

namespace tolvane {

nlohmann::ordered_json app_error_to_json(AppError error)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = std::move(error.code);
    object["message"] = readable_error_text(std::move(error.message));
    object["status"] = static_cast<std::uint64_t>(error.status);
    return object;
}

std::string readable_error_text(std::string text)
{
    if (text.size() <= MOST_ERROR_TEXT_BYTES) return text;
    constexpr std::string_view CUT = "\u2026";
    constexpr std::size_t END_BYTES = 120;
    // 300 - 120 - 3 = 177 bytes of start. The 3 is the size of the ellipsis in UTF-8, so the
    // result is at most 177 + 3 + 120 = 300 bytes. Moving either cut only drops bytes, so the
    // result never grows past that.
    constexpr std::size_t START_BYTES = MOST_ERROR_TEXT_BYTES - END_BYTES - 3;
    auto is_continuation = [&text](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    std::size_t start_end = START_BYTES;
    while (start_end > 0 && is_continuation(start_end)) --start_end;
    std::size_t end_start = text.size() - END_BYTES;
    while (end_start < text.size() && is_continuation(end_start)) ++end_start;
    return text.substr(0, start_end) + std::string(CUT) + text.substr(end_start);
}

AppError io_app_error(const std::string& message)
{
    return AppError{"io", message, 0};
}

}  // namespace tolvane

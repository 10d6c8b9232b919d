#include "state/app_error.h"

namespace tolvane {

nlohmann::ordered_json app_error_to_json(AppError error)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["code"] = std::move(error.code);
    object["message"] = std::move(error.message);
    object["status"] = static_cast<std::uint64_t>(error.status);
    return object;
}

AppError io_app_error(const std::string& message)
{
    return AppError{"io", message, 0};
}

}  // namespace tolvane

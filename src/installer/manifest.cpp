#include "installer/manifest.h"

namespace tolvane {

namespace fs = std::filesystem;

Result<Manifest> build_manifest(const fs::path&, const KnownDigests*)
{
    return std::unexpected(io_app_error("not ready"));
}

std::string manifest_json_text(const Manifest&) { return "{\"files\":[]}"; }

std::optional<Manifest> read_manifest(const fs::path&) { return std::nullopt; }

std::optional<Manifest> parse_manifest_text(std::string_view) { return std::nullopt; }

std::optional<fs::path> safe_relative_path(std::string_view) { return std::nullopt; }

std::string relative_path_text(const fs::path&, const fs::path& path) { return path.generic_string(); }

bool path_order_less(const fs::path& left, const fs::path& right) { return left < right; }

void sort_by_path(std::vector<fs::path>&) {}

std::expected<std::string, std::error_code> file_sha256_hex(const fs::path&)
{
    return std::unexpected(std::make_error_code(std::errc::not_supported));
}

AppError json_app_error(std::string_view description, std::uint64_t, std::uint64_t)
{
    return AppError{"json", std::string(description), 0};
}

AppError json_app_error(const nlohmann::json::exception& error) { return json_app_error(error.what()); }

}  // namespace tolvane

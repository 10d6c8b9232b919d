#include "installer/install_build.h"

namespace tolvane {

namespace fs = std::filesystem;

Result<InstallRecord> install_build(const fs::path& root, const std::string& slug, const std::string& title,
                                    const std::string& version, const nlohmann::json& build, const fs::path& part)
{
    return install_build(root, slug, title, version, build, part, UnpackBound{});
}

Result<InstallRecord> install_build(const fs::path&, const std::string&, const std::string&, const std::string&,
                                    const nlohmann::json&, const fs::path&, const UnpackBound&)
{
    return std::unexpected(io_app_error("not ready"));
}

std::string build_kind(const nlohmann::json&) { return "exe"; }

AppError extract_error(const std::string& error)
{
    return AppError{"bad_archive", "Couldn't extract the game: " + error, 0};
}

AppError disk_image_error()
{
    return AppError{"unsupported", "Disk images can only be installed on macOS", 0};
}

}  // namespace tolvane

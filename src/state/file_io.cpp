#include "state/file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/whole_file.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

AppError errno_error(const fs::path& path, int code)
{
    return io_app_error(path.string() + ": " + std::generic_category().message(code));
}

// Two writes of one target share its temporary name, so they must not overlap. Writers are
// spread over a fixed set of locks by path; a collision only serialises two unrelated files.
std::mutex& write_lock_for(const fs::path& target)
{
    static std::array<std::mutex, 64> locks;
    auto key = fs::absolute(target).lexically_normal().string();
    return locks[std::hash<std::string>{}(key) % locks.size()];
}

constexpr std::size_t WRITE_CALL_BYTES = 64 * 1024;

}  // namespace

std::expected<void, int> write_to_descriptor(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), std::min(bytes.size(), WRITE_CALL_BYTES));
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (written == 0) return std::unexpected(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

fs::path temporary_path_for(const fs::path& target)
{
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    std::string temporary = (dot == std::string::npos || dot == 0) ? name + ".tmp~" : name.substr(0, dot + 1) + "tmp~";
    return target.parent_path() / temporary;
}

Result<void> create_folder(const fs::path& folder, FileAccess access)
{
    std::error_code error;
    bool existed = fs::is_directory(folder, error);
    fs::create_directories(folder, error);
    if (error) return std::unexpected(io_app_error(folder.string() + ": " + error.message()));
    if (access == FileAccess::OwnerOnly && !existed) {
        // Created just now by us: narrow it before anything is written into it.
        ::chmod(folder.c_str(), 0700);
    }
    return {};
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, FileAccess access)
{
    std::lock_guard serialise(write_lock_for(target));

    if (target.has_parent_path()) {
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(io_app_error(target.parent_path().string() + ": " + error.message()));
    }

    // The temporary is always a new file: a link planted at its name never takes the bytes.
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    auto replaced = replace_file_whole(temporary_path_for(target), target, bytes, mode, BytesFlush::BestEffort);
    if (!replaced) return std::unexpected(errno_error(replaced.error().path, replaced.error().error));
    return {};
}

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end()).first == folder.end();
}

}  // namespace tolvane

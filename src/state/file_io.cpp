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

Result<void> write_all(int descriptor, std::string_view bytes, const fs::path& path)
{
    auto written = write_to_descriptor(descriptor, bytes);
    if (!written) return std::unexpected(errno_error(path, written.error()));
    return {};
}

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

    const fs::path temporary = temporary_path_for(target);
    // Whatever sits at the temporary's name goes first: a link planted there must never make
    // this write land in another file. The new file is made here, never opened through a link.
    ::unlink(temporary.c_str());
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor < 0) return std::unexpected(errno_error(temporary, errno));

    // A write that fails leaves no half-written temporary: nothing would ever read or finish it.
    auto written = write_all(descriptor, bytes, temporary);
    if (!written) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return written;
    }
    (void)::fsync(descriptor);  // a failed flush does not stop the write
    ::close(descriptor);

    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(target, errno));
    return {};
}

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end()).first == folder.end();
}

}  // namespace tolvane

/*
 * Writes a file through a temporary and a rename so the target is replaced in one step, and
 * flushes a folder so that a rename lasts a crash.
 */
#include "installer/disk/whole_file.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "state/file_io.h"

namespace tolvane {

namespace fs = std::filesystem;

std::expected<void, FileStepFailure> replace_file_whole(const fs::path& temporary, const fs::path& target,
                                                        std::string_view bytes, mode_t mode, BytesFlush flush)
{
    ::unlink(temporary.c_str());
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor < 0) return std::unexpected(FileStepFailure{temporary, errno});
    auto written = write_to_descriptor(descriptor, bytes);
    // The flush result is ignored: BestEffort never fails the write over it.
    if (written && flush == BytesFlush::BestEffort) (void)::fsync(descriptor);
    int error = written ? 0 : written.error();
    // A close error is reported only when the write succeeded, so the first error wins.
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(FileStepFailure{temporary, error});
    }
    // A failed rename leaves the written temporary in place.
    if (!rename_whole_file(temporary, target)) return std::unexpected(FileStepFailure{target, errno});
    return {};
}

bool rename_whole_file(const fs::path& whole, const fs::path& target)
{
    return ::rename(whole.c_str(), target.c_str()) == 0;
}

bool flush_folder_of(const fs::path& path)
{
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool flushed = ::fsync(descriptor) == 0;
    // errno from fsync is kept across close so the caller reads the flush's cause.
    int cause = errno;
    ::close(descriptor);
    errno = cause;
    return flushed;
}

}  // namespace tolvane

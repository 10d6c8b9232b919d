#include "installer/disk/durable_copy.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/disk_steps.h"
#include "installer/work_folder.h"
#include "state/file_io.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor and keeps errno as it was, for the cause already found.
void close_keeping_errno(int descriptor)
{
    int cause = errno;
    ::close(descriptor);
    errno = cause;
}

// Writes every byte to the descriptor; errno tells why not.
bool write_all(int target, const DurableBytes& bytes)
{
    if (const auto* text = std::get_if<std::string_view>(&bytes)) {
        auto written = write_to_descriptor(target, *text);
        if (!written) errno = written.error();
        return written.has_value();
    }
    int source = std::get<int>(bytes);
    struct stat info {};
    if (::fstat(source, &info) != 0) return false;
    off_t offset = 0;
    while (offset < info.st_size) {
        ssize_t sent = ::sendfile(target, source, &offset,
                                  static_cast<std::size_t>(std::min<off_t>(info.st_size - offset, 1 << 30)));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        // The source shrank while it was copied: the copy would be short.
        if (sent == 0) {
            errno = EIO;
            return false;
        }
    }
    return true;
}

// Links an unnamed file into the folder. /proc serves any user; linking by descriptor needs a
// privilege, so it comes second. `refusal` is the answer of the link through /proc, which only
// the file system refuses.
bool link_unnamed(int descriptor, int folder, const std::string& name, int& refusal)
{
    std::string open_file = "/proc/self/fd/" + std::to_string(descriptor);
    if (::linkat(AT_FDCWD, open_file.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    refusal = errno;
    return ::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

std::string random_temporary_name()
{
    std::string random = random_name_part(12);
    return random.empty() ? random : std::string(WORK_FILE_PREFIX) + random;
}

int make_through_named_temporary(DiskFeatures& features, int folder, const std::string& name,
                                 const WholeFileSteps& steps)
{
    std::string temporary = steps.temporary();
    if (temporary.empty()) {
        errno = EIO;
        return -1;
    }
    int descriptor = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return -1;
    if (steps.fill(descriptor) && rename_without_replacing(features, folder, temporary.c_str(), folder, name.c_str()))
        return descriptor;
    int cause = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    ::close(descriptor);
    errno = cause;
    return -1;
}

// The bytes, the mode, then the flush: the file is whole on the disk before it has a name.
bool fill(DiskFeatures& features, int target, const DurableBytes& bytes, mode_t mode)
{
    return write_all(target, bytes) && set_mode(features, target, mode) && ::fsync(target) == 0;
}

}  // namespace

int make_file_whole(DiskFeatures& features, int folder, const std::string& name, const WholeFileSteps& steps)
{
    using Feature = DiskFeatures::Feature;
    if (features.lacks(folder, Feature::UnnamedFiles))
        return make_through_named_temporary(features, folder, name, steps);
    int descriptor = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        features.learn_lack(folder, Feature::UnnamedFiles);
        return make_through_named_temporary(features, folder, name, steps);
    }
    if (!steps.fill(descriptor)) {
        close_keeping_errno(descriptor);
        return -1;
    }
    int refusal = 0;
    if (link_unnamed(descriptor, folder, name, refusal)) return descriptor;
    close_keeping_errno(descriptor);
    // Without /proc, and without the right to link by descriptor, a named temporary serves.
    if (errno == EEXIST) return -1;
    // An unnamed file the disk won't give a name is no unnamed file for the next one either.
    if (refusal != 0 && refusal != ENOENT && lacks_feature(refusal)) features.learn_lack(folder, Feature::UnnamedFiles);
    return make_through_named_temporary(features, folder, name, steps);
}

bool write_file_durably(DiskFeatures& features, int folder, const std::string& name, const DurableBytes& bytes,
                        mode_t mode, const NoteTemporary& note)
{
    WholeFileSteps steps{
        [&](int descriptor) { return fill(features, descriptor, bytes, mode); },
        [&]() -> std::string {
            std::string temporary = random_temporary_name();
            return !temporary.empty() && note(temporary) ? temporary : std::string();
        },
    };
    int descriptor = make_file_whole(features, folder, name, steps);
    if (descriptor < 0) return false;
    ::close(descriptor);
    if (::fsync(folder) == 0) return true;
    // The name may not last a crash: it goes now, so a failed write leaves nothing.
    int cause = errno;
    ::unlinkat(folder, name.c_str(), 0);
    errno = cause;
    return false;
}

bool copy_file_durably(DiskFeatures& features, int from_folder, const std::string& from_name, int to_folder,
                       const std::string& to_name, const NoteTemporary& note)
{
    int source = ::openat(from_folder, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return false;
    struct stat info {};
    bool copied = ::fstat(source, &info) == 0;
    if (copied && !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        copied = false;
    }
    copied = copied && write_file_durably(features, to_folder, to_name, source, info.st_mode & 07777, note);
    close_keeping_errno(source);
    return copied;
}

bool copy_file_durably(DiskFeatures& features, const fs::path& source, const fs::path& target,
                       const NoteTemporary& note)
{
    fs::path from = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    fs::path to = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    int from_folder = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from_folder < 0) return false;
    int to_folder = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (to_folder < 0) {
        close_keeping_errno(from_folder);
        return false;
    }
    bool copied = copy_file_durably(features, from_folder, source.filename(), to_folder, target.filename(), note);
    close_keeping_errno(from_folder);
    close_keeping_errno(to_folder);
    return copied;
}

}  // namespace tolvane

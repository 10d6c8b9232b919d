/*
 * Writes or copies a file so that it gets its final name only once its bytes, mode and flush are
 * on the disk. write_file_durably first tries an unnamed O_TMPFILE file in the target folder and
 * links it in under the name, through /proc and then by descriptor. When the kernel or filesystem
 * can't do that, it writes a randomly named temporary and renames it without replacing anything.
 * Both paths end with an fsync of the folder. copy_file_durably opens a regular source and passes
 * its descriptor through the same path. Every false return leaves the cause in errno.
 */
#include "installer/durable_copy.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/work_folder.h"
#include "state/file_io.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor and keeps errno as it was, for the cause already found.
void close_keeping_errno(int descriptor)
{
    // close can set errno itself, so the saved value keeps the first failure's cause for the
    // caller.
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
    // sendfile advances the offset itself. Each call asks for at most 1 << 30 bytes, so a 3 GiB
    // file takes at least three calls.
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

// The bytes, the mode, then the flush: the file is whole on the disk before it has a name.
bool fill(int target, const DurableBytes& bytes, mode_t mode)
{
    // The chain stops at the first failing step, so a failed write skips chmod and fsync, and
    // errno still names the write's failure.
    return write_all(target, bytes) && ::fchmod(target, mode) == 0 && ::fsync(target) == 0;
}

// Links an unnamed file into the folder. /proc serves any user; linking by descriptor needs a
// privilege, so it comes second.
bool link_unnamed(int descriptor, int folder, const std::string& name)
{
    std::string open_file = "/proc/self/fd/" + std::to_string(descriptor);
    // AT_SYMLINK_FOLLOW makes linkat link the open file that the /proc entry points at, not the
    // entry itself. On EEXIST no other way is tried, so an existing file of that name is never
    // replaced.
    if (::linkat(AT_FDCWD, open_file.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

std::string random_temporary_name()
{
    std::string random(12, '\0');
    // A short or failed read gives an empty name, which the caller turns into EIO.
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return {};
    std::string name(WORK_FILE_PREFIX);
    // Each random byte modulo 36 picks a lowercase letter or digit, giving 12 characters after the
    // prefix.
    for (char byte : random) name += "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(byte) % 36];
    return name;
}

bool write_through_named_temporary(int folder, const std::string& name, const DurableBytes& bytes, mode_t mode,
                                   const NoteTemporary& note)
{
    std::string temporary = random_temporary_name();
    if (temporary.empty()) {
        errno = EIO;
        return false;
    }
    // The temporary is noted before it exists, so a temporary left by a copy cut short can be
    // found by its name; a refusal stops the write with EIO.
    if (!note(temporary)) {
        errno = EIO;
        return false;
    }
    // O_EXCL and O_NOFOLLOW mean a file or link already at that name is never opened. Mode 0600
    // holds until fill sets the real mode.
    int descriptor = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    bool written = fill(descriptor, bytes, mode);
    if (::close(descriptor) != 0) written = false;
    // RENAME_NOREPLACE fails when the name exists, like linkat in the unnamed path. The folder
    // fsync makes the new name itself durable.
    if (written && ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return ::fsync(folder) == 0;
    int cause = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = cause;
    return false;
}

}  // namespace

bool write_file_durably(int folder, const std::string& name, const DurableBytes& bytes, mode_t mode,
                        const NoteTemporary& note)
{
    int descriptor = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        // Only these errno values mean O_TMPFILE is unsupported; any other failure, such as a
        // denied permission, ends here.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
        return write_through_named_temporary(folder, name, bytes, mode, note);
    }
    if (!fill(descriptor, bytes, mode)) {
        close_keeping_errno(descriptor);
        return false;
    }
    bool linked = link_unnamed(descriptor, folder, name);
    close_keeping_errno(descriptor);
    if (linked) return ::fsync(folder) == 0;
    // Without /proc, and without the right to link by descriptor, a named temporary serves.
    if (errno == EEXIST) return false;
    return write_through_named_temporary(folder, name, bytes, mode, note);
}

bool copy_file_durably(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                       const NoteTemporary& note)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses with
    // EINVAL.
    int source = ::openat(from_folder, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return false;
    struct stat info {};
    bool copied = ::fstat(source, &info) == 0;
    if (copied && !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        copied = false;
    }
    // The mask keeps the permission, setuid, setgid and sticky bits but drops the file type.
    // Passing the descriptor makes write_all copy with sendfile.
    copied = copied && write_file_durably(to_folder, to_name, source, info.st_mode & 07777, note);
    close_keeping_errno(source);
    return copied;
}

bool copy_file_durably(const fs::path& source, const fs::path& target, const NoteTemporary& note)
{
    // A bare name such as "x.part" has an empty parent, so the current folder "." is opened
    // instead.
    fs::path from = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    fs::path to = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    int from_folder = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from_folder < 0) return false;
    int to_folder = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (to_folder < 0) {
        close_keeping_errno(from_folder);
        return false;
    }
    bool copied = copy_file_durably(from_folder, source.filename(), to_folder, target.filename(), note);
    close_keeping_errno(from_folder);
    close_keeping_errno(to_folder);
    return copied;
}

}  // namespace tolvane

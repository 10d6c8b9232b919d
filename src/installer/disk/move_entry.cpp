/*
 * Moves one directory entry into another folder, by rename where possible and by a flushed copy
 * where the two folders lie on different file systems. The descriptor form of move_entry tries
 * renameat first and, only on EXDEV, checks the source's kind. It then copies either straight onto
 * the target name or through copy_beside_and_replace, which copies under a side name and renames
 * that over the target. The path form opens both parent folders and hands their descriptors to it.
 * rename_entry and exchange_entries are single rename calls.
 */
#include "installer/disk/move_entry.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

bool copy_link(int from_folder, const std::string& from, int to_folder, const std::string& to)
{
    std::string leads_to(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(from_folder, from.c_str(), leads_to.data(), leads_to.size());
    if (length < 0) return false;
    // readlinkat adds no terminator and truncates without telling, so a length that fills the
    // whole buffer may be a cut target and is refused.
    if (static_cast<std::size_t>(length) == leads_to.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    leads_to.resize(static_cast<std::size_t>(length));
    return ::symlinkat(leads_to.c_str(), to_folder, to.c_str()) == 0;
}

// A link is made whole in one step; a file is copied whole and flushed before it takes the name.
bool copy_across(DiskFeatures& features, int from_folder, const std::string& from, int to_folder,
                 const std::string& to, const struct stat& info, const NoteTemporary& note)
{
    if (S_ISLNK(info.st_mode)) return copy_link(from_folder, from, to_folder, to);
    return copy_file_durably(features, from_folder, from, to_folder, to, note);
}

bool copy_beside_and_replace(DiskFeatures& features, int from_folder, const std::string& from, int to_folder,
                             const std::string& to, const struct stat& info, const CrossingCopy& copy)
{
    if (!copy.note(copy.beside)) return false;
    // One a kill left there is the launcher's, and in the way of this copy.
    if (::unlinkat(to_folder, copy.beside.c_str(), 0) != 0 && errno != ENOENT) return false;
    if (!copy_across(features, from_folder, from, to_folder, copy.beside, info, copy.note)) return false;
    // On a failed rename the side copy is removed and the rename's errno restored, so the target
    // keeps its old file and nothing new stays beside it.
    if (::renameat(to_folder, copy.beside.c_str(), to_folder, to.c_str()) != 0) {
        int cause = errno;
        ::unlinkat(to_folder, copy.beside.c_str(), 0);
        errno = cause;
        return false;
    }
    // Flushing the folder makes the new name itself last a crash; the file's bytes were already
    // flushed by the copy.
    return ::fsync(to_folder) == 0;
}

int open_folder_of(const fs::path& path)
{
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void close_keeping_errno(int descriptor)
{
    int cause = errno;
    ::close(descriptor);
    errno = cause;
}

}  // namespace

bool move_entry(DiskFeatures& features, int from_folder, const std::string& from, int to_folder,
                const std::string& to, const CrossingCopy& copy)
{
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link be looked at, and later copied, as the link and not as its
    // target.
    if (::fstatat(from_folder, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bool goes = copy.source == CopiedSource::Goes;
    // A file with other names would keep them apart from the copy once its own name went.
    bool copyable = goes ? S_ISREG(info.st_mode) && info.st_nlink == 1 : S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
    if (!copyable) {
        errno = EXDEV;
        return false;
    }
    // With no side name the copy lands on the target name directly. A source that stays clears the
    // target first, whether or not anything was there.
    if (copy.beside.empty()) {
        // A source that goes never takes a name from another entry: its caller cleared the way.
        if (!goes) ::unlinkat(to_folder, to.c_str(), 0);
        if (!copy_across(features, from_folder, from, to_folder, to, info, copy.note)) return false;
    } else if (!copy_beside_and_replace(features, from_folder, from, to_folder, to, info, copy)) {
        return false;
    }
    // The unlink of the moved source is not checked: the copy is already whole, so the move counts
    // as done even if the old name remains.
    if (goes) (void)::unlinkat(from_folder, from.c_str(), 0);
    return true;
}

bool move_entry(DiskFeatures& features, const fs::path& source, const fs::path& target, const CrossingCopy& copy)
{
    int from_folder = open_folder_of(source);
    if (from_folder < 0) return false;
    int to_folder = open_folder_of(target);
    if (to_folder < 0) {
        close_keeping_errno(from_folder);
        return false;
    }
    bool moved = move_entry(features, from_folder, source.filename(), to_folder, target.filename(), copy);
    // Both closes keep errno, so the caller reads why the move failed and not a close's result.
    close_keeping_errno(from_folder);
    close_keeping_errno(to_folder);
    return moved;
}

bool rename_entry(const fs::path& from, const fs::path& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool exchange_entries(const fs::path& first, const fs::path& second)
{
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace tolvane

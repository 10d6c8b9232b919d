#include "installer/work_folder.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/folder_chain.h"
#include "installer/tree_removal.h"
#include "state/file_io.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARK_SUFFIX = ".tolvane-work";
constexpr std::string_view MARK_SIGNATURE = "tolvane work folder\n";
constexpr std::string_view NOTED_FILE = "file ";
// A mark notes one line per file copied by name; far more than any build holds.
constexpr std::size_t MOST_MARK_BYTES = 64u * 1024 * 1024;

AppError path_error(const fs::path& path, int error)
{
    return io_app_error(to_valid_utf8(path.string()) + ": " + std::strerror(error));
}

AppError not_the_launchers_error(const fs::path& path)
{
    return io_app_error(to_valid_utf8(path.string()) +
                        " is in the way and was not made by the launcher: move it away and try again");
}

// The whole mark, when the descriptor holds one of the launcher's marks.
std::optional<std::string> read_mark(int descriptor)
{
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > MOST_MARK_BYTES)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t got = ::pread(descriptor, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    if (!text.starts_with(MARK_SIGNATURE)) return std::nullopt;
    return text;
}

// Whether the name still names the file the descriptor holds: a mark removed and made again
// while this process waited for its lock is another mark.
bool names_the_file(const fs::path& path, int descriptor)
{
    struct stat named {}, held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(descriptor, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool lock(int descriptor, int operation)
{
    while (::flock(descriptor, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Removes the folder with all it holds, never through a link; a file or link there goes as one name.
std::expected<void, RemovalFailure> remove_work_folder(const fs::path& folder)
{
    remove_files_under(folder);
    return remove_folder_tree(folder);
}

// The files a mark notes, removed when they are still files of the launcher's naming.
void remove_noted_files(std::string_view mark)
{
    mark.remove_prefix(MARK_SIGNATURE.size());
    while (!mark.empty()) {
        auto end = mark.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short by a kill names nothing sure
        std::string_view line = mark.substr(0, end);
        mark.remove_prefix(end + 1);
        if (!line.starts_with(NOTED_FILE)) continue;
        fs::path file(std::string(line.substr(NOTED_FILE.size())));
        if (!file.filename().native().starts_with(WORK_FILE_PREFIX)) continue;
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(file.c_str());
    }
}

}  // namespace

fs::path work_folder_mark_path(const fs::path& folder)
{
    return fs::path(folder.native() + std::string(MARK_SUFFIX));
}

WorkFolder::WorkFolder(fs::path folder, int mark) : folder_(std::move(folder)), mark_(mark) {}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : folder_(std::move(other.folder_)), mark_(other.mark_)
{
    other.mark_ = -1;
}

WorkFolder::~WorkFolder()
{
    release();
}

void WorkFolder::release()
{
    if (mark_ < 0) return;
    struct stat info {};
    if (::lstat(folder_.c_str(), &info) != 0 && errno == ENOENT) {
        std::string mark_text = read_mark(mark_).value_or("");
        if (!mark_text.empty()) remove_noted_files(mark_text);
        ::unlink(work_folder_mark_path(folder_).c_str());
    }
    ::close(mark_);
    mark_ = -1;
}

Result<WorkFolder> WorkFolder::claim(const fs::path& folder, UnmarkedEntry unmarked)
{
    fs::path parent = folder.parent_path();
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(path_error(parent, errno));
        if (auto made = create_folder(parent); !made) return std::unexpected(made.error());
        if (::lstat(parent.c_str(), &info) != 0) return std::unexpected(path_error(parent, errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(not_the_launchers_error(parent));

    fs::path mark_path = work_folder_mark_path(folder);
    for (;;) {
        int mark = ::open(mark_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool made = mark >= 0;
        // A mark goes only after its folder, so with the mark just made here, anything at the
        // folder's place has none: the user's, or no run's of ours.
        if (made && unmarked == UnmarkedEntry::Refuse && ::lstat(folder.c_str(), &info) == 0) {
            ::unlink(mark_path.c_str());
            ::close(mark);
            return std::unexpected(not_the_launchers_error(folder));
        }
        if (!made) {
            if (errno != EEXIST) return std::unexpected(path_error(mark_path, errno));
            mark = ::open(mark_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (mark < 0 && errno == ENOENT) continue;  // a sweep just removed it
            if (mark < 0) return std::unexpected(not_the_launchers_error(mark_path));
        }
        // Another process working here holds the lock until it is done; a file system without
        // locks leaves the mark to show the folder is ours all the same.
        bool locked = lock(mark, LOCK_EX);
        if (locked && !names_the_file(mark_path, mark)) {
            ::close(mark);
            continue;
        }
        if (made) {
            if (auto written = write_to_descriptor(mark, MARK_SIGNATURE); !written) {
                ::unlink(mark_path.c_str());
                ::close(mark);
                return std::unexpected(path_error(mark_path, written.error()));
            }
        } else if (!read_mark(mark)) {
            ::close(mark);
            return std::unexpected(not_the_launchers_error(mark_path));
        }
        WorkFolder claimed(folder, mark);
        // What an earlier run left under this mark is the launcher's own.
        if (::lstat(folder.c_str(), &info) == 0) {
            if (auto removed = remove_work_folder(folder); !removed)
                return std::unexpected(io_app_error(removal_failure_text(removed.error())));
        }
        if (!made) {
            if (auto text = read_mark(mark)) remove_noted_files(*text);
            if (::ftruncate(mark, static_cast<off_t>(MARK_SIGNATURE.size())) != 0)
                return std::unexpected(path_error(mark_path, errno));
        }
        return claimed;
    }
}

Result<void> note_work_file(const fs::path& folder, const fs::path& file)
{
    fs::path mark_path = work_folder_mark_path(folder);
    if (file.native().find('\n') != std::string::npos) return std::unexpected(path_error(file, EINVAL));
    int mark = ::open(mark_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (mark < 0) return std::unexpected(path_error(mark_path, errno));
    auto written = write_to_descriptor(mark, std::string(NOTED_FILE) + file.native() + "\n");
    int error = written ? (::fdatasync(mark) == 0 ? 0 : errno) : written.error();
    ::close(mark);
    if (error) return std::unexpected(path_error(mark_path, error));
    return {};
}

void remove_abandoned_work_folders(const fs::path& parent, const std::function<bool(std::string_view)>& keep)
{
    int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    std::vector<std::string> marks;
    if (DIR* listing = ::fdopendir(::dup(folder))) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.size() > MARK_SUFFIX.size() && name.ends_with(MARK_SUFFIX)) marks.emplace_back(name);
        }
        ::closedir(listing);
    }
    ::close(folder);
    bool removed_any = false;
    for (const auto& name : marks) {
        std::string work_name = name.substr(0, name.size() - MARK_SUFFIX.size());
        if (keep(work_name)) continue;
        fs::path mark_path = parent / name;
        int mark = ::open(mark_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (mark < 0) continue;
        // A held lock is a running process at work there.
        auto text = lock(mark, LOCK_EX | LOCK_NB) && names_the_file(mark_path, mark) ? read_mark(mark) : std::nullopt;
        if (text) {
            fs::path work = parent / work_name;
            struct stat info {};
            bool gone = (::lstat(work.c_str(), &info) != 0 && errno == ENOENT) || remove_work_folder(work).has_value();
            if (gone) {
                remove_noted_files(*text);
                removed_any = ::unlink(mark_path.c_str()) == 0 || removed_any;
            }
        }
        ::close(mark);
    }
    // Only a folder this sweep emptied goes: an empty one of the user's stays.
    if (removed_any) ::rmdir(parent.c_str());
}

}  // namespace tolvane

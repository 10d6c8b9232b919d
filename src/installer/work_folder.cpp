#include "installer/work_folder.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/disk_steps.h"
#include "installer/download_folder.h"
#include "installer/disk/durable_copy.h"
#include "installer/removal/game_removal.h"
#include "installer/removal/tree_removal.h"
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

// A mark an earlier launcher began and a kill cut short before its signature was whole: a
// regular file of one name holding the start of the signature, or nothing.
bool is_torn_mark(int descriptor)
{
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        static_cast<std::uint64_t>(info.st_size) >= MARK_SIGNATURE.size())
        return false;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (!text.empty() && ::pread(descriptor, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
    return MARK_SIGNATURE.starts_with(text);
}

bool lock(int descriptor, int operation)
{
    while (::flock(descriptor, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// A named temporary a mark is written in where the file system has no unnamed files:
// "{mark}-XXXXXX".
constexpr std::string_view TEMPORARY_MARK_TAIL = "-XXXXXX";

bool is_temporary_mark_name(std::string_view name)
{
    auto suffix_at = name.rfind(std::string(MARK_SUFFIX) + "-");
    return suffix_at != std::string_view::npos && suffix_at > 0 &&
           name.size() == suffix_at + MARK_SUFFIX.size() + TEMPORARY_MARK_TAIL.size();
}

// Writes the mark's signature into a file locked for this process.
int locked_signature(int mark)
{
    if (!lock(mark, LOCK_EX)) return errno;
    auto written = write_to_descriptor(mark, MARK_SIGNATURE);
    return written ? 0 : written.error();
}

// Writes a new mark whole, locked, and only then gives it its name, so a kill leaves no mark or
// a whole one: never an empty file at the mark's name. The descriptor, or -1 with errno: EEXIST
// when a mark is there already, EAGAIN when a sweep took the temporary and it is worth another try.
int make_whole_mark(DiskFeatures& features, const fs::path& mark_path)
{
    int folder = ::open(mark_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    WholeFileSteps steps{
        [&](int mark) {
            int error = set_mode(features, mark, 0644) ? locked_signature(mark) : errno;
            errno = error;
            return error == 0;
        },
        [&]() {
            std::string random = random_name_part(TEMPORARY_MARK_TAIL.size() - 1);
            return random.empty() ? random : mark_path.filename().native() + "-" + random;
        },
    };
    int mark = make_file_whole(features, folder, mark_path.filename().native(), steps);
    int cause = errno;
    ::close(folder);
    errno = mark < 0 && cause == ENOENT ? EAGAIN : cause;
    return mark;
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

// Where the mark can't be added to (fusefat refuses any write to a file it already holds), each
// noted file has a note of its own beside the mark, written whole and named as the mark's
// temporary is: the signature and the one line. Those that hold no line are no notes.
int make_whole_note(DiskFeatures& features, int parent, const fs::path& mark_path, std::string_view text)
{
    auto random_name = [&]() {
        std::string random = random_name_part(TEMPORARY_MARK_TAIL.size() - 1);
        return random.empty() ? random : mark_path.filename().native() + "-" + random;
    };
    WholeFileSteps steps{
        [&](int note) {
            auto written = write_to_descriptor(note, text);
            if (!written) errno = written.error();
            return written && set_mode(features, note, 0644) && ::fsync(note) == 0;
        },
        random_name,
    };
    // A name another note drew already is drawn again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = random_name();
        if (name.empty()) break;
        int note = make_file_whole(features, parent, name, steps);
        if (note >= 0) {
            ::close(note);
            if (::fsync(parent) == 0) return 0;
            int cause = errno;
            ::unlinkat(parent, name.c_str(), 0);
            return cause;
        }
        if (errno != EEXIST) return errno;
    }
    return EIO;
}

Result<void> note_beside_the_mark(DiskFeatures& features, const fs::path& mark_path, std::string_view line)
{
    int parent = ::open(mark_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return std::unexpected(path_error(mark_path.parent_path(), errno));
    int error = make_whole_note(features, parent, mark_path, std::string(MARK_SIGNATURE) + std::string(line));
    ::close(parent);
    if (error) return std::unexpected(path_error(mark_path, error));
    return {};
}

// The files the notes beside a mark name go, then the notes.
void remove_notes_beside(const fs::path& mark_path)
{
    int parent = ::open(mark_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return;
    std::string prefix = mark_path.filename().native() + "-";
    for (const auto& name : folder_names(parent)) {
        if (!name.starts_with(prefix) || !is_temporary_mark_name(name)) continue;
        int note = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (note < 0) continue;
        auto text = read_mark(note);
        ::close(note);
        if (!text || text->size() == MARK_SIGNATURE.size()) continue;
        remove_noted_files(*text);
        ::unlinkat(parent, name.c_str(), 0);
    }
    ::close(parent);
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
    bool gone = ::lstat(folder_.c_str(), &info) != 0 && errno == ENOENT;
    fs::path parent = folder_.parent_path();
    bool last_mark = false;
    if (gone) {
        std::string mark_text = read_mark(mark_).value_or("");
        if (!mark_text.empty()) remove_noted_files(mark_text);
        remove_notes_beside(work_folder_mark_path(folder_));
        int listed = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (listed >= 0) {
            last_mark = folder_names(listed) == std::set<std::string>{work_folder_mark_path(folder_).filename()};
            ::close(listed);
        }
        ::unlink(work_folder_mark_path(folder_).c_str());
        // The folder holding the work folders goes with the last of them; one holding anything else stays.
        ::rmdir(parent.c_str());
    }
    ::close(mark_);
    mark_ = -1;
    // A FUSE disk (exFAT, NTFS, FAT) keeps a file removed while open under a hidden name until it
    // lets go of it, which may come after the close returned: with the last mark gone, the folder
    // is emptied by the disk, and waited for a moment.
    for (int wait = 0; last_mark && wait < 400 && ::rmdir(parent.c_str()) != 0 && errno == ENOTEMPTY; ++wait)
        ::usleep(5000);
}

void WorkFolder::remove()
{
    if (mark_ >= 0) (void)remove_work_folder(folder_);
    release();
}

Result<WorkFolder> WorkFolder::claim(DiskFeatures& features, const fs::path& folder, UnmarkedEntry unmarked)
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
        int mark = make_whole_mark(features, mark_path);
        if (mark < 0 && errno == EAGAIN) continue;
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
        if (!made && !read_mark(mark)) {
            // An earlier launcher's mark cut short, at a name that is the launcher's own for
            // this one build, is taken over; elsewhere it may be anyone's.
            bool taken_over = unmarked == UnmarkedEntry::Clear && locked && is_torn_mark(mark) &&
                              ::pwrite(mark, MARK_SIGNATURE.data(), MARK_SIGNATURE.size(), 0) ==
                                  static_cast<ssize_t>(MARK_SIGNATURE.size());
            if (!taken_over) {
                ::close(mark);
                return std::unexpected(not_the_launchers_error(mark_path));
            }
        }
        WorkFolder claimed(folder, mark);
        // What an earlier run left under this mark is the launcher's own.
        if (::lstat(folder.c_str(), &info) == 0) {
            if (auto removed = remove_work_folder(folder); !removed)
                return std::unexpected(io_app_error(removal_failure_text(removed.error())));
        }
        if (!made) {
            if (auto text = read_mark(mark)) remove_noted_files(*text);
            remove_notes_beside(mark_path);
            if (::ftruncate(mark, static_cast<off_t>(MARK_SIGNATURE.size())) != 0)
                return std::unexpected(path_error(mark_path, errno));
        }
        return claimed;
    }
}

void remove_write_test_files(const fs::path& folder)
{
    int listed = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listed < 0) return;
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(listed))) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.size() == WRITE_TEST_PREFIX.size() + 6 && name.starts_with(WRITE_TEST_PREFIX)) names.emplace_back(name);
        }
        ::closedir(listing);
    }
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(listed, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_size == 0 && info.st_nlink == 1)
            ::unlinkat(listed, name.c_str(), 0);
    }
    ::close(listed);
}

Result<void> note_work_file(DiskFeatures& features, const fs::path& folder, const fs::path& file)
{
    fs::path mark_path = work_folder_mark_path(folder);
    if (file.native().find('\n') != std::string::npos) return std::unexpected(path_error(file, EINVAL));
    int mark = ::open(mark_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (mark < 0) return std::unexpected(path_error(mark_path, errno));
    std::string line = std::string(NOTED_FILE) + file.native() + "\n";
    auto written = write_to_descriptor(mark, line);
    int error = written ? (::fdatasync(mark) == 0 ? 0 : errno) : written.error();
    ::close(mark);
    if (!written && lacks_feature(error)) return note_beside_the_mark(features, mark_path, line);
    if (error) return std::unexpected(path_error(mark_path, error));
    return {};
}

void remove_abandoned_work_folders(const fs::path& parent, const std::function<bool(std::string_view)>& keep,
                                   TornMarks torn)
{
    int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    std::vector<std::string> marks, temporaries;
    if (DIR* listing = ::fdopendir(::dup(folder))) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.size() > MARK_SUFFIX.size() && name.ends_with(MARK_SUFFIX)) marks.emplace_back(name);
            else if (is_temporary_mark_name(name)) temporaries.emplace_back(name);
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
        bool unheld = lock(mark, LOCK_EX | LOCK_NB) && names_the_file(mark_path, mark);
        auto text = unheld ? read_mark(mark) : std::nullopt;
        // A mark cut short was made before its folder: it goes alone.
        if (!text && unheld && torn == TornMarks::Sweep && is_torn_mark(mark))
            removed_any = ::unlink(mark_path.c_str()) == 0 || removed_any;
        if (text) {
            fs::path work = parent / work_name;
            struct stat info {};
            bool gone = (::lstat(work.c_str(), &info) != 0 && errno == ENOENT) || remove_work_folder(work).has_value();
            if (gone) {
                remove_noted_files(*text);
                remove_notes_beside(mark_path);
                removed_any = ::unlink(mark_path.c_str()) == 0 || removed_any;
            }
        }
        ::close(mark);
    }
    // A mark's temporary a kill left before it took the mark's name: never more than its signature.
    for (const auto& name : temporaries) {
        fs::path path = parent / name;
        int temporary = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (temporary < 0) continue;
        if (lock(temporary, LOCK_EX | LOCK_NB) && names_the_file(path, temporary) &&
            (is_torn_mark(temporary) || read_mark(temporary) == std::string(MARK_SIGNATURE)))
            removed_any = ::unlink(path.c_str()) == 0 || removed_any;
        ::close(temporary);
    }
    // Only a folder this sweep emptied goes: an empty one of the user's stays.
    if (removed_any) ::rmdir(parent.c_str());
}

}  // namespace tolvane

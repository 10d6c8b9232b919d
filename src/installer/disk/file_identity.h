#pragma once

#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace tolvane {

// Whether two names, descriptors or paths lead to one file, one folder or one file system is
// answered here only, by device and inode, so every spelling, link or bind mount of a folder
// counts as that folder.

// A file or folder as the system tells it apart from every other.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& info);

// The identity of what the path leads to (links followed); nothing when it can't be reached.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Whether two answers of stat name one file, or one folder.
bool same_file(const struct stat& left, const struct stat& right);

// Whether both paths (links followed) name one file or folder; false when either can't be read.
bool same_file(const std::filesystem::path& left, const std::filesystem::path& right);

// Whether two open descriptors hold one file or folder; false when either can't be asked.
bool same_file(int left, int right);

// Whether the name (a link at it not followed) still names the file the descriptor holds: a file
// removed and made again under that name is another file.
bool names_the_file(const std::filesystem::path& path, int descriptor);

// Whether two answers of stat lie on one file system.
bool same_file_system(const struct stat& left, const struct stat& right);

// Whether both paths (links followed) lie on one file system; false when either can't be read.
bool same_file_system(const std::filesystem::path& left, const std::filesystem::path& right);

}  // namespace tolvane

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// What identifies one written version of a file; every atomic write makes a new inode.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, or nothing when it does not exist or is no regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A cached answer read ahead of time, with the stamp of the file it was read from: its
// compact JSON text, written off the main thread, or nothing when the file was unreadable.
struct PreloadedAnswer {
    std::optional<FileStamp> stamp;
    std::optional<std::string> text;
};

}  // namespace tolvane

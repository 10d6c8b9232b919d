#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Which mounted file system holds a path is answered here only, from the mount table.

// One line of the mount table (/proc/self/mountinfo).
struct MountEntry {
    std::uint64_t mount_id = 0;
    std::string device;  // "major:minor"
    std::string root;    // the folder of the file system seen at the mount point (a bind mount's source)
    std::filesystem::path mount_point;
    std::string fs_type;
    std::string source;
};

// The entries of a mount table's text, in its order; a line that does not parse is skipped.
// Mount points and sources come unescaped ("\040" is a blank).
std::vector<MountEntry> parse_mount_table(std::string_view text);

// This process's mount table; empty when it cannot be read.
std::vector<MountEntry> read_mount_table();

// How the path is looked at: Cached asks no server and no disk, so a network file system that
// does not answer holds nobody up.
enum class MountLook { Fresh, Cached };

// The mount the path lies on (links followed): by the mount's id where the system gives it, else
// the deepest mount point holding the path (the latest mounted of equal ones, which is on top).
// Null when the table doesn't show it; the errno value when the path can't be reached.
std::expected<const MountEntry*, int> mount_holding(const std::filesystem::path& path,
                                                    const std::vector<MountEntry>& table,
                                                    MountLook look = MountLook::Fresh);

}  // namespace tolvane

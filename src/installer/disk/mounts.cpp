/*
 * Reads the process's mount table and answers which mount holds a path. parse_mount_table cuts the
 * text into lines. parse_mount_line splits each line on blanks, finds the "-" separator and
 * unescapes the names, and a line that fails is dropped. mount_holding matches a path to an entry
 * of such a table by the mount id statx reports, or, where none is reported, by the longest mount
 * point that contains the canonical path.
 */
#include "installer/disk/mounts.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "state/file_io.h"
#include "state/json_text.h"

#ifndef STATX_MNT_ID
// Defined where the system headers lack it, so statx can still be asked for the mount id; a kernel
// that doesn't know it leaves the bit out of stx_mask.
#define STATX_MNT_ID 0x00001000U
#endif

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The table writes a blank, tab, line break and backslash in a name as "\040", "\011", "\012" and "\134".
std::string unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        auto octal = [&](std::size_t i) { return field[i] >= '0' && field[i] <= '7'; };
        // A backslash is decoded only when three octal digits follow it: "\040" gives 0*64 + 4*8 +
        // 0 = 32, a blank. "a\b", or a trailing "\04", is copied as it stands.
        if (field[at] == '\\' && at + 3 < field.size() && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        // Only blanks separate fields, since the table escapes any blank inside a name; a run of
        // blanks yields no empty field.
        std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

std::optional<MountEntry> parse_mount_line(std::string_view line)
{
    // "id parent major:minor root mount-point options [optional fields...] - type source super-options"
    auto fields = fields_of(line);
    // The optional fields start at index 6 and end at the lone "-". In "5 1 8:1 / /mnt rw shared:2
    // - ext4 /dev/sda1 rw" the separator is index 7, so the type is index 8 and the source index
    // 9.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // A line is rejected if it has fewer than six fields, no separator, or fewer than two fields
    // after the separator.
    if (fields.size() < 6 || separator + 2 >= fields.size()) return std::nullopt;
    MountEntry entry;
    auto id = fields[0];
    if (std::from_chars(id.data(), id.data() + id.size(), entry.mount_id).ec != std::errc{}) return std::nullopt;
    entry.device = std::string(fields[2]);
    entry.root = unescaped(fields[3]);
    entry.mount_point = unescaped(fields[4]);
    entry.fs_type = unescaped(fields[separator + 1]);
    entry.source = unescaped(fields[separator + 2]);
    if (!entry.mount_point.is_absolute()) return std::nullopt;
    return entry;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text)
{
    std::vector<MountEntry> table;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (auto entry = parse_mount_line(text.substr(0, end))) table.push_back(std::move(*entry));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return table;
}

std::vector<MountEntry> read_mount_table()
{
    auto text = read_file_bytes("/proc/self/mountinfo");
    return text ? parse_mount_table(*text) : std::vector<MountEntry>{};
}

std::expected<const MountEntry*, int> mount_holding(const fs::path& path, const std::vector<MountEntry>& table,
                                                    MountLook look)
{
    struct statx info {};
    // Cached becomes AT_STATX_DONT_SYNC, so a network file system may answer from what the client
    // already holds.
    int flags = look == MountLook::Cached ? AT_STATX_DONT_SYNC : 0;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_MNT_ID, &info) != 0) return std::unexpected(errno);
    if (info.stx_mask & STATX_MNT_ID) {
        for (const auto& entry : table)
            if (entry.mount_id == info.stx_mnt_id) return &entry;
        return nullptr;
    }
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::unexpected(error.value());
    const MountEntry* deepest = nullptr;
    for (const auto& entry : table)
        if (lies_within(resolved, entry.mount_point) &&
            (!deepest || entry.mount_point.native().size() >= deepest->mount_point.native().size()))
            deepest = &entry;
    return deepest;
}

}  // namespace tolvane

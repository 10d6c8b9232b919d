#include "installer/disk/disk_steps.h"

#include "installer/disk/mounts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

bool lock_folder(int folder, int operation)
{
    while (::flock(folder, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// Without rename flags: the name is looked at and taken while this process holds the target
// folder's lock, on a description of its own so that threads of one process wait for each other.
bool rename_under_folder_lock(int from_folder, const char* from, int to_folder, const char* to)
{
    int locked = ::openat(to_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (locked < 0) return false;
    // A file system without locks leaves the check alone; the launcher's own locks on its work
    // and games still keep its processes apart there.
    bool held = lock_folder(locked, LOCK_EX);
    struct stat info {};
    bool renamed = false;
    if (::fstatat(to_folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
    else if (errno == ENOENT) renamed = ::renameat(from_folder, from, to_folder, to) == 0;
    int cause = errno;
    if (held) ::flock(locked, LOCK_UN);
    ::close(locked);
    errno = cause;
    return renamed;
}

namespace {

std::string swapped_case(const std::string& name)
{
    std::string swapped = name;
    for (char& letter : swapped) {
        auto byte = static_cast<unsigned char>(letter);
        if (std::islower(byte)) letter = static_cast<char>(std::toupper(byte));
        else if (std::isupper(byte)) letter = static_cast<char>(std::tolower(byte));
    }
    return swapped;
}

// A FUSE disk shows no type of its own: the desktop's device database tells, or the first sector
// of the device (or image) it reads, where this user may read it.
std::string type_on_device(const std::string& source)
{
    struct stat info {};
    if (!source.starts_with("/") || ::stat(source.c_str(), &info) != 0) return {};
    if (S_ISBLK(info.st_mode)) {
        std::ifstream known("/run/udev/data/b" + std::to_string(major(info.st_rdev)) + ":" +
                            std::to_string(minor(info.st_rdev)));
        std::string line;
        while (std::getline(known, line))
            if (line.starts_with("E:ID_FS_TYPE=")) return line.substr(13);
    } else if (!S_ISREG(info.st_mode)) {
        return {};
    }
    std::ifstream device(source, std::ios::binary);
    std::string sector(512, '\0');
    if (!device.read(sector.data(), static_cast<std::streamsize>(sector.size()))) return {};
    if (sector.compare(3, 8, "EXFAT   ") == 0) return "exfat";
    if (sector.compare(3, 8, "NTFS    ") == 0) return "ntfs";
    if (sector.compare(82, 5, "FAT32") == 0 || sector.compare(54, 3, "FAT") == 0) return "vfat";
    return {};
}

std::string name_of_type(const std::string& type)
{
    if (type == "exfat" || type == "fuse.exfat") return "exFAT";
    if (type == "vfat" || type == "msdos" || type == "fuse.fusefat") return "FAT";
    if (type == "ntfs" || type == "ntfs3" || type == "fuse.ntfs-3g") return "NTFS";
    return type;
}

}  // namespace

bool lacks_feature(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

bool rename_without_replacing(DiskFeatures& features, int from_folder, const char* from, int to_folder,
                              const char* to)
{
    using Feature = DiskFeatures::Feature;
    if (!features.lacks(to_folder, Feature::RenameFlags)) {
        if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return true;
        // EPERM is no answer of a missing flag here: it is the folder's refusal.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        features.learn_lack(to_folder, Feature::RenameFlags);
    }
    return rename_under_folder_lock(from_folder, from, to_folder, to);
}

bool set_mode(DiskFeatures& features, int descriptor, mode_t mode)
{
    if (features.lacks(descriptor, DiskFeatures::Feature::Modes)) return true;
    if (::fchmod(descriptor, mode) == 0) return true;
    // A file that could not be opened for reading is held by an O_PATH descriptor.
    if (errno == EBADF && ::chmod(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), mode) == 0) return true;
    if (errno == ENOSYS || errno == EOPNOTSUPP) {
        features.learn_lack(descriptor, DiskFeatures::Feature::Modes);
        return true;
    }
    return errno == EPERM;
}

std::string random_name_part(std::size_t count)
{
    std::string random(count, '\0');
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return {};
    for (char& byte : random) byte = "abcdefghijklmnopqrstuvwxyz0123456789"[static_cast<unsigned char>(byte) % 36];
    return random;
}

std::expected<bool, int> holds_symbolic_links(DiskFeatures& features, int folder, const char* probe)
{
    if (features.lacks(folder, DiskFeatures::Feature::SymbolicLinks)) return false;
    if (::symlinkat(".", folder, probe) != 0) {
        if (!lacks_feature(errno)) return true;
        features.learn_lack(folder, DiskFeatures::Feature::SymbolicLinks);
        return false;
    }
    if (::unlinkat(folder, probe, 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    return true;
}

std::expected<bool, int> folder_renames_keep_content(int folder, const std::string& probe)
{
    std::string moved = probe + "-moved";
    if (::mkdirat(folder, probe.c_str(), 0700) != 0) return true;
    bool kept = true;
    int file = ::openat(folder, (probe + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0) {
        ::close(file);
        if (::renameat(folder, probe.c_str(), folder, moved.c_str()) == 0) {
            // Listed, not looked up: the kernel's cache of names still finds a file the disk lost.
            kept = false;
            int listed = ::openat(folder, moved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
            if (!listing && listed >= 0) ::close(listed);
            while (const dirent* entry = listing ? ::readdir(listing) : nullptr)
                kept = kept || std::string_view(entry->d_name) == "file";
            if (listing) ::closedir(listing);
            if (!listing) kept = true;
        }
    }
    // Whichever name the probe has now, it goes with its file; one that stays is a failure.
    for (const std::string& name : {moved, probe}) {
        if (::unlinkat(folder, (name + "/file").c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno);
    }
    return kept;
}

namespace {

// Whether the folder lists entries spelled exactly `first` and `second`; nothing when it can't be listed.
std::optional<std::pair<bool, bool>> listed_spellings(int folder, const std::string& first, const std::string& second)
{
    int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::nullopt;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return std::nullopt;
    }
    std::pair<bool, bool> found{false, false};
    while (const dirent* entry = ::readdir(listing)) {
        found.first = found.first || first == entry->d_name;
        found.second = found.second || second == entry->d_name;
    }
    ::closedir(listing);
    return found;
}

// Asks with an entry made for the question: `first` in a probe folder of its own, `second`
// looked up beside it. Nothing when the disk can't hold the probe or either name.
std::optional<bool> one_name_by_probe(int folder, const std::string& first, const std::string& second)
{
    std::string random = random_name_part(12);
    if (random.empty()) return std::nullopt;
    std::string probe = ".tolvane-name-probe-" + random;
    if (::mkdirat(folder, probe.c_str(), 0700) != 0) return std::nullopt;
    std::optional<bool> one;
    int inside = ::openat(folder, probe.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inside >= 0) {
        int made = ::openat(inside, first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made >= 0) {
            ::close(made);
            struct stat info {};
            if (::fstatat(inside, second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) one = true;
            else if (errno == ENOENT) one = false;
            ::unlinkat(inside, first.c_str(), 0);
        }
        ::close(inside);
    }
    ::unlinkat(folder, probe.c_str(), AT_REMOVEDIR);
    return one;
}

}  // namespace

bool names_ignore_case(DiskFeatures& features, int folder, const std::string& existing)
{
    if (features.lacks(folder, DiskFeatures::Feature::CaseApart)) return true;
    std::string other = swapped_case(existing);
    if (other == existing) return false;
    struct stat info {};
    if (::fstatat(folder, existing.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folder, other.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The other spelling answers: it is one name unless the folder lists it as an entry of its
    // own. FUSE disks give each spelling an inode number of its own, so the numbers can't tell.
    auto listed = listed_spellings(folder, existing, other);
    if (!listed || listed->second) return false;
    features.learn_lack(folder, DiskFeatures::Feature::CaseApart);
    return true;
}

std::optional<bool> one_name_here(DiskFeatures& features, int folder, const std::string& first,
                                  const std::string& second, NameProbe probe)
{
    if (first == second) return true;
    if (auto known = features.one_name_answer(folder, first, second)) return known;
    std::optional<bool> one;
    auto listed = listed_spellings(folder, first, second);
    if (!listed) return std::nullopt;
    if (listed->first && listed->second) {
        one = false;
    } else if (listed->first || listed->second) {
        // The one listed is there under its own spelling: the other names it when the disk finds
        // the other without listing it. FUSE disks give each spelling an inode number of its
        // own, so the numbers can't tell.
        const std::string& other = listed->first ? second : first;
        struct stat info {};
        if (::fstatat(folder, other.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) one = true;
        else if (errno == ENOENT) one = false;
    } else if (probe == NameProbe::Make) {
        one = one_name_by_probe(folder, first, second);
    }
    if (one) features.learn_one_name(folder, first, second, *one);
    return one;
}

std::optional<bool> one_path_here(DiskFeatures& features, const fs::path& folder, std::string_view first,
                                  std::string_view second, NameProbe probe)
{
    if (first == second) return true;
    std::vector<std::string> first_parts, second_parts;
    for (const auto& part : fs::path(first)) first_parts.push_back(part.native());
    for (const auto& part : fs::path(second)) second_parts.push_back(part.native());
    if (first_parts.size() != second_parts.size()) return false;
    int current = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::optional<bool> one = true;
    for (std::size_t index = 0; index < first_parts.size() && one == true; ++index) {
        if (current < 0) {
            one.reset();
            break;
        }
        const std::string& mine = first_parts[index];
        if (mine != second_parts[index]) one = one_name_here(features, current, mine, second_parts[index], probe);
        if (one != true || index + 1 == first_parts.size()) break;
        // Down the folder the first path names (a link the user put there is followed, as the
        // build is placed through it); where it isn't there yet, the disk answers in this one.
        int next = ::openat(current, mine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) continue;
        ::close(current);
        current = next;
    }
    if (current >= 0) ::close(current);
    return one;
}

std::string spelling_group(std::string_view name)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toUpper(icu::Locale::getRoot());
    text.foldCase();
    std::string key;
    text.toUTF8String(key);
    return key;
}

namespace {

// How the disks answer a name they can't hold: exFAT ENOENT, fusefat EPERM, NTFS with Windows
// names EINVAL.
bool answers_a_name_refused(int error)
{
    return error == ENOENT || error == EPERM || error == EINVAL || error == EILSEQ;
}

// Makes and removes an empty file `name`: whether the disk took the name, or the errno of a
// failure that says nothing of the name.
std::expected<bool, int> disk_takes_name(int folder, const std::string& name)
{
    int made = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A probe a kill left is a name the disk holds.
    if (made < 0 && errno == EEXIST) return true;
    if (made < 0 && answers_a_name_refused(errno)) return false;
    if (made < 0) return std::unexpected(errno);
    ::close(made);
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(errno);
    return true;
}

// Calls `take` with each character of the name (UTF-8 sequences whole) and whether it ends the name.
template <typename Take>
void for_each_character(const std::string& name, Take take)
{
    for (std::size_t at = 0; at < name.size();) {
        auto lead = static_cast<unsigned char>(name[at]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, name.size() - at);
        take(name.substr(at, length), at + length == name.size());
        at += length;
    }
}

// What follows a probe's name to ask for a character within a name, or at its end.
std::string within_a_name(const std::string& character)
{
    return "-" + character + "-";
}

std::string ending_a_name(const std::string& character)
{
    return "-" + character;
}

// What of the name the disk refuses: a character within a name, or only at its end.
std::expected<std::optional<RefusedName>, int> character_the_disk_refuses(int folder, const std::string& name,
                                                                          const std::string& probe)
{
    std::vector<std::string> within;
    std::string ending;
    for_each_character(name, [&](const std::string& character, bool last) {
        if (last) ending = character;
        else if (std::ranges::find(within, character) == within.end()) within.push_back(character);
    });
    // A character refused anywhere is refused within a name too.
    within.push_back(ending);
    for (const auto& character : within) {
        auto taken = disk_takes_name(folder, probe + within_a_name(character));
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return RefusedName{RefusedName::Part::Character, character};
    }
    auto taken = disk_takes_name(folder, probe + ending_a_name(ending));
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return RefusedName{RefusedName::Part::LastCharacter, ending};
    return std::nullopt;
}

}  // namespace

std::expected<std::optional<RefusedName>, int> name_the_disk_refuses(int folder, const std::string& name, int error,
                                                                     const std::string& probe)
{
    // Anything else is no answer about the name.
    if (!answers_a_name_refused(error)) return std::nullopt;
    auto plain = disk_takes_name(folder, probe);
    if (!plain) return std::unexpected(plain.error());
    if (!*plain) return std::nullopt;
    auto refused = character_the_disk_refuses(folder, name, probe);
    if (!refused) return std::unexpected(refused.error());
    if (*refused) return *refused;
    return RefusedName{RefusedName::Part::WholeName, name};
}

NameCharacterCheck::NameCharacterCheck(DiskFeatures& features, int folder, std::string probe)
    : features_(features), folder_(folder), probe_(std::move(probe))
{
}

std::expected<std::optional<RefusedName>, int> NameCharacterCheck::refused_in(const std::string& name)
{
    std::optional<RefusedName> refused;
    int error = 0;
    for_each_character(name, [&](const std::string& character, bool last) {
        bool plain = character.size() == 1 && std::isalnum(static_cast<unsigned char>(character[0])) != 0;
        if (refused || error || plain) return;
        // A character refused anywhere is refused within a name too, as the disk's own refusal tells it.
        auto within = holds(within_a_name(character));
        if (!within) {
            error = within.error();
            return;
        }
        if (!*within) {
            refused = RefusedName{RefusedName::Part::Character, character};
            return;
        }
        if (!last) return;
        auto at_end = holds(ending_a_name(character));
        if (!at_end) error = at_end.error();
        else if (!*at_end) refused = RefusedName{RefusedName::Part::LastCharacter, character};
    });
    if (error) return std::unexpected(error);
    return refused;
}

std::expected<bool, int> NameCharacterCheck::holds(const std::string& place)
{
    if (auto found = answers_.find(place); found != answers_.end()) return found->second;
    std::optional<bool> held = features_.holds_character_answer(folder_, place);
    if (!held) {
        auto taken = disk_takes_name(folder_, probe_ + place);
        if (!taken) return std::unexpected(taken.error());
        // A disk that refuses a plain name too says nothing of the character: the name is met
        // where it is unpacked.
        auto plain = *taken ? taken : disk_takes_name(folder_, probe_);
        if (!plain) return std::unexpected(plain.error());
        if (*plain) features_.learn_holds_character(folder_, place, *taken);
        held = *taken || !*plain;
    }
    answers_[place] = *held;
    return *held;
}

std::string file_system_name(const fs::path& folder)
{
    struct statfs kind {};
    if (::statfs(folder.c_str(), &kind) != 0) return "unknown";
    switch (static_cast<unsigned long>(kind.f_type)) {
    case 0x2011BAB0: return "exFAT";
    case 0x4d44: return "FAT";
    case 0x5346544e:
    case 0x7366746e: return "NTFS";
    default: break;
    }
    auto table = read_mount_table();
    auto mount = mount_holding(folder, table);
    if (!mount || !*mount) return "unknown";
    std::string type = (*mount)->fs_type;
    if (type == "fuseblk" || type == "fuse") {
        if (std::string found = type_on_device((*mount)->source); !found.empty()) type = found;
    }
    return type.empty() ? "unknown" : name_of_type(type);
}

}  // namespace tolvane

/*
 * Derives an identity for a mounted file system from its source. A block device is matched against
 * the by-uuid folder's links and, failing that, probed with libblkid. An image file is probed
 * directly, and a FUSE mount with neither falls back to a string built from statfs.
 * volume_ids_comparable keeps the two kinds of identity from being compared with each other.
 */
#include "installer/disk/volume_id.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <blkid/blkid.h>

#include <array>
#include <charconv>
#include <memory>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STATFS_PREFIX = "statfs:";

bool is_fuse(std::string_view type)
{
    return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

// The udev link naming the device: readable by every user, where the device itself may not be.
std::string listed_by_uuid(dev_t device, const fs::path& by_uuid)
{
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(by_uuid.c_str()), ::closedir);
    if (!folder) return {};
    while (const dirent* entry = ::readdir(folder.get())) {
        std::string_view name(entry->d_name);
        if (name.starts_with('.')) continue;
        struct stat info {};
        // Flag 0 follows each link to its device. st_rdev is matched against the mounted device
        // number, and the link's own name is returned.
        if (::fstatat(::dirfd(folder.get()), entry->d_name, &info, 0) == 0 && S_ISBLK(info.st_mode) &&
            info.st_rdev == device)
            return std::string(name);
    }
    return {};
}

std::string read_from_header(const fs::path& source)
{
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe_from_filename(source.c_str()),
                                                                     blkid_free_probe);
    if (!probe) return {};
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // Only the superblock's UUID and type are asked for, with partition tables off, so the source
    // is probed as one file system.
    blkid_probe_enable_partitions(probe.get(), 0);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe.get()) != 0 || blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 ||
        value == nullptr)
        return {};
    // value points into the probe's memory; it is copied into the returned string before the probe
    // is freed at scope end.
    return value;
}

}  // namespace

std::string volume_id_of(const MountEntry& entry, const fs::path& by_uuid)
{
    struct stat source {};
    // A source that isn't an absolute path, or can't be stat'ed, goes straight to the FUSE case.
    if (entry.source.starts_with('/') && ::stat(entry.source.c_str(), &source) == 0) {
        if (S_ISBLK(source.st_mode)) {
            if (auto listed = listed_by_uuid(source.st_rdev, by_uuid); !listed.empty()) return listed;
            return read_from_header(entry.source);
        }
        // An image file mounted by a FUSE program (ntfs-3g, fusefat) holds the header too.
        if (S_ISREG(source.st_mode)) return read_from_header(entry.source);
    }
    if (!is_fuse(entry.fs_type)) return {};
    // No device named (fusefat names every disk "fusefat"): what the file system answers of its size.
    struct statfs info {};
    if (::statfs(entry.mount_point.c_str(), &info) != 0) return {};
    // f_frsize is the unit of f_blocks, and f_bsize stands in where it is zero. With type 0x1234,
    // 1000 blocks of 4096 bytes and 50 inodes the result is "statfs:1234:4096000:50".
    auto fragment = info.f_frsize ? info.f_frsize : info.f_bsize;
    std::array<char, 20> type{};
    auto written = std::to_chars(type.data(), type.data() + type.size(), static_cast<unsigned long>(info.f_type), 16);
    return std::string(STATFS_PREFIX) + std::string(type.data(), written.ptr) + ":" +
           std::to_string(static_cast<unsigned long long>(info.f_blocks) * fragment) + ":" +
           std::to_string(static_cast<unsigned long long>(info.f_files));
}

bool volume_ids_comparable(const std::string& one, const std::string& other)
{
    // A header UUID and a statfs string never count as comparable, and an empty id is comparable
    // with nothing.
    return !one.empty() && !other.empty() && one.starts_with(STATFS_PREFIX) == other.starts_with(STATFS_PREFIX);
}

}  // namespace tolvane

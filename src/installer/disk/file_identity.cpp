/*
 * Compares files and file systems by the device and inode that stat reports. The path forms follow
 * links through stat, except names_the_file, which uses lstat. Every path or descriptor form
 * answers false, or nothing, when any stat call fails.
 */
#include "installer/disk/file_identity.h"

#include <unistd.h>

namespace tolvane {

namespace fs = std::filesystem;

FileIdentity identity_of(const struct stat& info)
{
    return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identity_of(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_of(info);
}

bool same_file(const struct stat& left, const struct stat& right)
{
    return identity_of(left) == identity_of(right);
}

bool same_file(const fs::path& left, const fs::path& right)
{
    auto left_identity = identity_of(left);
    // The first identity is checked on its own because two unreachable paths both give nullopt,
    // and those compare equal, so they would otherwise count as one file.
    return left_identity && left_identity == identity_of(right);
}

bool same_file(int left, int right)
{
    struct stat left_info {}, right_info {};
    return ::fstat(left, &left_info) == 0 && ::fstat(right, &right_info) == 0 && same_file(left_info, right_info);
}

bool names_the_file(const fs::path& path, int descriptor)
{
    struct stat named {}, held {};
    // Because lstat is used, a link at the name is compared by its own inode, not by the inode of
    // its target.
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(descriptor, &held) == 0 && same_file(named, held);
}

bool same_file_system(const struct stat& left, const struct stat& right)
{
    return left.st_dev == right.st_dev;
}

bool same_file_system(const fs::path& left, const fs::path& right)
{
    struct stat left_info {}, right_info {};
    return ::stat(left.c_str(), &left_info) == 0 && ::stat(right.c_str(), &right_info) == 0 &&
           same_file_system(left_info, right_info);
}

}  // namespace tolvane

/*
 * Keeps what each file system was found to lack or answer, keyed by the device number that fstat
 * reports for an open descriptor, so callers on any file or folder of the same disk share one
 * record. Lacks are a bit mask per device; spelling and character answers are keyed by device plus
 * the spellings or the place. One mutex guards every map and the count. Each call keeps errno as
 * it found it.
 */
#include "installer/disk/disk_features.h"

#include <cerrno>

#include <sys/stat.h>

namespace tolvane {

bool DiskFeatures::lacks(int descriptor, Feature feature) const
{
    // The caller usually asks right after a failed call, so its errno is kept for the caller to
    // read.
    int cause = errno;
    struct stat info {};
    bool known = ::fstat(descriptor, &info) == 0;
    errno = cause;
    // When fstat fails the device can't be told, so nothing is known lacking and the normal path
    // is taken.
    if (!known) return false;
    std::lock_guard lock(mutex_);
    auto found = lacking_.find(info.st_dev);
    return found != lacking_.end() && (found->second & static_cast<unsigned>(feature)) != 0;
}

void DiskFeatures::learn_lack(int descriptor, Feature feature)
{
    int cause = errno;
    struct stat info {};
    bool known = ::fstat(descriptor, &info) == 0;
    errno = cause;
    if (!known) return;
    std::lock_guard lock(mutex_);
    unsigned& lacking = lacking_[info.st_dev];
    // Counts only a bit newly set: learning RenameFlags twice on one device leaves learnt_ at 1.
    if ((lacking & static_cast<unsigned>(feature)) == 0) ++learnt_;
    lacking |= static_cast<unsigned>(feature);
}

namespace {

std::optional<dev_t> device_of(int descriptor)
{
    int cause = errno;
    struct stat info {};
    bool known = ::fstat(descriptor, &info) == 0;
    errno = cause;
    if (!known) return std::nullopt;
    return info.st_dev;
}

// The pair in one order, so either way round asks the same.
std::pair<std::string, std::string> pair_of(const std::string& first, const std::string& second)
{
    // pair_of("b", "a") and pair_of("a", "b") both give ("a", "b"), so one entry serves both
    // orders.
    return first < second ? std::pair(first, second) : std::pair(second, first);
}

}  // namespace

std::optional<bool> DiskFeatures::one_name_answer(int descriptor, const std::string& first,
                                                  const std::string& second) const
{
    auto device = device_of(descriptor);
    if (!device) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = one_name_.find({*device, pair_of(first, second)});
    if (found == one_name_.end()) return std::nullopt;
    return found->second;
}

void DiskFeatures::learn_one_name(int descriptor, const std::string& first, const std::string& second, bool one)
{
    auto device = device_of(descriptor);
    if (!device) return;
    std::lock_guard lock(mutex_);
    one_name_[{*device, pair_of(first, second)}] = one;
}

std::optional<bool> DiskFeatures::holds_character_answer(int descriptor, const std::string& place) const
{
    auto device = device_of(descriptor);
    if (!device) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = holds_character_.find({*device, place});
    if (found == holds_character_.end()) return std::nullopt;
    return found->second;
}

void DiskFeatures::learn_holds_character(int descriptor, const std::string& place, bool held)
{
    auto device = device_of(descriptor);
    if (!device) return;
    std::lock_guard lock(mutex_);
    holds_character_[{*device, place}] = held;
}

std::size_t DiskFeatures::lacks_learnt() const
{
    std::lock_guard lock(mutex_);
    return learnt_;
}

}  // namespace tolvane

#include "installer/disk/disk_features.h"

#include <cerrno>

#include <sys/stat.h>

namespace tolvane {

bool DiskFeatures::lacks(int descriptor, Feature feature) const
{
    int cause = errno;
    struct stat info {};
    bool known = ::fstat(descriptor, &info) == 0;
    errno = cause;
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
    if ((lacking & static_cast<unsigned>(feature)) == 0) ++learnt_;
    lacking |= static_cast<unsigned>(feature);
}

std::size_t DiskFeatures::lacks_learnt() const
{
    std::lock_guard lock(mutex_);
    return learnt_;
}

}  // namespace tolvane

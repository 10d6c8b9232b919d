#pragma once

#include <filesystem>
#include <string>

#include "installer/disk/mounts.h"

namespace tolvane {

// A file system's own identity, as the disk itself answers it: the UUID or volume serial of its
// header, from the block device (or image file) it is mounted from, by the system's by-uuid
// links or else the header read whole; a FUSE file system mounted from no device gives its type
// and size as statfs tells them, prefixed "statfs:". Empty when nothing can be read: the mount
// table alone can't tell two sticks of one label apart.
std::string volume_id_of(const MountEntry& entry, const std::filesystem::path& by_uuid = "/dev/disk/by-uuid");

// Whether two volume ids were read the same way, so comparing them says anything.
bool volume_ids_comparable(const std::string& one, const std::string& other);

}  // namespace tolvane

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "installer/staging_writer.h"
#include "state/app_error.h"

namespace tolvane {

// Unpacks a gzip-compressed tar archive into the writer's staging folder. Entries with a
// ".." part are skipped; pipes, sockets and devices too. Every failure is "bad_archive",
// except opening or reading the part file and a failure of the disk ("io").
Result<void> extract_tar_gz(const std::filesystem::path& part, StagingWriter& writer);

// Unpacks a zip archive into the writer's staging folder, entries in central directory
// order, a later entry of a name replacing an earlier one. Creating a folder or file is
// "io"; unreadable, encrypted or corrupt data and write failures are "bad_archive", unless
// the disk failed ("io").
Result<void> extract_zip(const std::filesystem::path& part, StagingWriter& writer);

// What a disk may be unable to hold of an archive, read from its entries without unpacking.
struct ArchiveSurvey {
    // The first symbolic link's path.
    std::optional<std::string> link;
    // Two paths that the disk takes for one name where they can't share it: two files, or a
    // file and a folder (two folders are one folder).
    std::optional<std::pair<std::string, std::string>> paths_on_one_name;
    // The first path in the archive's order with a name the disk refuses, and what of it it refuses.
    std::optional<std::pair<std::string, RefusedName>> refused_name;
};

// Whether two spellings of a relative path name one entry on the disk that will hold the build.
using OnePathOnDisk = std::function<bool(const std::string& first, const std::string& second)>;

// What of a name (one part of a path) the disk that will hold the build refuses; nothing when it
// holds it or can't tell.
using NameOnDisk = std::function<Result<std::optional<RefusedName>>(const std::string& name)>;

// Reads the entries of a tar.gz (`tar`) or zip archive, as the extractors name them. Paths are
// compared only when `one_path` is given, and then only those of one spelling group, the disk
// telling; names are asked of `name_on_disk` when it is given. Errors as the extractors give them,
// or as `name_on_disk` gives them.
Result<ArchiveSurvey> survey_archive(const std::filesystem::path& part, bool tar, const OnePathOnDisk& one_path,
                                     const NameOnDisk& name_on_disk);

// What an archive's files take unpacked: their bytes and the count of its entries.
struct UnpackedSize {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
};

// Reads the sizes of the entries of a tar.gz (`tar`) or zip archive without unpacking them.
Result<UnpackedSize> archive_unpacked_size(const std::filesystem::path& part, bool tar);

// The error of a failed write into staging: creating an entry is "io"; writing its data is
// "bad_archive", or "io" when the disk failed.
AppError staging_write_error(const WriteFailure& failure);

}  // namespace tolvane

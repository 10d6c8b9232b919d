#pragma once

#include <filesystem>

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

// The error of a failed write into staging: creating an entry is "io"; writing its data is
// "bad_archive", or "io" when the disk failed.
AppError staging_write_error(const WriteFailure& failure);

}  // namespace tolvane

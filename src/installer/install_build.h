#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/disk/disk_features.h"
#include "installer/install_registry.h"
#include "state/app_error.h"

namespace tolvane {

// What one installation may unpack: its data, one block of the file system and the name of
// every entry, and the file list, stay below the free space of the root's file system minus
// the margin kept free there, and below the maximum.
struct UnpackBound {
    // The most the margin grows to on a large disk.
    std::uint64_t margin_cap = 256ull * 1024 * 1024;
    std::uint64_t maximum_bytes = std::numeric_limits<std::uint64_t>::max();
};

// What an installation leaves free of a disk of `disk_bytes`: a few percent of it, at most
// `cap`, so a small stick takes a game that fits it and a large disk never fills to its end.
std::uint64_t free_space_margin(std::uint64_t disk_bytes, std::uint64_t cap);

// Installs a downloaded, verified build into "{root}/{slug}": unpacks or places it in a
// staging folder, chooses the executable, lists the files, places them and writes the
// manifest and record files. Reads no shared state; registering the record is the caller's.
// An update leaves the old build in "{root}/.staging" for remove_installation_leftovers.
// What the disks lack is learnt in `features` and used from then on.
Result<InstallRecord> install_build(DiskFeatures& features, const std::filesystem::path& root,
                                    const std::string& slug, const std::string& title, const std::string& version,
                                    const nlohmann::json& build, const std::filesystem::path& part,
                                    const UnpackBound& bound = {});

// The same, learning what the disks lack for this one installation.
Result<InstallRecord> install_build(const std::filesystem::path& root, const std::string& slug,
                                    const std::string& title, const std::string& version,
                                    const nlohmann::json& build, const std::filesystem::path& part,
                                    const UnpackBound& bound = {});

// Removes what installations left under the root: staging folders, among them the old build an
// update left in its staging folder, and the trash folders of other processes. Installations
// call it first; the download worker calls it once an installation is reported. Best effort.
void remove_installation_leftovers(const std::filesystem::path& root);

// The kind of a build: its "kind" lower-cased, else guessed from "filename", else "exe".
std::string build_kind(const nlohmann::json& build);

// The "bad_archive" error: "Couldn't extract the game: {error}", only for an archive whose own
// content is shown to be bad (its format, an entry, a size or checksum that lies): its download
// is deleted, as it could only fail again.
AppError extract_error(const std::string& error);

// The same message with the code "io", for every other failure while unpacking (the disk, a
// network share, the system, memory): the archive may be sound and its download stays.
AppError extract_io_error(const std::string& error);

// The "unsupported" error of disk images.
AppError disk_image_error();

}  // namespace tolvane

#pragma once

#include <filesystem>
#include <string>

#include "installer/disk/disk_features.h"
#include "installer/disk/durable_copy.h"

namespace tolvane {

// What becomes of the source once its copy onto another file system is whole.
enum class CopiedSource { Stays, Goes };

// How a move copies where the source and the target lie on different file systems.
struct CrossingCopy {
    // Given a named temporary's name before it is made, wherever a sweep after a kill finds it.
    NoteTemporary note;
    CopiedSource source = CopiedSource::Stays;
    // Where not empty, the copy is made under this name beside the target (noted first) and then
    // takes the target's name in one step, the folder flushed: the old file stays until the new
    // one is whole in its place. Otherwise what has the target's name goes before the copy.
    std::string beside;
};

// Moves the entry `from` of one folder to the name `to` in another, replacing what has that name:
// a rename, or, only where the two lie on different file systems (EXDEV), a copy made whole and
// flushed before it takes the name (a regular file; a link as a link). A source that goes after
// its copy must be a regular file of one name, and its copy takes no name another entry has
// (EEXIST, and that entry stays): its caller clears the way. Any other failure, and a copy that fails, leave the
// source where it was and nothing new at the target. False with errno telling why.
bool move_entry(DiskFeatures& features, int from_folder, const std::string& from, int to_folder,
                const std::string& to, const CrossingCopy& copy);

// The same, by paths; each folder is opened as it is spelled.
bool move_entry(DiskFeatures& features, const std::filesystem::path& source, const std::filesystem::path& target,
                const CrossingCopy& copy);

// Gives an entry another name on its own file system, replacing what has that name (a folder
// only an empty one): a folder or file the launcher moves within one disk. False with errno;
// EXDEV across file systems.
bool rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges two entries of one file system in one step, each taking the other's name. False
// with errno, and both stay as they were.
bool exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tolvane

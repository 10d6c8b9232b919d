#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "installer/disk/disk_features.h"
#include "installer/disk/file_identity.h"

namespace tolvane {

// The disk steps every installer road takes, each with the fallback of the same guarantee
// where the file system answers that it lacks a feature. What a disk lacks is learnt from the
// call's own answer, never from the file system's name: ntfs-3g and FUSE folders answer rename
// flags with EINVAL, exFAT and FAT answer hard links with EPERM and links with ENOSYS or EPERM,
// and none of them has unnamed files. What a file system lacks is noted in the DiskFeatures
// given, so each missing feature costs one refused call per file system.

// Whether an errno answers that the file system lacks the feature asked for, rather than that
// the call failed.
bool lacks_feature(int error);

// Gives the entry `from` of one folder the name `to` in another (on the same file system) only
// where no entry has that name: EEXIST otherwise, and the entry there stays. Where the file
// system has no rename flags, the name is looked at and taken under a lock on the target
// folder that every launcher process takes for this step, so no two of them take one name.
// False with errno telling why.
bool rename_without_replacing(DiskFeatures& features, int from_folder, const char* from, int to_folder,
                              const char* to);

// The fallback itself: the check and the rename under the target folder's lock.
bool rename_under_folder_lock(int from_folder, const char* from, int to_folder, const char* to);

// Sets a file's mode. A disk that keeps no modes (chmod answered ENOSYS or EPERM, or ignored)
// is no failure: the modes that count are the ones the build records. Only a disk that answered
// ENOSYS or EOPNOTSUPP is asked no more: EPERM can be one file's owner, not the disk. The
// descriptor may be an O_PATH one.
bool set_mode(DiskFeatures& features, int descriptor, mode_t mode);

// `count` random letters and digits for a temporary's name; empty when no randomness came.
std::string random_name_part(std::size_t count);

// Whether the folder's file system can hold symbolic links, asked by making one: a probe
// named `probe` in the folder, removed at once. Anything but an answer of a missing feature
// counts as yes, so a disk failure is met later where it counts; a probe that could not be
// removed is the errno of why.
std::expected<bool, int> holds_symbolic_links(DiskFeatures& features, int folder, const char* probe);

// Whether a folder renamed on the folder's file system keeps what it holds, asked by renaming a
// probe folder `probe` holding one file (both gone after). fusefat answers such a rename with
// success and loses the folder's content, so only the result tells. A probe that can't be
// made counts as yes; one that could not be removed is the errno of why.
std::expected<bool, int> folder_renames_keep_content(int folder, const std::string& probe);

// Whether the folder's file system takes names that differ only in case for one name, asked
// with an entry `existing` of the folder whose name holds a letter. A disk found to take them
// for one is noted in `features` and not asked again.
bool names_ignore_case(DiskFeatures& features, int folder, const std::string& existing);

// Where one_name_here may make an entry to ask with: in a probe folder it makes and removes inside
// the folder asked (a folder of the launcher's own), or nowhere (a game's folder).
enum class NameProbe { Make, LookOnly };

// Whether two spellings of one name are one name in the folder, as its disk answers: where the
// folder lists one of them, the other is looked up beside it; where it lists neither and `probe`
// allows it, one is made in a probe folder and the other looked up there. Answers are noted in
// `features`, so each pair is asked once per file system. Nothing when the disk could not be asked.
std::optional<bool> one_name_here(DiskFeatures& features, int folder, const std::string& first,
                                  const std::string& second, NameProbe probe);

// Whether two relative paths ("/" separated) name one entry under the folder: part by part, each
// pair of parts that differ asked with one_name_here in the folder the first path reaches.
std::optional<bool> one_path_here(DiskFeatures& features, const std::filesystem::path& folder, std::string_view first,
                                  std::string_view second, NameProbe probe);

// A key that every spelling a disk may take for one name shares (Unicode case, upper-cased and
// then folded): only names of one key are asked of the disk, which alone tells.
std::string spelling_group(std::string_view name);

// What of a name the folder's file system can't hold.
struct RefusedName {
    enum class Part { Character, LastCharacter, WholeName };
    Part part;
    // The character, or the whole name.
    std::string text;
};

// Whether the folder's file system refused to make an entry `name` there for the name itself,
// after the call failed with `error`: a plain probe named `probe` is made there, then a probe
// with each of the name's characters within a name and at its end (`probe` followed by it, each
// removed at once); a name whose characters all pass is refused whole. Nothing when the plain
// probe fails too or the error says nothing of the name; a probe that failed otherwise or could
// not be removed is the errno of why.
std::expected<std::optional<RefusedName>, int> name_the_disk_refuses(int folder, const std::string& name, int error,
                                                                     const std::string& probe);

// Asks the file system of a folder, before a build's names are made there, whether it holds each
// of their characters outside ASCII letters and digits: a probe named `probe`, the character and
// a dash (within a name), then `probe` and the character (at a name's end, where NTFS refuses a
// dot or a space), each removed at once. Each character and place is asked once per file system,
// noted in `features`, and answered from memory after: a build of plain names asks nothing. A name
// refused whole (as "CON") is met where it is unpacked.
class NameCharacterCheck {
public:
    // `folder` stays open while the check is used.
    NameCharacterCheck(DiskFeatures& features, int folder, std::string probe);

    // What of `name` (one part of a path) the disk can't hold: nothing when it holds each of its
    // characters where they stand, or could not tell. A probe that failed otherwise or could not
    // be removed is the errno of why.
    std::expected<std::optional<RefusedName>, int> refused_in(const std::string& name);

private:
    std::expected<bool, int> holds(const std::string& place);

    DiskFeatures& features_;
    int folder_;
    std::string probe_;
    std::map<std::string, bool> answers_;
};

// The name of the file system the folder lies on, for messages: "exFAT", "FAT", "NTFS", or
// the type the mount table shows.
std::string file_system_name(const std::filesystem::path& folder);

}  // namespace tolvane

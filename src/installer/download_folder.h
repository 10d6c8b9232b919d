#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace tolvane {

// The names of a download folder: "{slug}-{id}.part" beside its marker "{slug}-{id}.part.json".
inline constexpr std::string_view PART_SUFFIX = ".part";
inline constexpr std::string_view MARKER_SUFFIX = ".json";

// Whether the name is "{slug}-{id}.part" exactly as partial_download_path writes it.
bool is_partial_name_of(std::string_view name, std::string_view slug);

// The same, for any valid slug.
bool is_partial_name(std::string_view name);

// The partial file a name of the download folder belongs to: itself, or the file a marker (or
// the marker's temporary) stands beside.
std::string_view partial_named_by(std::string_view name);

// Whether the name is one a copy into the download folder gives its named temporary: never a
// name of the user's.
bool is_copy_temporary_name(std::string_view name);

// The names a folder opened by descriptor holds.
std::set<std::string> folder_names(int folder);

// Only a download writes a partial file or marker: a regular file with no other name.
std::optional<struct stat> own_file_info(int folder, const std::string& name);

}  // namespace tolvane

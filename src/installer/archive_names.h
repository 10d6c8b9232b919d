#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// An archive entry's raw name as text: itself when valid UTF-8, else decoded as code page 437.
std::string archive_name_text(std::string_view raw);

// The zip reader's enclosed-name rule: the kept parts of the name, or nothing when the
// name is refused (NUL, ".." above the top, a part that is no valid Windows file name).
std::optional<std::vector<std::string>> zip_enclosed_parts(std::string_view name);

// The tar reader's rule: root, drive and "." parts dropped; nothing when a part is "..".
std::optional<std::vector<std::string>> tar_entry_parts(std::string_view name);

// Whether the path starts with a Windows drive ("C:").
bool starts_with_drive(std::string_view path);

// Whether a part may name a file on Windows.
bool is_valid_windows_file_name(std::string_view part);

}  // namespace tolvane

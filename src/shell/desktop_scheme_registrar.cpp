/*
 * Registers URL schemes with the desktop by writing a desktop entry and editing mimeapps.list
 * under the user's XDG folders. register_schemes writes the entry first: its Exec runs the
 * executable with %u, and its MimeType lists an x-scheme-handler type for each scheme. It then
 * rewrites mimeapps.list so each scheme's line in [Default Applications] names that entry, and it
 * keeps every other line. is_registered checks both halves: the entry's Exec must equal the
 * command built now from the same executable, and the list must name the entry first for the
 * scheme. Both writes go through link_target, so a symlinked file is replaced where it really
 * lives.
 */
#include "shell/desktop_scheme_registrar.h"

#include <cstdio>
#include <sstream>

#include "state/file_io.h"
#include "state/folders.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Compared against the trimmed header line, so a header with other spacing or casing inside the
// brackets counts as a different section.
constexpr std::string_view DEFAULT_APPLICATIONS = "[Default Applications]";

// Splits on '\n' only and leaves a trailing '\r' for trim_ascii to drop. A final newline adds no
// empty line, so "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle line; empty text
// gives no lines.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings compare
// like LF ones.
std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The MIME type desktop tools use for a URL scheme: "example" gives "x-scheme-handler/example".
std::string mime_key(std::string_view scheme)
{
    return "x-scheme-handler/" + std::string(scheme);
}

// The key and value of a "key=value" line, or nothing for comments, sections and blanks.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line)
{
    line = trim_ascii(line);
    // Comments and headers are skipped before any '=' is looked for, so a comment that holds '='
    // is never read as an entry.
    if (line.empty() || line.front() == '#' || line.front() == '[') return std::nullopt;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Both sides are trimmed, so "a = b;c" yields ("a", "b;c").
    return std::pair{std::string(trim_ascii(line.substr(0, equals))), std::string(trim_ascii(line.substr(equals + 1)))};
}

// True only when the first handler listed for the scheme inside [Default Applications] is this
// program's entry. An unreadable or absent file gives false, and so does a scheme listed only in
// other sections.
bool is_default_handler(const fs::path& mimeapps, std::string_view scheme)
{
    auto text = read_file_bytes(mimeapps);
    if (!text) return false;
    bool in_section = false;
    for (const auto& line : split_lines(*text)) {
        auto trimmed = trim_ascii(line);
        if (trimmed.starts_with('[')) {
            // Each header resets the flag, so entries under a later section such as [Added
            // Associations] are ignored.
            in_section = trimmed == DEFAULT_APPLICATIONS;
            continue;
        }
        if (!in_section) continue;
        auto entry = key_value(line);
        if (!entry || entry->first != mime_key(scheme)) continue;
        // Only the first ';'-separated name counts: "x-scheme-handler/s=a.desktop;b.desktop;"
        // compares "a.desktop". A value without ';' is compared whole.
        auto first = entry->second.substr(0, entry->second.find(';'));
        // Returns at the first matching key, so a later duplicate of the key is never consulted.
        return first == desktop_entry_name();
    }
    return false;
}

// mimeapps.list with the scheme's default entry set to this program, other lines kept.
std::string with_default_handler(std::string_view existing, std::string_view scheme)
{
    // The first matching line in a default section is replaced by this line and later duplicates
    // are dropped. When the section lacks the key, the line goes at the section's end, just before
    // the next header.
    auto line = mime_key(scheme) + "=" + desktop_entry_name() + ";";
    auto lines = split_lines(existing);
    std::vector<std::string> out;
    bool in_section = false;
    bool section_seen = false;
    bool written = false;
    for (auto& current : lines) {
        auto trimmed = trim_ascii(current);
        if (trimmed.starts_with('[')) {
            // Leaving the default section without having met the key: the line is inserted here,
            // at the end of that section and before the new header.
            if (in_section && !written) {
                out.push_back(line);
                written = true;
            }
            in_section = trimmed == DEFAULT_APPLICATIONS;
            // Sticky, so a second [Default Applications] later in the file does not cause a new
            // header to be appended at the end.
            section_seen = section_seen || in_section;
            out.push_back(current);
            continue;
        }
        if (in_section) {
            auto entry = key_value(current);
            // The first occurrence of the key becomes the new line; any further occurrences in
            // default sections are dropped, which leaves exactly one entry.
            if (entry && entry->first == mime_key(scheme)) {
                if (!written) out.push_back(line);
                written = true;
                continue;
            }
        }
        out.push_back(current);
    }
    // Reached when the default section is the file's last section or is absent: the line goes at
    // the end, under that section or under a new header.
    if (!written) {
        if (!section_seen) {
            // Separates a new section from earlier text with one blank line. Empty input gives
            // "[Default Applications]\nx-scheme-handler/s=<entry>;\n".
            if (!out.empty() && !out.back().empty()) out.emplace_back();
            out.emplace_back(DEFAULT_APPLICATIONS);
        }
        out.push_back(line);
    }
    std::string text;
    // Every kept line gets '\n', so the result always ends with a newline even when the input did
    // not.
    for (const auto& current : out) text += current + "\n";
    return text;
}

// MimeType lists every scheme: {"a","b"} gives "x-scheme-handler/a;x-scheme-handler/b;".
std::string desktop_entry_text(const std::vector<std::string>& schemes, const fs::path& executable)
{
    std::string mime;
    for (const auto& scheme : schemes) mime += mime_key(scheme) + ";";
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Tolvane\n"
         << "Comment=Tolvane Games desktop launcher\n"
         << "Exec=" << desktop_exec_command(executable) << "\n"
         << "Icon=" << platform_profile::APP_IDENTIFIER << "\n"
         << "Terminal=false\n"
         << "Categories=Game;\n"
         << "MimeType=" << mime << "\n";
    return text.str();
}

// The Exec value of the [Desktop Entry] group, or nothing when the file is unreadable or has no
// such line. Lines are compared untrimmed, which matches the layout desktop_entry_text writes.
std::optional<std::string> exec_line(const fs::path& desktop_file)
{
    auto text = read_file_bytes(desktop_file);
    if (!text) return std::nullopt;
    bool in_entry = false;
    for (const auto& line : split_lines(*text)) {
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (in_entry && line.starts_with("Exec=")) return line.substr(5);
    }
    return std::nullopt;
}

// The file a write of `path` should replace: what a chain of links there ends at, so a
// list kept elsewhere by a dotfile manager stays the one in use and keeps its link.
fs::path link_target(fs::path path)
{
    // Bounds the walk so that a cycle of links ends; after 40 hops the last path reached is
    // returned.
    constexpr int MAX_LINKS = 40;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        std::error_code error;
        // A path that is not a link, or whose status cannot be read, is taken as the target; a
        // file that does not exist yet is returned as given, ready to be created.
        if (!fs::is_symlink(fs::symlink_status(path, error)) || error) return path;
        auto next = fs::read_symlink(path, error);
        if (error) return path;
        // A relative link target is resolved against the folder holding the link, as the kernel
        // resolves it.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

}  // namespace

std::string desktop_entry_name()
{
    std::string name(platform_profile::APP_IDENTIFIER);
    name += ".desktop";
    return name;
}

std::string desktop_exec_command(const fs::path& executable)
{
    // Quoted argument rules of the desktop entry format, then its string escape of "\".
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // '%' is doubled rather than backslash-escaped because field codes start with '%'; the
        // doubling passes through the second loop unchanged.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        // Doubles every backslash, including the ones added above: the path /a\b becomes
        // "/a\\\\b", with four backslashes between a and b.
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    // %u passes the opened link as one separate argument.
    return escaped + " %u";
}

fs::path current_executable()
{
    std::error_code error;
    // Resolves the link Linux keeps to the running binary; any error yields an empty path, which
    // the registrar treats as unknown.
    auto path = fs::canonical("/proc/self/exe", error);
    return error ? fs::path{} : path;
}

DesktopSchemeRegistrar::DesktopSchemeRegistrar(fs::path executable) : executable_(std::move(executable)) {}

bool DesktopSchemeRegistrar::is_registered(std::string_view scheme)
{
    // With no known executable nothing can match, so it reports not registered instead of failing.
    if (executable_.empty()) return false;
    auto data_home = xdg_data_home();
    auto config_home = xdg_config_home();
    if (!data_home || !config_home) return false;
    auto exec = exec_line(*data_home / "applications" / desktop_entry_name());
    // Comparing Exec means a moved or renamed executable counts as unregistered, so that a
    // register_schemes call rewrites the entry with the new path.
    return exec && *exec == desktop_exec_command(executable_) && is_default_handler(*config_home / "mimeapps.list", scheme);
}

Result<void> DesktopSchemeRegistrar::register_schemes(const std::vector<std::string>& schemes)
{
    if (executable_.empty()) return fail("io", "The launcher's own path is unknown");
    // A line break in the path would end the Exec line and start another that the desktop
    // would run for every link.
    if (has_control_bytes(executable_.string())) {
        std::fprintf(stderr, "Not registering the tolvane: links: the launcher's path holds a control character\n");
        return fail("io", "The launcher's path holds a control character");
    }
    auto data_home = xdg_data_home();
    if (!data_home) return std::unexpected(data_home.error());
    auto config_home = xdg_config_home();
    if (!config_home) return std::unexpected(config_home.error());

    // The entry is written before the list; if that write fails, the list is left untouched.
    auto written = write_atomic(link_target(*data_home / "applications" / desktop_entry_name()),
                                desktop_entry_text(schemes, executable_));
    if (!written) return written;
    auto mimeapps = link_target(*config_home / "mimeapps.list");
    auto existing = read_file_bytes(mimeapps);
    std::error_code error;
    // Never replace a list that exists but cannot be read: its other entries would be lost.
    if (!existing && fs::exists(fs::symlink_status(mimeapps, error))) return fail("io", "Cannot read " + mimeapps.string());
    // An absent list starts from empty text and ends up holding only the [Default Applications]
    // section.
    auto text = existing.value_or("");
    // Each pass rewrites the whole text for one scheme, so earlier schemes' lines are kept, and a
    // repeated scheme replaces its own line.
    for (const auto& scheme : schemes) text = with_default_handler(text, scheme);
    return write_atomic(mimeapps, text);
}

}  // namespace tolvane

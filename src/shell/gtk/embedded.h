#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane::gtk {

// A file built into the executable.
struct EmbeddedFile {
    std::string_view key;        // "/index.html"
    std::string_view mime_type;  // "text/html"
    std::span<const unsigned char> bytes;
    std::size_t original_size;   // the size once decompressed
};

// The page's files, each Brotli-compressed at build time.
std::span<const EmbeddedFile> embedded_page_files();

// The bridge script injected into window "main", as written.
std::string_view embedded_bridge_script();

// A text file of the shell by its name ("play_error.html"), as written; empty for an unknown name.
std::string_view embedded_text(std::string_view key);

// The application icons as PNG files, smallest first.
std::span<const EmbeddedFile> embedded_icons();

}  // namespace tolvane::gtk

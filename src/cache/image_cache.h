#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache/image_scheme.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// Time limit of one image download, from the request to the end of the body.
inline constexpr std::chrono::milliseconds IMAGE_TIMEOUT{30'000};
// Largest image body (after content decoding) that is accepted and stored.
inline constexpr std::uint64_t IMAGE_MAX_BYTES = 26'214'400;
// Leading bytes the SVG text test looks at.
inline constexpr std::size_t SVG_SNIFF_BYTES = 256;

// The limits of one image download; tests lower them.
struct ImageFetchLimits {
    std::chrono::milliseconds timeout = IMAGE_TIMEOUT;
    std::uint64_t max_bytes = IMAGE_MAX_BYTES;
};

// An answer with "Content-Type" and "Cache-Control" (a year for 200, "no-store" otherwise).
ImageResponse image_response(std::uint16_t status, std::string_view content_type, std::string body);

// The content type of an image from its leading bytes, then its name's ".svg" ending,
// then an "<svg"/"<?xml" text start; else "application/octet-stream".
std::string_view sniff_image_type(std::string_view bytes, std::string_view name);

// The cache file of an image URL: cache_dir/img/<first 32 hex digits of its SHA-256>.
std::filesystem::path image_cache_file(const AppState& state, std::string_view url);

// Writes the file through a temporary "<name>.tmp~<pid>-<n>.tmp" sibling and a rename.
Result<void> store_image_file(const std::filesystem::path& path, std::string_view bytes);

// Answers one image request: `path` is the hexadecimal form of the image URL (leading "/"
// ignored). Serves the image cache, downloads http(s) images once without the sign-in, and
// in offline mode reads "fixture://" images from inside the fixtures folder.
ImageResponse serve_image(const AppHandle& app, std::string_view path, const ImageFetchLimits& limits = {});

}  // namespace tolvane

#include "cache/image_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <system_error>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/response_cache.h"
#include "installer/disk/whole_file.h"
#include "http/http_client.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"
#include "state/url_text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Process-wide, so no two stores of this process share a temporary name.
std::atomic<std::uint64_t> IMAGE_TMP_COUNTER{0};

constexpr std::string_view FIXTURE_PREFIX = "fixture://";
constexpr std::size_t IMAGE_FILE_NAME_DIGITS = 32;

ImageResponse bad_image_url()
{
    return image_response(400, "text/plain", "bad image url");
}

std::optional<std::string> decode_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit_value(hex[i]);
        int low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

bool starts_with_bytes(std::string_view bytes, std::size_t offset, std::string_view magic)
{
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

bool is_svg_text(std::string_view bytes)
{
    std::string_view head = bytes.substr(0, std::min(bytes.size(), SVG_SNIFF_BYTES));
    if (!is_valid_utf8(head)) return false;
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    while (head.starts_with(BYTE_ORDER_MARK)) head.remove_prefix(BYTE_ORDER_MARK.size());
    head = trim_white_space(head);
    return head.starts_with("<svg") || head.starts_with("<?xml");
}

// The fixture file a "fixture://" path names, or the status that refuses it. Only relative
// paths that stay inside the fixtures folder (links resolved) are served.
std::expected<fs::path, std::uint16_t> fixture_file(const fs::path& fixtures_dir, std::string_view relative)
{
    // The empty path names the folder itself: no image there.
    if (relative.empty()) return std::unexpected(404);
    if (relative.starts_with('/') || relative.find("..") != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos)
        return std::unexpected(400);

    std::error_code error;
    fs::path base = fs::canonical(fixtures_dir, error);
    if (error) return std::unexpected(404);
    fs::path target = fs::weakly_canonical(base / fs::path(relative), error);
    if (error) return std::unexpected(404);
    if (!lies_within(target, base)) return std::unexpected(400);
    return target;
}

ImageResponse serve_fixture(const AppState& state, std::string_view url)
{
    if (!state.fixtures_dir) return image_response(404, "text/plain", {});
    std::string_view relative = url.substr(FIXTURE_PREFIX.size());
    auto file = fixture_file(*state.fixtures_dir, relative);
    if (!file) return image_response(file.error(), "text/plain", {});

    auto bytes = read_file_bytes(*file, IMAGE_MAX_BYTES);
    if (!bytes) return image_response(404, "text/plain", {});
    auto type = sniff_image_type(*bytes, relative);
    return image_response(200, type, std::move(*bytes));
}

bool is_identity_encoding(const HttpResponseHead& head)
{
    auto encoding = head.header("content-encoding");
    return !encoding || encoding->empty() || ascii_lower(*encoding) == "identity";
}

// The image body, or nothing when the download failed in any way or broke the size limit.
std::optional<std::string> download_image(HttpClient& client, const std::string& url, const ImageFetchLimits& limits)
{
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    // No header of our own: above all, the sign-in never goes out with an image.
    request.total_timeout = limits.timeout;
    request.max_body_bytes = limits.max_bytes;

    std::string body;
    auto head = client.stream(
        request,
        [&](const HttpResponseHead& answer) {
            if (answer.status < 200 || answer.status > 299) return false;
            // A declared length is the delivered length only when nothing is decoded.
            if (answer.content_length && is_identity_encoding(answer)) {
                if (*answer.content_length > limits.max_bytes) return false;
                body.reserve(static_cast<std::size_t>(*answer.content_length));
            }
            return true;
        },
        [&](std::string_view chunk) {
            if (chunk.size() > limits.max_bytes - body.size()) return false;
            body.append(chunk);
            return true;
        });
    if (!head || head->status < 200 || head->status > 299) return std::nullopt;
    return body;
}

ImageResponse serve_web_image(const AppHandle& app, const std::string& url, const ImageFetchLimits& limits)
{
    const AppState& state = *app.state;
    fs::path file = image_cache_file(state, url);
    // The cache's own file, never what a link planted in its place points at.
    if (auto cached = read_file_bytes(file, IMAGE_MAX_BYTES, FileLinks::Refuse)) {
        auto type = sniff_image_type(*cached, url);
        return image_response(200, type, std::move(*cached));
    }

    auto body = download_image(*state.http, url, limits);
    if (!body) return image_response(502, "text/plain", {});
    auto type = sniff_image_type(*body, url);
    // A failed store only means the next request downloads the image again.
    (void)store_image_file(file, *body);
    return image_response(200, type, std::move(*body));
}

}  // namespace

ImageResponse image_response(std::uint16_t status, std::string_view content_type, std::string body)
{
    ImageResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", std::string(content_type));
    response.headers.emplace_back("Cache-Control", status == 200 ? "public, max-age=31536000, immutable" : "no-store");
    response.body = std::move(body);
    return response;
}

std::string_view sniff_image_type(std::string_view bytes, std::string_view name)
{
    if (bytes.size() < 4) {
        if (bytes == "\xFF\xD8\xFF") return "image/jpeg";
    } else {
        if (starts_with_bytes(bytes, 0, "\x89PNG")) return "image/png";
        if (starts_with_bytes(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
        if (starts_with_bytes(bytes, 0, "GIF8")) return "image/gif";
        if (bytes.size() >= 13) {
            if (starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP")) return "image/webp";
            if (starts_with_bytes(bytes, 4, "ftyp") &&
                (starts_with_bytes(bytes, 8, "avif") || starts_with_bytes(bytes, 8, "avis")))
                return "image/avif";
        }
        if (starts_with_bytes(bytes, 0, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    }
    if (name.size() >= 4 && name.ends_with(".svg")) return "image/svg+xml";
    if (is_svg_text(bytes)) return "image/svg+xml";
    return "application/octet-stream";
}

fs::path image_cache_file(const AppState& state, std::string_view url)
{
    return state.cache_dir / "img" / sha256_hex(url).substr(0, IMAGE_FILE_NAME_DIGITS);
}

Result<void> store_image_file(const fs::path& path, std::string_view bytes)
{
    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(io_app_error(error.message()));
    }

    fs::path temporary = path;
    temporary.replace_extension("tmp~" + std::to_string(::getpid()) + "-" +
                                std::to_string(IMAGE_TMP_COUNTER.fetch_add(1)) + ".tmp");

    // A new file of our own, never through something planted at the name. A cache fetches a
    // file again, so its bytes wait for no flush.
    auto replaced = replace_file_whole(temporary, path, bytes, 0644, BytesFlush::Skip);
    if (!replaced) return std::unexpected(io_app_error(std::error_code(replaced.error().error, std::generic_category()).message()));
    return {};
}

ImageResponse serve_image(const AppHandle& app, std::string_view path, const ImageFetchLimits& limits)
{
    // Only the path names the image; a query or fragment the shell passes on is ignored.
    path = path.substr(0, path.find_first_of("?#"));
    while (path.starts_with('/')) path.remove_prefix(1);

    auto url = decode_hex(path);
    if (!url || !is_valid_utf8(*url)) return bad_image_url();

    if (url->starts_with(FIXTURE_PREFIX)) return serve_fixture(*app.state, *url);
    if (url->starts_with("https://") || url->starts_with("http://")) return serve_web_image(app, *url, limits);
    return image_response(400, "text/plain", {});
}

}  // namespace tolvane

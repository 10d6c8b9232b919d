#include "updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "state/file_io.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/text.h"
#include "updates/minisign.h"
#include "updates/release_date.h"
#include "updates/semantic_version.h"

#ifndef TOLVANE_UPDATE_PUBKEY
#define TOLVANE_UPDATE_PUBKEY ""
#endif

namespace tolvane {

namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;

constexpr std::string_view INVALID_RELEASE = "Could not fetch a valid release JSON from the remote";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string system_error_text()
{
    return std::strerror(errno);
}

// An optional text member: absent or null is nothing; another kind is a fault.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, std::string_view key)
{
    const auto* member = json_member(object, key);
    if (!member || member->is_null()) return std::nullopt;
    if (!member->is_string()) return Unexpected(std::string(INVALID_RELEASE));
    return member->get<std::string>();
}

// The package of this platform: from "platforms" when the release has it, else from the top level.
std::expected<std::pair<std::string, std::string>, std::string> release_package(const nlohmann::json& release)
{
    const nlohmann::json* source = &release;
    const auto* platforms = json_member(release, "platforms");
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return Unexpected(std::string(INVALID_RELEASE));
        std::string base = std::string(platform_profile::UPDATE_TARGET) + "-" + std::string(platform_profile::UPDATE_ARCH);
        std::string with_kind = base + "-" + std::string(platform_profile::UPDATE_INSTALLER_KIND);
        source = json_member(*platforms, with_kind);
        if (!source) source = json_member(*platforms, base);
        if (!source)
            return Unexpected("the platform `" + with_kind + "` (or `" + base +
                              "`) was not found in the `platforms` object of the updater response");
        if (!source->is_object()) return Unexpected(std::string(INVALID_RELEASE));
    }
    auto url = optional_text(*source, "url");
    if (!url) return Unexpected(url.error());
    if (!*url) return Unexpected("the `url` field was not set on the updater response");
    auto signature = optional_text(*source, "signature");
    if (!signature) return Unexpected(signature.error());
    if (!*signature) return Unexpected("the `signature` field was not set on the updater response");
    return std::pair{std::move(**url), std::move(**signature)};
}

std::string random_suffix()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += "0123456789abcdef"[digit(device)];
    return suffix;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int close()
    {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

}  // namespace

std::string_view build_update_public_key()
{
    return TOLVANE_UPDATE_PUBKEY;
}

std::expected<Updater, std::string> build_updater(UpdaterConfig config)
{
    if (!ascii_lower(config.endpoint).starts_with("https://"))
        return Unexpected("The configured updater endpoint must use a secure protocol like `https`.");
    if (!config.http) return Unexpected("the updater has no HTTP client");
    return Updater(std::move(config));
}

std::expected<std::optional<LauncherUpdate>, std::string> Updater::check() const
{
    std::string url = config_.endpoint;
    replace_all(url, "{{target}}", platform_profile::UPDATE_TARGET);
    replace_all(url, "{{arch}}", platform_profile::UPDATE_ARCH);
    replace_all(url, "{{current_version}}", config_.current_version);

    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.total_timeout = config_.timeout;
    request.max_body_bytes = MAX_RELEASE_ANSWER_BYTES;
    auto response = config_.http->send(request);
    if (!response) return Unexpected(response.error().text);
    auto status = response->head.status;
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299) return Unexpected(std::string(INVALID_RELEASE));

    auto release = parse_json_strict(response->body);
    if (!release || !release->is_object()) return Unexpected(std::string(INVALID_RELEASE));
    auto version_text = json_string_member(*release, "version");
    auto version = version_text ? parse_semantic_version(*version_text) : std::nullopt;
    if (!version) return Unexpected(std::string(INVALID_RELEASE));
    auto notes = optional_text(*release, "notes");
    if (!notes) return Unexpected(notes.error());
    auto date_text = optional_text(*release, "pub_date");
    if (!date_text) return Unexpected(date_text.error());
    std::optional<std::string> date;
    if (*date_text) {
        auto parsed = parse_rfc3339(**date_text);
        if (!parsed) return Unexpected("invalid value for `pub_date`: " + parsed.error());
        date = release_date_text(*parsed);
    }
    auto package = release_package(*release);
    if (!package) return Unexpected(package.error());

    auto current = parse_semantic_version(config_.current_version);
    if (current && compare_versions(*version, *current) <= 0) return std::nullopt;
    return LauncherUpdate{.version = std::move(*version_text),
                          .current = config_.current_version,
                          .notes = notes->value_or(""),
                          .date = std::move(date),
                          .url = std::move(package->first),
                          .signature = std::move(package->second)};
}

DownloadedPackage::~DownloadedPackage()
{
    if (!file_.empty()) ::unlink(file_.c_str());
}

DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : file_(std::move(other.file_)), target_(std::move(other.target_))
{
    other.file_.clear();
}

std::expected<DownloadedPackage, std::string> download_launcher_package(const UpdaterSettings& settings,
                                                                         HttpClient& http,
                                                                         const LauncherUpdate& update,
                                                                         const PackageChunkHandler& on_chunk)
{
    if (settings.public_key.empty())
        return Unexpected("this build of the launcher has no update key, so it cannot install updates");
    if (auto key = check_minisign_public_key(settings.public_key); !key) return Unexpected(key.error());
    if (settings.executable.empty()) return Unexpected("the launcher's own executable could not be found");
    auto signature_file = decode_base64(trim_white_space(update.signature));
    if (!signature_file) return Unexpected("the update's signature is not valid Base64");

    const fs::path& target = settings.executable;
    fs::path folder = target.parent_path();
    fs::path file;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        file = folder / ("." + target.filename().string() + ".update-" + random_suffix());
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Unexpected("cannot write to the launcher's folder " + folder.string() + ": " + system_error_text());
    FileDescriptor output(fd);
    DownloadedPackage package(file, target);

    std::optional<std::uint16_t> refused_status;
    std::optional<std::uint64_t> total;
    std::optional<std::string> write_error;
    HttpRequest request;
    request.url = update.url;
    request.max_body_bytes = MAX_LAUNCHER_PACKAGE_BYTES;
    auto streamed = http.stream(
        request,
        [&](const HttpResponseHead& head) {
            if (head.status < 200 || head.status > 299) {
                refused_status = head.status;
                return false;
            }
            total = head.content_length;
            return true;
        },
        [&](std::string_view chunk) {
            if (auto written = write_to_descriptor(output.get(), chunk); !written) {
                write_error = "cannot write the update into " + folder.string() + ": " + std::strerror(written.error());
                return false;
            }
            if (on_chunk) on_chunk(chunk.size(), total);
            return true;
        });
    if (refused_status) return Unexpected("Download request failed with status: " + std::to_string(*refused_status));
    if (write_error) return Unexpected(*write_error);
    if (!streamed) return Unexpected(streamed.error().text);

    if (::fchmod(output.get(), 0755) != 0 || ::fsync(output.get()) != 0 || output.close() != 0)
        return Unexpected("cannot write the update into " + folder.string() + ": " + system_error_text());
    if (auto verified = verify_minisign(settings.public_key, *signature_file, file); !verified)
        return Unexpected(verified.error());
    return package;
}

std::expected<void, std::string> install_launcher_package(DownloadedPackage package, AppLifecycle& lifecycle)
{
    if (::rename(package.file().c_str(), package.target().c_str()) != 0)
        return Unexpected("cannot replace " + package.target().string() + ": " + system_error_text());
    package.release();
    // The rename lasts only once the folder itself is on disk.
    if (int folder = ::open(package.target().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    lifecycle.cleanup();
    return {};
}

}  // namespace tolvane

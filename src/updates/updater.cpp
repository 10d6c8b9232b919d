/*
 * Implements the launcher's self-update in three stages run in order: Updater::check fetches and
 * validates the release answer, download_launcher_package streams the package into a locked hidden
 * file beside the executable and checks its minisign signature and signed version, and
 * install_launcher_package renames that file over the executable. remove_stale_update_packages
 * deletes leftovers of interrupted updates, found by their name pattern, and runs before each
 * download. Ownership of a package file is shown only by an advisory flock on a read-only
 * descriptor. The creator locks before writing, a sweep deletes only what it can lock, and both
 * compare inode and device with the name before acting. DownloadedPackage holds that lock and
 * unlinks the file when it is dropped uninstalled.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "installer/disk/whole_file.h"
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

// The one generic text for any malformed or refused release answer; only missing url, signature or
// platform, and a bad pub_date, get texts of their own.
constexpr std::string_view INVALID_RELEASE = "Could not fetch a valid release JSON from the remote";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    // The search resumes after the inserted value, so a value that itself contains the placeholder
    // is not expanded again. For "a/{{arch}}/b" with value "x64", the next search starts just
    // after "x64".
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string system_error_text()
{
    // Reads errno, so it must run before any other call can overwrite it; callers save the text
    // before an unlink for that reason.
    return std::strerror(errno);
}

// An optional text member: absent or null is nothing; another kind is a fault.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, std::string_view key)
{
    const auto* member = json_member(object, key);
    if (!member || member->is_null()) return std::nullopt;
    // A member such as "notes": 5 fails the whole check instead of being treated as absent.
    if (!member->is_string()) return Unexpected(std::string(INVALID_RELEASE));
    return member->get<std::string>();
}

// The package of this platform: from "platforms" when the release has it, else from the top level.
std::expected<std::pair<std::string, std::string>, std::string> release_package(const nlohmann::json& release)
{
    const nlohmann::json* source = &release;
    const auto* platforms = json_member(release, "platforms");
    // A null "platforms" counts as absent, so the url and signature are then read from the release
    // object itself.
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return Unexpected(std::string(INVALID_RELEASE));
        // With target T, arch A and installer kind K, the key "T-A-K" is tried first and "T-A"
        // second, so a release can list a package per installer kind with a shared fallback.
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
    // Both url and signature are required; a release that names only one is refused, not treated
    // as no update.
    return std::pair{std::move(**url), std::move(**signature)};
}

constexpr std::string_view PACKAGE_INFIX = ".update-";
// Twelve lowercase hex digits give 16^12 possible names per executable; is_update_package_name
// requires exactly this length.
constexpr std::size_t PACKAGE_SUFFIX_LENGTH = 12;

std::string update_package_name(std::string_view executable_name)
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = "." + std::string(executable_name) + std::string(PACKAGE_INFIX);
    // Each digit is drawn separately from random_device, e.g. executable "launcher" gives a name
    // like ".launcher.update-" followed by 12 digits such as "0f3a9c41b7e2".
    for (std::size_t i = 0; i < PACKAGE_SUFFIX_LENGTH; ++i) name += "0123456789abcdef"[digit(device)];
    return name;
}

bool is_update_package_name(std::string_view name, std::string_view executable_name)
{
    // Mirrors update_package_name exactly: the leading dot, the executable's name, the infix and
    // 12 lowercase hex digits. Uppercase digits or another length are not packages, so the sweep
    // never touches them.
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(executable_name)) return false;
    name.remove_prefix(executable_name.size());
    if (!name.starts_with(PACKAGE_INFIX)) return false;
    name.remove_prefix(PACKAGE_INFIX.size());
    return name.size() == PACKAGE_SUFFIX_LENGTH &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Owns one POSIX descriptor and closes it once; -1 means none. Moves hand the descriptor over and
// leave the source at -1, so only one owner ever closes it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.take()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.take();
        }
        return *this;
    }
    int get() const { return fd_; }
    // Returns close's own result so a caller can see a failure reported only at close, as the
    // download does after writing; the descriptor is forgotten either way.
    int close()
    {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }
    // Gives up ownership without closing, so the descriptor can be handed to another owner such as
    // DownloadedPackage.
    int take() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct NewPackage {
    FileDescriptor output;
    // flock locks belong to the open file description, so this separate descriptor keeps the lock
    // even after output is closed.
    FileDescriptor lock;  // read-only, so the installed executable is never open for writing
    std::string name;
};

// A new package file in the folder, locked before anything is written into it. A sweep that
// took the lock first will remove the file, and one may have removed it just before the lock
// was taken: the name must still be the file locked, or another name is tried.
std::expected<NewPackage, std::string> create_locked_package(const fs::path& folder, std::string_view executable_name)
{
    // Eight names are tried; a name taken by another file, or one a sweep removed or still holds,
    // costs one attempt.
    for (int attempt = 0; attempt < 8; ++attempt) {
        NewPackage package{FileDescriptor(-1), FileDescriptor(-1), update_package_name(executable_name)};
        fs::path file = folder / package.name;
        package.output = FileDescriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
        // O_EXCL never reuses an existing file, so a clash means another file already has this
        // name and a fresh one is drawn.
        if (package.output.get() < 0 && errno == EEXIST) continue;
        if (package.output.get() < 0) return Unexpected(system_error_text());
        package.lock = FileDescriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (package.lock.get() < 0 && errno == ENOENT) continue;  // swept already
        // The non-blocking lock fails at once when a sweep already holds this file; that sweep
        // will delete it, so a new name is tried rather than writing into a file about to vanish.
        if (package.lock.get() < 0 || ::flock(package.lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;  // a sweep holds it and removes it
            auto failure = system_error_text();
            ::unlink(file.c_str());
            return Unexpected(failure);
        }
        struct stat written{};
        struct stat locked{};
        struct stat named{};
        if (::fstat(package.output.get(), &written) != 0 || ::fstat(package.lock.get(), &locked) != 0)
            return Unexpected(system_error_text());
        // The file must still be what the name points to and the same file as both descriptors; if
        // a sweep removed it and something else took the name between the opens and the lock, the
        // inode or device differs and the attempt starts over.
        if (::lstat(file.c_str(), &named) != 0 || named.st_ino != written.st_ino || named.st_dev != written.st_dev ||
            locked.st_ino != written.st_ino || locked.st_dev != written.st_dev)
            continue;  // swept between the two opens and the lock
        return package;
    }
    return Unexpected("no free name for the update");
}

// A signature is good for one version only: an older package signed with the same key must
// not come back under a newer release's answer.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view offered)
{
    // Only the "version" values of the trusted comment count; there must be exactly one.
    auto versions = trusted_comment_values(trusted_comment, "version");
    if (versions.empty())
        return Unexpected("the signature's trusted comment names no version (version:" + std::string(offered) +
                          "), so the package cannot be tied to the offered release");
    if (versions.size() > 1) return Unexpected("the signature's trusted comment names more than one version");
    // The comparison is textual: the signed value must equal the release's version string as sent,
    // so "v1.2.0" does not match "1.2.0" even though both name one release.
    if (versions.front() != offered)
        return Unexpected("the package is signed as version " + std::string(versions.front()) +
                          ", not the offered version " + std::string(offered));
    return {};
}

}  // namespace

std::string_view build_update_public_key()
{
    // The key is fixed when the launcher is built.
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
    // Placeholders are replaced before the request; an endpoint without them is sent unchanged.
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
    // 204 means the endpoint has no release to offer, which is not an error.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299) return Unexpected(std::string(INVALID_RELEASE));

    auto release = parse_json_strict(response->body);
    if (!release || !release->is_object()) return Unexpected(std::string(INVALID_RELEASE));
    auto version_text = json_string_member(*release, "version");
    auto version = version_text ? parse_semantic_version(*version_text) : std::nullopt;
    // A missing or malformed "version" makes the whole answer invalid; a parseable one is kept for
    // the comparison below.
    if (!version) return Unexpected(std::string(INVALID_RELEASE));
    auto notes = optional_text(*release, "notes");
    if (!notes) return Unexpected(notes.error());
    auto date_text = optional_text(*release, "pub_date");
    if (!date_text) return Unexpected(date_text.error());
    std::optional<std::string> date;
    if (*date_text) {
        auto parsed = parse_rfc3339(**date_text);
        if (!parsed) return Unexpected("invalid value for `pub_date`: " + parsed.error());
        // The release time is stored in the form release_date_text gives it, not as sent.
        date = release_date_text(*parsed);
    }
    // The package entry is validated before the version comparison, so a broken platforms object
    // is an error even when the release is not newer.
    auto package = release_package(*release);
    if (!package) return Unexpected(package.error());

    auto current = parse_semantic_version(config_.current_version);
    // When the running version cannot be parsed, any valid release is offered. Otherwise a release
    // equal to or older than it yields nothing; e.g. running "1.4.0" and a release "1.4.0-beta.1"
    // sorts lower, so no update.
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
    // Unlinked before the lock goes, so a sweep never sees it unlocked.
    if (!file_.empty()) ::unlink(file_.c_str());
    release();
}

// The source is left with no path and no descriptor, so its destructor neither unlinks the file
// nor closes the lock now owned here.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : file_(std::move(other.file_)), target_(std::move(other.target_)), lock_descriptor_(other.lock_descriptor_)
{
    other.file_.clear();
    other.lock_descriptor_ = -1;
}

void DownloadedPackage::release()
{
    // Clearing the path first means the destructor no longer unlinks; after an install that name
    // is free again and could belong to another file.
    file_.clear();
    if (lock_descriptor_ >= 0) ::close(lock_descriptor_);
    lock_descriptor_ = -1;
}

void remove_stale_update_packages(const fs::path& executable)
{
    if (executable.empty()) return;
    // A descriptor for the folder lets openat and fstatat resolve every name in the same directory
    // even if the path is changed meanwhile.
    FileDescriptor folder(::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    std::vector<std::string> names;
    std::error_code error;
    // Names are collected before any removal so the listing is not altered while it is read; a
    // listing error ends the collection and only the names found so far are swept.
    for (fs::directory_iterator entries(executable.parent_path(), error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        auto name = entries->path().filename().string();
        if (is_update_package_name(name, executable.filename().string())) names.push_back(std::move(name));
    }
    for (const auto& name : names) {
        // O_NONBLOCK keeps the open from waiting on a special file with a matching name; anything
        // that is not a regular file is skipped.
        FileDescriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened{};
        if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        // A launcher writing or holding this package keeps it locked.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat named{};
        // The name must still lead to the file that was opened and locked; otherwise it was
        // replaced meanwhile and is left alone.
        if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino)
            continue;
        (void)::unlinkat(folder.get(), name.c_str(), 0);
    }
}

std::expected<DownloadedPackage, std::string> download_launcher_package(const UpdaterSettings& settings,
                                                                         HttpClient& http,
                                                                         const LauncherUpdate& update,
                                                                         const PackageChunkHandler& on_chunk)
{
    // Every check that needs no disk or network, the key, executable path and Base64 signature,
    // comes first, so a bad update fails before any file is created.
    if (settings.public_key.empty())
        return Unexpected("this build of the launcher has no update key, so it cannot install updates");
    if (auto key = check_minisign_public_key(settings.public_key); !key) return Unexpected(key.error());
    if (settings.executable.empty()) return Unexpected("the launcher's own executable could not be found");
    auto signature_file = decode_base64(trim_white_space(update.signature));
    if (!signature_file) return Unexpected("the update's signature is not valid Base64");

    const fs::path& target = settings.executable;
    fs::path folder = target.parent_path();
    // Leftovers are swept first, so repeated failed downloads do not pile up in the folder.
    remove_stale_update_packages(target);
    auto created = create_locked_package(folder, target.filename().string());
    if (!created) return Unexpected("cannot write to the launcher's folder " + folder.string() + ": " + created.error());
    FileDescriptor output(created->output.take());
    fs::path file = folder / created->name;
    // From here any early return destroys package, which unlinks the partly written file and
    // releases its lock.
    DownloadedPackage package(file, target, created->lock.take());

    std::optional<std::uint16_t> refused_status;
    std::optional<std::uint64_t> total;
    std::optional<std::string> write_error;
    HttpRequest request;
    request.url = update.url;
    request.max_body_bytes = MAX_LAUNCHER_PACKAGE_BYTES;
    auto streamed = http.stream(
        request,
        [&](const HttpResponseHead& head) {
            // A non-2xx head stops the stream before any body is written; the status is kept for a
            // clearer error than the stream's own.
            if (head.status < 200 || head.status > 299) {
                refused_status = head.status;
                return false;
            }
            // The declared length may be absent; on_chunk then receives no total.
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
    // The reasons recorded by the callbacks are reported ahead of the stream's own error text, so
    // a refused status or a disk error is not hidden behind a generic failure.
    if (refused_status) return Unexpected("Download request failed with status: " + std::to_string(*refused_status));
    if (write_error) return Unexpected(*write_error);
    if (!streamed) return Unexpected(streamed.error().text);

    // Made executable and flushed to disk before verification, and closed with its result checked
    // so a late write failure is caught; the steps stop at the first failure.
    if (::fchmod(output.get(), 0755) != 0 || ::fsync(output.get()) != 0 || output.close() != 0)
        return Unexpected("cannot write the update into " + folder.string() + ": " + system_error_text());
    // The signature is checked against the file as written on disk, after output is closed.
    auto trusted_comment = verify_minisign(settings.public_key, *signature_file, file);
    if (!trusted_comment) return Unexpected(trusted_comment.error());
    if (auto tied = check_signed_version(*trusted_comment, update.version); !tied) return Unexpected(tied.error());
    return package;
}

std::expected<void, std::string> install_launcher_package(DownloadedPackage package, AppLifecycle& lifecycle)
{
    // The single rename replaces the executable; if it fails the package is destroyed on return
    // and its file removed.
    if (!rename_whole_file(package.file(), package.target()))
        return Unexpected("cannot replace " + package.target().string() + ": " + system_error_text());
    package.release();
    // The rename lasts only once the folder itself is on disk; the new launcher is in place either way.
    (void)flush_folder_of(package.target());
    // The shell's clean-up runs only after the new executable is in place.
    lifecycle.cleanup();
    return {};
}

}  // namespace tolvane

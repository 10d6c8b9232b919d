/*
 * Maps a store answer's key to a JSON file under cache_dir/json, and reads or writes the answer
 * there. A plain key is the file name itself. Any other key is hashed with SHA-256, so the name
 * holds only letters, digits, "_", "-" and ".json".
 */
#include "cache/response_cache.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>

#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace {

constexpr std::size_t MAX_PLAIN_KEY_BYTES = 80;
constexpr std::size_t DIGEST_NAME_DIGITS = 24;

bool is_plain_key(std::string_view key)
{
    // An empty key or one over 80 bytes is hashed instead, so a file name never comes out empty or
    // overlong.
    if (key.empty() || key.size() > MAX_PLAIN_KEY_BYTES) return false;
    return std::ranges::all_of(key, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Only an allocation failure inside libcrypto gets here.
        std::abort();
    }
    // EVP_Digest reports 32 bytes for SHA-256, which gives 64 digits.
    return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::filesystem::path cache_path(const AppState& state, std::string_view key)
{
    // Example: key "home" stays "home.json", while key "a/b" becomes "k-" plus 24 hex digits, so
    // the slash never reaches the path.
    std::string name = is_plain_key(key) ? std::string(key) : "k-" + sha256_hex(key).substr(0, DIGEST_NAME_DIGITS);
    return response_cache_folder(state) / (name + ".json");
}

std::filesystem::path response_cache_folder(const AppState& state)
{
    return state.cache_dir / "json";
}

std::optional<nlohmann::json> cache_read(const AppState& state, std::string_view key)
{
    return read_json_file(cache_path(state, key), MAX_STORE_ANSWER_BYTES);
}

void cache_put(const AppState& state, std::string_view key, const nlohmann::json& value)
{
    // The cache only speeds up the page; its caller answers the same either way.
    (void)write_atomic(cache_path(state, key), dump_json(value));
}

}  // namespace tolvane

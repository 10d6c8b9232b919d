// The zip and tar entry-name rules: whatever a name is, the kept parts never leave the target.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "installer/archive_names.h"
#include "state/text.h"

using namespace tolvane;
using fuzz::require;

namespace {

void require_plain_part(const std::string& part)
{
    // An empty part, "." or ".." would name the target itself or its parent.
    require(!part.empty() && part != "." && part != "..", "a kept part names something below");
    require(part.find_first_of("/\\") == std::string::npos, "a kept part has no separator");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto raw = fuzz::input_text(data, size);
    // archive_name_text turns any bytes into UTF-8 text, and input that is already valid UTF-8
    // must pass through unchanged.
    auto name = archive_name_text(raw);
    require(is_valid_utf8(name), "an entry name reads as UTF-8");
    if (is_valid_utf8(raw)) require(name == raw, "a UTF-8 name is kept as it is");

    // Zip parts are taken from the converted text and must also be valid Windows file names. A
    // name the rules reject gives no parts and is skipped.
    if (auto parts = zip_enclosed_parts(name)) {
        for (const auto& part : *parts) {
            require_plain_part(part);
            require(is_valid_windows_file_name(part), "a kept zip part is a valid file name");
        }
    }
    // Tar parts are taken from the raw bytes, not the converted text.
    if (auto parts = tar_entry_parts(raw)) {
        for (const auto& part : *parts) require_plain_part(part);
    }
    return 0;
}

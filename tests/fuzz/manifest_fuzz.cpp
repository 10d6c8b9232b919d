// The installed-files manifest reader and the relative-path rule it leans on.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "installer/manifest.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    if (auto manifest = parse_manifest_text(text)) {
        auto again = parse_manifest_text(manifest_json_text(*manifest));
        require(again && *again == *manifest, "a manifest reads back the same");
    }
    if (auto path = safe_relative_path(text)) {
        require(path->is_relative() && !path->has_root_path(), "a safe path is relative");
        for (const auto& part : *path) require(part != "..", "a safe path never climbs");
    }
    return 0;
}

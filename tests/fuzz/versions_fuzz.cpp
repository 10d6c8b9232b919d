// Version order: the launcher's semantic versions and the sample store's loose versions.
// The input is two version texts split at the first line feed.
#include <compare>
#include <cstddef>
#include <cstdint>

#include "fixtures/fixture_updates.h"
#include "fuzz_support.h"
#include "updates/semantic_version.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    auto cut = text.find('\n');
    auto first = text.substr(0, cut);
    auto second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

    auto a = parse_semantic_version(first);
    auto b = parse_semantic_version(second);
    if (a) require(compare_versions(*a, *a) == std::strong_ordering::equal, "a version equals itself");
    if (a && b) {
        auto forward = compare_versions(*a, *b);
        auto backward = compare_versions(*b, *a);
        require((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0), "the order is antisymmetric");
    }

    require(!version_parts(first).empty(), "a version has a part");
    require(!version_is_newer(first, first), "no version is newer than itself");
    require(!(version_is_newer(first, second) && version_is_newer(second, first)), "newer goes one way");
    return 0;
}

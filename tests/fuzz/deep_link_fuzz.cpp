// The URL parser and the deep-link reader on any text: no crash, and what they give is well formed.
#include <cstddef>
#include <cstdint>

#include "deeplink/deep_link.h"
#include "deeplink/url.h"
#include "fuzz_support.h"
#include "state/json_text.h"
#include "state/text.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    if (auto url = parse_url(text)) {
        require(!url->scheme.empty(), "a URL has a scheme");
        for (char c : url->scheme) require(!(c >= 'A' && c <= 'Z'), "the scheme is lower-cased");
    }
    if (auto action = parse_deep_link(text)) {
        require(action->is_object(), "an action is an object");
        const auto* name = json_member(*action, "action");
        require(name != nullptr && name->is_string(), "an action is named");
        if (auto slug = json_string_member(*action, "slug")) require(is_valid_slug(*slug), "a linked slug is valid");
    }
    return 0;
}

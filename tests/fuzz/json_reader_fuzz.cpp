// The strict JSON reader: never throws, and what it takes reads back the same after writing.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "state/json_text.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    // Both readers run on the same text and must accept exactly the same inputs.
    auto value = parse_json_strict(text);
    auto document = parse_json_document(text);
    require(value.has_value() == document.has_value(), "both readers agree on what is JSON");
    if (!value) return 0;

    require(document->value == *value, "the document holds the same value");
    if (value->is_object()) {
        // The member listing may be longer than the object, but never shorter, and every listed
        // key must exist in the value.
        require(document->top_members.size() >= value->size(), "every top-level member is listed");
        for (const auto& [key, member] : document->top_members)
            require(value->contains(key), "a listed member is in the value");
    } else {
        require(document->top_members.empty(), "only an object has members");
    }

    // Each value is written both compactly (-1) and with a two-space indent, and each form must
    // read back equal.
    for (int indent : {-1, 2}) {
        auto again = parse_json_strict(dump_json(*value, indent));
        require(again.has_value() && *again == *value, "written JSON reads back as the same value");
    }
    return 0;
}

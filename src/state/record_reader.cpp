/*
 * Checks that a record's text is UTF-8 and strict JSON. It hands each known value to its field's
 * take: by key for an object and by position for an array. Any other top-level value is refused.
 */
#include "state/record_reader.h"

#include <vector>

#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

bool read_record_text(std::string_view text, std::span<const RecordField> fields)
{
    if (!is_valid_utf8(text)) return false;
    auto document = parse_json_document(text);
    if (!document) return false;

    if (document->value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : document->top_members) {
            for (std::size_t index = 0; index < fields.size(); ++index) {
                if (fields[index].key != key) continue;
                // A repeated known key refuses the record. Repeated unknown keys pass, since no
                // field matches them.
                if (seen[index]) return false;
                seen[index] = true;
                if (!fields[index].take(value)) return false;
            }
        }
        for (std::size_t index = 0; index < fields.size(); ++index)
            if (fields[index].required && !seen[index]) return false;
        return true;
    }

    if (document->value.is_array()) {
        const auto& elements = document->value;
        // With three fields, a four-element array is refused. A two-element array leaves the third
        // field untouched unless it is required.
        if (elements.size() > fields.size()) return false;
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (index >= elements.size()) {
                if (fields[index].required) return false;
                continue;
            }
            if (!fields[index].take(elements[index])) return false;
        }
        return true;
    }
    return false;
}

}  // namespace tolvane

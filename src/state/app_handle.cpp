/*
 * Checks event names and sends payloads to the main window through the handle's event sink. Each
 * emit_to_main overload turns its payload into text and passes it to emit_text. emit_text drops
 * the event when the handle has no sink or the name is refused.
 */
#include "state/app_handle.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "state/json_text.h"

namespace tolvane {

bool is_valid_event_name(std::string_view name)
{
    if (name.empty()) return false;
    for (std::size_t at = 0; at < name.size();) {
        UChar32 point = 0;
        std::int32_t offset = static_cast<std::int32_t>(at);
        // U8_NEXT decodes one code point and moves offset past it. It gives a negative point for a
        // malformed or truncated sequence, and that rejects the whole name.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), offset, static_cast<std::int32_t>(name.size()),
                point);
        if (point < 0) return false;
        at = static_cast<std::size_t>(offset);
        if (point == '-' || point == '/' || point == ':' || point == '_') continue;
        if (!u_isalnum(point)) return false;
    }
    return true;
}

namespace {

void emit_text(const AppHandle& app, std::string_view event, std::string payload)
{
    if (!app.events || !is_valid_event_name(event)) return;
    app.events->emit(event, std::move(payload));
}

}  // namespace

void emit_to_main(const AppHandle& app, std::string_view event, const nlohmann::json& payload)
{
    emit_text(app, event, dump_json(payload));
}

void emit_to_main(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload)
{
    emit_text(app, event, dump_json(payload));
}

void emit_to_main(const AppHandle& app, std::string_view event, std::nullptr_t)
{
    emit_text(app, event, "null");
}

}  // namespace tolvane

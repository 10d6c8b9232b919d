// Every state record reader and the hand-over message take the same bytes: none may crash,
// and a record read back from its own writing is the same record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "installer/install_registry.h"
#include "launch/pending_playtime.h"
#include "shell/single_instance.h"
#include "state/json_text.h"
#include "state/record_reader.h"
#include "state/settings_store.h"

using namespace tolvane;
using fuzz::require;

namespace {

bool operator==(const Auth& a, const Auth& b) { return a.token == b.token && a.user == b.user; }
bool operator==(const HandOver& a, const HandOver& b) { return a.cwd == b.cwd && a.args == b.args; }

// Whatever the reader takes, it takes again from its own writing, as the same record.
template <typename Read, typename Write>
void read_back(std::string_view text, Read read, Write write, const char* what)
{
    auto first = read(text);
    if (!first) return;
    auto again = read(write(*first));
    require(again.has_value() && *again == *first, what);
}

std::optional<std::map<std::string, std::string>> installs_index(std::string_view text)
{
    return read_installs_index(fuzz::scratch_file("installs.json", text));
}

std::string installs_index_json(const std::map<std::string, std::string>& index)
{
    nlohmann::json written = nlohmann::json::object();
    for (const auto& [slug, folder] : index) written[slug] = folder;
    return dump_json(written, 2);
}

std::optional<PendingPlaytime> pending_playtime(std::string_view text)
{
    return read_pending_playtime(fuzz::scratch_file("pending-playtime.json", text));
}

// The generic reader with a required string, an optional string and a number, in both forms.
void generic_record(std::string_view text)
{
    std::string name;
    std::string note;
    std::int64_t count = 0;
    const std::array<RecordField, 3> fields{{
        {"name", take_record_string(name), true},
        {"note", take_record_string(note)},
        {"count",
         [&count](const nlohmann::json& value) {
             auto number = json_as_i64(value);
             if (number) count = *number;
             return number.has_value();
         }},
    }};
    (void)read_record_text(text, fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    read_back(text, parse_settings_text, settings_pretty_json, "settings read back the same");
    read_back(text, parse_auth_text, auth_compact_json, "sign-in reads back the same");
    read_back(text, parse_install_record_text, install_record_pretty_json, "install record reads back the same");
    read_back(text, installs_index, installs_index_json, "installs index reads back the same");
    read_back(text, pending_playtime, pending_playtime_json, "play-time queue reads back the same");
    read_back(text, parse_hand_over, hand_over_json, "hand-over reads back the same");
    generic_record(text);
    return 0;
}

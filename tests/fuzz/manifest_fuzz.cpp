// The installed-files manifest readers and the relative-path rule they lean on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "installer/manifest.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::input_text(data, size);
    auto manifest = parse_manifest_text(text);
    if (manifest) {
        auto again = parse_manifest_text(manifest_json_text(*manifest));
        require(again && *again == *manifest, "a manifest reads back the same");
    }

    // The file readers agree with the text reader: the same entries streamed, and the same
    // listed paths in path order, whether the list is read as it goes or whole.
    fuzz::scratch_file(MANIFEST_FILE, text);
    std::vector<FileEntry> streamed;
    bool read = read_manifest_entries(fuzz::scratch_folder(),
                                      [&streamed](FileEntry&& entry) { streamed.push_back(std::move(entry)); });
    require(read == manifest.has_value(), "the file reader accepts what the text reader accepts");
    require(!read || streamed == manifest->files, "the file reader streams the same entries");
    auto listed = ListedPaths::open(fuzz::scratch_folder());
    require(listed.has_value() == manifest.has_value(), "the path list opens what the text reader accepts");
    if (listed) {
        std::vector<std::string> expected;
        for (const auto& entry : manifest->files)
            if (auto path = safe_relative_path(entry.p)) expected.push_back(path->generic_string());
        std::sort(expected.begin(), expected.end(),
                  [](const auto& left, const auto& right) { return path_order_key(left) < path_order_key(right); });
        std::vector<std::string> paths;
        while (auto path = listed->next_path()) paths.push_back(std::move(*path));
        require(paths == expected, "the path list gives the safe paths in path order");
    }

    if (auto path = safe_relative_path(text)) {
        require(path->is_relative() && !path->has_root_path(), "a safe path is relative");
        for (const auto& part : *path) require(part != "..", "a safe path never climbs");
    }
    return 0;
}

#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// One installed game, in the member order of ".tolvane.json".
struct InstallRecord {
    std::string slug;
    std::string title;
    std::string version;
    std::int64_t build_id = 0;
    std::string platform;
    std::string arch;
    std::string kind;
    std::string exec;
    std::string installed_at;
    std::uint64_t size = 0;
    std::string dir;

    bool operator==(const InstallRecord&) const = default;
};

}  // namespace tolvane

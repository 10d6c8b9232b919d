#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// A size as a user reads it: "212 KB", "1.5 MB", "3.1 GB", rounded up, so a shortfall never
// reads as nothing.
inline std::string size_text(std::uint64_t bytes)
{
    constexpr std::uint64_t kilo = 1000, mega = kilo * kilo, giga = mega * kilo;
    if (bytes < mega) return std::to_string((bytes + kilo - 1) / kilo) + " KB";
    std::uint64_t unit = bytes < giga ? mega : giga;
    std::uint64_t tenths = (bytes + unit / 10 - 1) / (unit / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (unit == mega ? " MB" : " GB");
}

}  // namespace tolvane

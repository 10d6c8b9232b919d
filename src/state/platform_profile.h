#pragma once

#include <string_view>

// Every value that names the platform the launcher runs on. Nothing else hard-codes them.
namespace tolvane::platform_profile {

inline constexpr std::string_view BUILD_PLATFORM = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view BUILD_ARCH = "arm64";
inline constexpr std::string_view PROCESSOR_NAME = "aarch64";
#else
inline constexpr std::string_view BUILD_ARCH = "x64";
inline constexpr std::string_view PROCESSOR_NAME = "x86_64";
#endif
inline constexpr std::string_view SYSTEM_NAME = "linux";
inline constexpr std::string_view OS_DISPLAY_NAME = "Linux";
inline constexpr std::string_view DEVICE_NAME_FALLBACK = "Linux PC";
inline constexpr std::string_view IMAGE_BASE = "timg://localhost/";
inline constexpr std::string_view UPDATE_TARGET = "linux";
inline constexpr std::string_view UPDATE_ARCH = PROCESSOR_NAME;
// The kind of launcher package: the executable itself.
inline constexpr std::string_view UPDATE_INSTALLER_KIND = "bin";

inline constexpr std::string_view APP_IDENTIFIER = "com.tolvane.launcher";
inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view DEEP_LINK_SCHEME = "tolvane";

// The store's built-in API base.
inline constexpr std::string_view BUILT_IN_API_BASE = "https://api.tolvane.games/api/v1";

}  // namespace tolvane::platform_profile

namespace tolvane {

// The platform and arch a build must name to be chosen for this machine.
struct BuildTarget {
    std::string_view platform;
    std::string_view arch;
};

inline constexpr BuildTarget THIS_PLATFORM{platform_profile::BUILD_PLATFORM, platform_profile::BUILD_ARCH};

}  // namespace tolvane

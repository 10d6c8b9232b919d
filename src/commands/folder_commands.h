#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The cached store answer under the key, or null.
nlohmann::json cache_get(const AppState& state, std::string_view key);

// Bytes of every regular file under the folder, at any depth; links are neither followed
// nor counted, and a folder that cannot be listed adds what was counted before the failure.
std::uint64_t cache_dir_size(const std::filesystem::path& folder);

// Removes the response cache ("json") and the image cache ("img"); errors are ignored.
void clear_cache_dirs(const std::filesystem::path& cache_folder);

// cache_dir_size of the cache folder, on the blocking pool.
std::uint64_t cache_info(const AppHandle& app);

// clear_cache_dirs of the cache folder, on the blocking pool.
void cache_clear(const AppHandle& app);

// The folder itself when it is one, else its nearest parent that is; empty when none is.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& folder);

// The folder the user picked, or nothing when the picker was closed. The picker opens on the
// install root, or on its nearest existing parent before the first install has made it.
std::optional<std::string> pick_folder(const AppHandle& app);

// Shows an installed game's folder in the file manager.
Result<void> open_game_folder(const AppHandle& app, std::string_view slug);

// Applies a settings patch ({install_dir, auto_update_games, api_base}), saves the settings
// and answers {"settings", "api_base", "install_root"}.
Result<nlohmann::json> settings_set(const AppHandle& app, const nlohmann::json& patch);

}  // namespace tolvane

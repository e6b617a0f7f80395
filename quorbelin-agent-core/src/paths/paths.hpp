// Where the agent keeps its files and how it compares paths: the agent data folder and the
// Runtime root beneath it, environment overrides that must be absolute, the user's Downloads
// folder, the simplification of verbatim ("\\?\") path prefixes, and path comparison that is
// exact, case-blind, or resolved against the existing part of the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb {

// The product's reverse-domain identifier; the per-user data folder is named after it.
inline constexpr std::string_view kBundleIdentifier = "app.quorbelin.agent";

inline constexpr std::string_view kAgentDataDirVar = "KA_VO_AGENT_DATA_DIR";
inline constexpr std::string_view kDefaultFilesDirVar = "KA_VO_RUNTIME_DEFAULT_FILES_DIR";
inline constexpr std::string_view kAssetsDirVar = "KA_VO_RUNTIME_ASSETS_DIR";

// The verbatim-prefix simplification (`\\?\C:\x` -> `C:\x`, `\\?\UNC\srv\share` ->
// `\\srv\share`) where the simplified form is safe; any other path is returned unchanged.
std::filesystem::path normalize_path(std::filesystem::path p);
std::filesystem::path simplify_verbatim_path(const std::filesystem::path& p);

// True when a simplified candidate would be longer than 259 characters, hold a part longer
// than 255 characters, or a part ending in a space or a dot.
bool simplified_path_unsafe(std::string_view candidate);

// Equal byte for byte or component by component (repeated and trailing separators and inner
// "." ignored, ".." compared literally). No file-system access.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Equal after rebuilding from components and full Unicode lower-casing. No file-system access.
bool same_folder_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);

// The path with its deepest existing ancestor replaced by its canonical form.
std::filesystem::path resolve_existing_dir(const std::filesystem::path& p);

// The user's home folder: $HOME when set and not empty, else the user database; none when
// neither gives one.
std::optional<std::filesystem::path> home_dir();

// None when the variable is unset; its normalised value when that is absolute; otherwise the
// error "<name> must be an absolute path", which has also been written to standard error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> absolute_path_from_env(std::string_view name);

// The agent data folder: KA_VO_AGENT_DATA_DIR when set (it must be absolute: otherwise the
// error "KA_VO_AGENT_DATA_DIR must be an absolute path", which the caller reports), else
// <home>/Library/Application Support/<bundle identifier> ("." in place of a missing home).
[[nodiscard]] Result<std::filesystem::path> agent_data_dir();

// <data dir>/runtime
std::filesystem::path runtime_root(const std::filesystem::path& data_dir);

// <home>/Downloads, or "." without a home folder.
std::filesystem::path default_download_dir();

// The folder under which new instances get their files folder: KA_VO_RUNTIME_DEFAULT_FILES_DIR
// or default_download_dir(); the error of absolute_path_from_env for a relative override.
[[nodiscard]] Result<std::filesystem::path> default_files_base();

}  // namespace qb

// Which Runtime version is installed: the installation manifest ("installation.json") and the
// patch record ("patch/version.json") under the Runtime root, the version texts shown and
// passed to the Runtime, and the patch bundle a launch names. Nothing here writes a file, and
// nothing is cached: every call reads the files afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_record.hpp"

namespace qb {

// The agent's own version, also the Runtime base version a patch must name.
inline constexpr std::string_view kAgentVersion = "1.0.0";

// "installation.json" (read only).
struct InstalledManifest {
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
};
const json::Record<InstalledManifest>& json_record(const InstalledManifest*);

// "patch/version.json", written by the update subsystem; keys in camelCase.
struct PatchVersionRecord {
  std::uint32_t version = 0;
  std::string baseVersion;
  std::string appliedAt;
  std::string displayVersion;
  std::string bundle;
};
const json::Record<PatchVersionRecord>& json_record(const PatchVersionRecord*);

// What a valid patch record says.
struct PatchState {
  std::string display_version;
  std::filesystem::path bundle_path;
  std::uint32_t patch_version = 0;
};

// Absent (no regular file), invalid, or a patch state.
struct PatchRecordRead {
  enum class Outcome { absent, invalid, valid };
  Outcome outcome = Outcome::absent;
  PatchState state;  // meaningful when valid
};

struct RuntimeVersionRecord {
  std::string base_version;
  std::uint32_t patch_version = 0;
  std::string display_version;
  bool operator==(const RuntimeVersionRecord&) const = default;
};
const json::Record<RuntimeVersionRecord>& json_record(const RuntimeVersionRecord*);

std::filesystem::path patch_version_path(const std::filesystem::path& runtime_root);

// "f-" + one or more ASCII digits + ".bundle".
bool is_versioned_bundle_name(std::string_view name);

PatchRecordRead read_patch_version_record(const std::filesystem::path& runtime_root);

// The stored display text when it is not blank, else "1.0.0" with "-p<N>" for a patch N > 0.
RuntimeVersionRecord runtime_version_record(std::uint32_t patch_version, std::string_view display);

// The installed version: the patch record's when it is valid and its bundle file exists,
// else 1.0.0 with patch 0. Never fails.
RuntimeVersionRecord installed_runtime_version(const std::filesystem::path& runtime_root);

// The bundle file of a valid patch record when it is a regular file; else none.
std::optional<std::filesystem::path> active_patch_bundle_name(const std::filesystem::path& runtime_root);

// The version text for listings: the development message string in development mode, the
// installed version for a packaged launcher, else latest_version or version of the manifest.
std::optional<std::string> read_installed_manifest(const std::filesystem::path& runtime_root);
std::optional<std::string> read_installed_manifest(const std::filesystem::path& runtime_root,
                                                   const std::optional<std::filesystem::path>& executable);

}  // namespace qb

/*
 * Reads the Runtime's version from files under the Runtime root, writing and caching nothing.
 * read_patch_version_record sorts patch/version.json into absent, invalid or valid.
 * installed_runtime_version and active_patch_bundle_name accept a valid record only when its
 * bundle is a regular file, and runtime_version_record turns a patch number and display text into
 * the record passed on. read_installed_manifest picks the listing text from development mode, a
 * packaged launcher or installation.json, in that order.
 */
#include "instances/runtime_version.hpp"


#include "common/message.hpp"
#include "common/text.hpp"
#include "instances/launch_command.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace fs = std::filesystem;

// Built once on the first call and shared afterwards; the unnamed pointer argument only selects
// this overload.
const json::Record<InstalledManifest>& json_record(const InstalledManifest*) {
  static const json::Record<InstalledManifest> r{"InstalledManifest", {
      json::field("version", &InstalledManifest::version),
      json::field("latest_version", &InstalledManifest::latest_version),
  }};
  return r;
}

const json::Record<PatchVersionRecord>& json_record(const PatchVersionRecord*) {
  using P = PatchVersionRecord;
  static const json::Record<P> r{"PatchVersionRecord", {
      json::required("version", &P::version),
      json::required("baseVersion", &P::baseVersion),
      json::required("appliedAt", &P::appliedAt),
      json::field("displayVersion", &P::displayVersion),
      json::field("bundle", &P::bundle),
  }};
  return r;
}

const json::Record<RuntimeVersionRecord>& json_record(const RuntimeVersionRecord*) {
  using V = RuntimeVersionRecord;
  static const json::Record<V> r{"RuntimeVersionRecord", {
      json::required("base_version", &V::base_version),
      json::required("patch_version", &V::patch_version),
      json::required("display_version", &V::display_version),
  }};
  return r;
}

namespace {
// These records are only consulted: a file that cannot be read safely (a link, a folder, a
// pipe, a device, an oversized file) counts as no record.
std::optional<std::string> read_text(const fs::path& p, std::size_t max_bytes) {
  auto bytes = read_stored_file(p, max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}
}  // namespace

fs::path patch_version_path(const fs::path& r) { return r / "patch" / "version.json"; }

bool is_versioned_bundle_name(std::string_view name) {
  // At least one digit is needed: "f-" plus ".bundle" is nine characters, so ten is the minimum.
  // For "f-12.bundle" (11 characters) the loop checks substr(2, 2), which is "12". A name of this
  // form holds no separator, so the bundle path built from it stays inside the patch folder.
  if (name.size() < 10 || !name.starts_with("f-") || !name.ends_with(".bundle")) return false;
  for (char c : name.substr(2, name.size() - 9))
    if (c < '0' || c > '9') return false;
  return true;
}

PatchRecordRead read_patch_version_record(const fs::path& r) {
  const fs::path p = patch_version_path(r);
  // Absent differs from invalid. A file that exists but cannot be read or parsed, names another
  // base version, or has patch 0 is invalid.
  if (!qb::is_regular_file(p)) return {};
  PatchRecordRead invalid{PatchRecordRead::Outcome::invalid, {}};
  auto text = read_text(p, kPatchRecordMaxBytes);
  if (!text) return invalid;
  auto record = json::read<PatchVersionRecord>(*text);
  if (!record || record->baseVersion != kAgentVersion || record->version == 0) return invalid;
  PatchState state;
  if (!record->bundle.empty()) {
    if (!is_versioned_bundle_name(record->bundle)) return invalid;
    state.bundle_path = r / "patch" / record->bundle;
  } else {
    // An empty bundle field falls back to the default bundle path for this root.
    state.bundle_path = patch_bundle_path(r);
  }
  state.display_version = std::move(record->displayVersion);
  state.patch_version = record->version;
  return {PatchRecordRead::Outcome::valid, std::move(state)};
}

RuntimeVersionRecord runtime_version_record(std::uint32_t n, std::string_view display) {
  RuntimeVersionRecord v;
  v.base_version = std::string(kAgentVersion);
  v.patch_version = n;
  // Display text made only of white space gets the computed form: for patch 3, the trimmed agent
  // version with "-p3" appended; for patch 0, the version alone.
  if (!trim_white_space(display).empty()) {
    v.display_version = std::string(display);
  } else {
    v.display_version = std::string(trim_version_prefix(trim_white_space(kAgentVersion)));
    if (n != 0) v.display_version += "-p" + std::to_string(n);
  }
  return v;
}

RuntimeVersionRecord installed_runtime_version(const fs::path& r) {
  PatchRecordRead read = read_patch_version_record(r);
  // A valid record whose bundle file is missing counts as no patch, so a patch number is reported
  // only when its bundle was a regular file at this check.
  if (read.outcome == PatchRecordRead::Outcome::valid && qb::is_regular_file(read.state.bundle_path))
    return runtime_version_record(read.state.patch_version, read.state.display_version);
  return runtime_version_record(0, "");
}

std::optional<fs::path> active_patch_bundle_name(const fs::path& r) {
  PatchRecordRead read = read_patch_version_record(r);
  if (read.outcome == PatchRecordRead::Outcome::valid && qb::is_regular_file(read.state.bundle_path))
    return read.state.bundle_path;
  return std::nullopt;
}

std::optional<std::string> read_installed_manifest(const fs::path& r,
                                                   const std::optional<fs::path>& executable) {
  // Development mode comes first, then a packaged launcher, which reports the patch-aware display
  // text instead of the manifest.
  if (dev_project_dir()) return message_error("agent.version.development");
  if (packaged_core_app_for(executable)) return installed_runtime_version(r).display_version;
  auto text = read_text(r / "installation.json", kManifestFileMaxBytes);
  if (!text) return std::nullopt;
  auto manifest = json::read<InstalledManifest>(*text);
  if (!manifest) return std::nullopt;
  // latest_version is preferred when present. A manifest with neither key yields none, as an
  // unreadable or unparsable file does.
  if (manifest->latest_version) return manifest->latest_version;
  return manifest->version;
}

std::optional<std::string> read_installed_manifest(const fs::path& r) {
  return read_installed_manifest(r, current_executable());
}

}  // namespace qb

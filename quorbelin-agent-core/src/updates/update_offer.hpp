// The update offer: what the agent makes of a version summary. A notice, a full update of the
// agent, a patch of the Runtime, or nothing; made fresh on every check and read by the status,
// patch, full-update and download-link commands. Also the rules it rests on: how versions
// compare, how HTML release notes become plain text, and how a file reference of the summary
// becomes a download path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "updates/version_summary.hpp"

namespace qb {

// The platform whose entries the agent looks up: operating system "darwin", processor "x64".
inline constexpr std::string_view kPlatformOs = "darwin";
inline constexpr std::string_view kPlatformArch = "x64";
std::string platform_key();  // "darwin-x64"

// A patch file of a patch offer: where to fetch it, and its expected hash (trimmed, unchecked;
// compared with the package once it has been fetched).
struct PatchFile {
  std::string download_path;
  std::string hash;
  bool operator==(const PatchFile&) const = default;
};

// A full-update package: its download path, a valid hash text (trimmed), a signature that is
// not blank (trimmed) and the declared size (0: unknown).
struct FullPackage {
  std::string download_path;
  std::string hash;
  std::string signature;
  std::uint64_t size = 0;
  bool operator==(const FullPackage&) const = default;
};

struct UpdateOffer {
  struct Current {
    std::string notice;  // always empty in this program
  };
  struct Patch {
    std::string version;
    std::string release_notes;
    std::vector<PatchFile> files;  // never empty
  };
  struct Full {
    std::string version;
    std::string release_notes;
    std::vector<FullPackage> packages;
    std::vector<std::string> links;  // download paths for the browser
    bool force_update = false;
  };
  struct Notice {
    std::string release_notes;
  };
  std::variant<Current, Patch, Full, Notice> value;

  const Patch* patch() const { return std::get_if<Patch>(&value); }
  const Full* full() const { return std::get_if<Full>(&value); }
};

// The offer for a summary, given the installed Runtime's display version ("1.0.0" without a
// patch). Never fails: whatever does not qualify is passed over, the worst outcome is Current.
// A newer patch that has no usable entry for this platform is Current as well: the agent can
// neither fetch nor link it, so it does not announce an update it cannot deliver.
UpdateOffer make_update_offer(const VersionSummaryFile& summary, std::string_view installed_version);

// Version texts: white space around and leading "v"/"V" removed, then numbers separated by
// "." (each digits with at most one "+" in front, fitting 64 bits). Nothing when not a version.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text);
// True only when both are versions and a is newer (missing positions count as 0).
bool is_newer_version(std::string_view a, std::string_view b);

// Plain text of at most 4,000 characters from a text that may hold HTML markup.
std::string release_notes_to_text(std::string_view html);
// Every occurrence of pattern (left to right, no overlap) replaced by c.
std::string replace_with_char(std::string_view text, std::string_view pattern, char c);

// True when text begins with "http://" or "https://" (exact, lower case).
bool is_http_url(std::string_view text);
// The download path of a file reference: an absolute http(s) URL (trimmed) or "/download/"
// followed by the reference without its leading "/"; nothing for an empty reference or one
// that holds ".." or a backslash.
std::optional<std::string> download_path_for_file_ref(std::string_view ref);
// The name on which a reference's extension is tested: the path of an absolute URL (empty when
// it does not parse), else the trimmed reference.
std::string file_ref_name(std::string_view ref);
// "dmg" for darwin, "exe" for win32, "tar.gz" for linux; nothing otherwise.
std::optional<std::string> package_extension_for_platform(std::string_view platform_key);

}  // namespace qb

// The version summary: the one JSON document the update server publishes for the agent. It says
// whether to show only a notice, which full update of the agent and which Runtime patch exist,
// and where their package files lie with their hashes, sizes and signatures.
//
// The reader is strict: a member given twice, a wrong type (null included, except for the two
// sections) or text after the object makes the whole document unreadable. Unknown members are
// skipped and absent members take their defaults. Texts stay exactly as written; surrounding
// white space is removed where each value is used (see update_offer.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace qb {

// One package of one platform.
struct SummaryFileEntry {
  std::vector<std::string> key;  // file references, in order of preference
  std::string hash;              // SHA-256 in the hash text form (see strip_sha256_prefix)
  std::uint64_t size = 0;        // bytes; full packages only
  std::string sig;               // full packages only: Ed25519 signature, 128 hex digits
};
const json::Record<SummaryFileEntry>& json_record(const SummaryFileEntry*);

// The `files` object: platform key -> entry. A key given twice keeps the later entry.
struct SummaryFiles {
  std::vector<std::pair<std::string, SummaryFileEntry>> entries;  // unique keys, first-seen order
  const SummaryFileEntry* find(std::string_view platform_key) const;  // exact comparison
};

struct FullSection {
  std::string version;
  std::string min_version;
  std::string release_notes;
  SummaryFiles files;
};
const json::Record<FullSection>& json_record(const FullSection*);

struct PatchSection {
  std::string version;
  std::string base;
  std::string release_notes;
  SummaryFiles files;
};
const json::Record<PatchSection>& json_record(const PatchSection*);

struct VersionSummaryFile {
  std::string check_type = "v";
  std::string release_notes;
  std::optional<FullSection> full;    // null reads as absent
  std::optional<PatchSection> patch;  // null reads as absent
};
const json::Record<VersionSummaryFile>& json_record(const VersionSummaryFile*);

// Reads a whole response body. The error text is the reader's own and is never shown.
Result<VersionSummaryFile> read_version_summary(std::string_view body);

// The normalised hash text: surrounding white space removed, then every leading "sha256:",
// then every leading "SHA256:"; the rest must be exactly 64 hexadecimal digits and is returned
// in lower case. Nothing when the text is not a hash text.
std::optional<std::string> strip_sha256_prefix(std::string_view text);

}  // namespace qb

namespace qb::json {
template <>
struct Codec<SummaryFiles> {
  static ReadStatus read(const Value& v, SummaryFiles& out);
  static void write(Writer& w, const SummaryFiles& files);
};
}  // namespace qb::json

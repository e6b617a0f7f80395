/*
 * Maps the version summary's structures to their JSON member names, reads a response body into
 * them, and normalises hash texts. The files object gets its own codec, which keeps platform keys
 * as ordered pairs rather than a map, so find scans them in first-seen order.
 */
#include "updates/version_summary.hpp"

#include <unordered_map>

#include "common/text.hpp"

namespace qb {

const json::Record<SummaryFileEntry>& json_record(const SummaryFileEntry*) {
  using E = SummaryFileEntry;
  static const json::Record<E> r{"SummaryFileEntry", {
      json::field("key", &E::key),
      json::field("hash", &E::hash),
      json::field("size", &E::size),
      json::field("sig", &E::sig),
  }};
  return r;
}

const json::Record<FullSection>& json_record(const FullSection*) {
  using S = FullSection;
  static const json::Record<S> r{"FullSection", {
      json::field("version", &S::version),
      json::field("min_version", &S::min_version),
      json::field("release_notes", &S::release_notes),
      json::field("files", &S::files),
  }};
  return r;
}

const json::Record<PatchSection>& json_record(const PatchSection*) {
  using S = PatchSection;
  static const json::Record<S> r{"PatchSection", {
      json::field("version", &S::version),
      json::field("base", &S::base),
      json::field("release_notes", &S::release_notes),
      json::field("files", &S::files),
  }};
  return r;
}

const json::Record<VersionSummaryFile>& json_record(const VersionSummaryFile*) {
  using V = VersionSummaryFile;
  static const json::Record<V> r{"VersionSummaryFile", {
      json::field("check_type", &V::check_type),
      json::field("release_notes", &V::release_notes),
      json::field("full", &V::full),
      json::field("patch", &V::patch),
  }};
  return r;
}

// Linear scan; the codec keeps keys unique, so at most one entry matches.
const SummaryFileEntry* SummaryFiles::find(std::string_view platform_key) const {
  for (const auto& [name, entry] : entries) {
    if (name == platform_key) return &entry;
  }
  return nullptr;
}

Result<VersionSummaryFile> read_version_summary(std::string_view body) {
  return json::read<VersionSummaryFile>(body);
}

std::optional<std::string> strip_sha256_prefix(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  constexpr std::string_view lower = "sha256:";
  constexpr std::string_view upper = "SHA256:";
  while (rest.substr(0, lower.size()) == lower) rest.remove_prefix(lower.size());
  while (rest.substr(0, upper.size()) == upper) rest.remove_prefix(upper.size());
  // 64 hex digits are the 256 bits of a SHA-256 value; the length is checked before any character.
  if (rest.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : rest) {
    if (c >= '0' && c <= '9') out.push_back(c);
    else if (c >= 'a' && c <= 'f') out.push_back(c);
    else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  return out;
}

}  // namespace qb

namespace qb::json {

ReadStatus Codec<SummaryFiles>::read(const Value& v, SummaryFiles& out) {
  // Anything but an object, null included, makes the whole document unreadable.
  if (v.kind != Value::Kind::object) return fail(invalid_type(v, "a map"));
  SummaryFiles files;
  files.entries.reserve(v.members.size());
  // Where each platform key already stands, so that a document of many keys reads in linear time.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(v.members.size());
  for (const auto& [name, member] : v.members) {
    SummaryFileEntry entry;
    auto st = Codec<SummaryFileEntry>::read(member, entry);
    // One unreadable entry fails the whole map; out is left untouched because only the local copy
    // was filled.
    if (!st) return st;
    // A platform key given twice keeps the later entry, as a map reader does. The index keys
    // view the names held by the Value, which outlives this loop.
    auto [at, fresh] = index.try_emplace(std::string_view(name), files.entries.size());
    if (fresh) {
      files.entries.emplace_back(name, std::move(entry));
    } else {
      files.entries[at->second].second = std::move(entry);
    }
  }
  // out is replaced only once every member has been read.
  out = std::move(files);
  return {};
}

void Codec<SummaryFiles>::write(Writer& w, const SummaryFiles& files) {
  w.begin_object();
  // Written in stored order; duplicates were merged on reading, so the object has unique keys.
  for (const auto& [name, entry] : files.entries) {
    w.key(name);
    Codec<SummaryFileEntry>::write(w, entry);
  }
  w.end_object();
}

}  // namespace qb::json

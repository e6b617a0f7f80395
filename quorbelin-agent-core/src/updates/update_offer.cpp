/*
 * Turns a parsed version summary into the offer shown to the user: a notice, a full update, a
 * patch, or nothing newer. make_update_offer picks the case, using is_newer_version on
 * dot-separated numbers to compare against kAgentVersion and the installed Runtime version.
 * full_offer and the patch branch then map this platform's file references to download paths
 * through download_path_for_file_ref. Release notes in HTML pass through release_notes_to_text,
 * which drops tags, decodes five entities, tidies lines and cuts the result to 4,000 code points.
 */
#include "updates/update_offer.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"
#include "instances/runtime_version.hpp"

namespace qb {

namespace {

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// A section's own notes win unless they are blank. Blank ones fall back to the summary-wide notes,
// which may be blank too.
std::string notes_for(std::string_view section_notes, std::string_view summary_notes) {
  return release_notes_to_text(is_blank(section_notes) ? summary_notes : section_notes);
}

bool ends_with_extension(std::string_view name, std::string_view extension) {
  // Needs a dot right before the extension. For "tar.gz", both "a.tar.gz" and ".tar.gz" match but
  // "atar.gz" does not. The size check keeps both substr calls inside the name.
  if (name.size() < extension.size() + 1) return false;
  return name.substr(name.size() - extension.size() - 1, 1) == "." &&
         name.substr(name.size() - extension.size()) == extension;
}

// The path of an absolute URL as libcurl's parser writes it, or nothing when it does not parse.
std::optional<std::string> parsed_url_path(std::string_view url) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return std::nullopt;
  std::string text(url);
  // With CURLU_URLENCODE the path comes back as libcurl encodes it, so it can differ from the text
  // in the reference.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return std::nullopt;
  std::string out(path);
  // The path is copied into out before curl_free releases libcurl's buffer.
  curl_free(path);
  return out;
}

UpdateOffer full_offer(const VersionSummaryFile& s, const FullSection& full, std::string version) {
  UpdateOffer::Full offer;
  offer.version = std::move(version);
  offer.release_notes = notes_for(full.release_notes, s.release_notes);
  std::string_view min_version = trim_white_space(full.min_version);
  // force_update is set only when min_version is present and newer than this agent's version. An
  // unreadable min_version gives false, because is_newer_version returns false.
  offer.force_update = !min_version.empty() && is_newer_version(min_version, kAgentVersion);
  const std::string key = platform_key();
  const SummaryFileEntry* entry = full.files.find(key);
  // When this platform has no entry, or its OS has no known package type, links and packages stay
  // empty but a Full offer is still returned.
  std::optional<std::string> extension = package_extension_for_platform(key);
  if (entry && extension) {
    std::optional<std::string> hash = strip_sha256_prefix(entry->hash);
    std::string_view sig = trim_white_space(entry->sig);
    for (const std::string& ref : entry->key) {
      // References whose file name lacks the platform's extension are skipped. For URLs the name
      // is the parsed path, which is empty when the URL does not parse.
      if (!ends_with_extension(file_ref_name(ref), *extension)) continue;
      std::optional<std::string> path = download_path_for_file_ref(ref);
      if (!path) continue;
      // Every accepted path becomes a link, even one that cannot become a package.
      offer.links.push_back(*path);
      // A package needs a hash that strip_sha256_prefix accepts and a non-blank signature. The
      // package keeps the trimmed original hash text, not the stripped one.
      if (hash && !sig.empty()) {
        offer.packages.push_back(FullPackage{*path, std::string(trim_white_space(entry->hash)),
                                             std::string(sig), entry->size});
      }
    }
  }
  return UpdateOffer{std::move(offer)};
}

}  // namespace

// Joins OS and architecture with a hyphen. package_extension_for_platform splits at the first
// hyphen, so the OS part must not contain one.
std::string platform_key() { return std::string(kPlatformOs) + "-" + std::string(kPlatformArch); }

UpdateOffer make_update_offer(const VersionSummaryFile& s, std::string_view installed_version) {
  // A notice check type, in either letter case, wins over any full or patch section.
  if (s.check_type == "n" || s.check_type == "N") {
    return UpdateOffer{UpdateOffer::Notice{release_notes_to_text(s.release_notes)}};
  }
  if (s.full) {
    std::string_view version = trim_white_space(s.full->version);
    // A full section is judged against the agent's own version. One that is not newer falls
    // through to the patch check.
    if (is_newer_version(version, kAgentVersion)) return full_offer(s, *s.full, std::string(version));
  }
  // The base is compared as text, not as numbers, so a base of "1.0" does not match an agent
  // version "1.0.0".
  if (s.patch && trim_white_space(s.patch->base) == kAgentVersion) {
    std::string_view version = trim_white_space(s.patch->version);
    // Only the part before the first hyphen of the installed version is compared: "2.3.1-beta"
    // becomes "2.3.1". With no hyphen, find gives npos and the whole text is kept.
    std::string_view installed = installed_version.substr(0, installed_version.find('-'));
    // An equal or unreadable patch version counts as current.
    if (!is_newer_version(version, installed)) return UpdateOffer{UpdateOffer::Current{}};
    std::vector<PatchFile> files;
    if (const SummaryFileEntry* entry = s.patch->files.find(platform_key())) {
      for (const std::string& ref : entry->key) {
        if (std::optional<std::string> path = download_path_for_file_ref(ref)) {
          // Unlike full packages, patch files need no matching extension and no signature. Each
          // one keeps the trimmed hash text.
          files.push_back(PatchFile{*path, std::string(trim_white_space(entry->hash))});
        }
      }
    }
    // A newer Runtime with nothing to fetch for this platform is not an update this agent can
    // deliver, by patch or otherwise: announcing it as a full update would offer the user an
    // update that neither downloads nor links anywhere.
    if (files.empty()) return UpdateOffer{UpdateOffer::Current{}};
    return UpdateOffer{UpdateOffer::Patch{std::string(version),
                                          notes_for(s.patch->release_notes, s.release_notes),
                                          std::move(files)}};
  }
  return UpdateOffer{UpdateOffer::Current{}};
}

// Accepts dot-separated decimal pieces after trim_version_prefix, and each piece may start with
// one "+". For example, "1.+2.3" gives {1,2,3}, while "1..2", "1.", "1.2a" and any piece above
// UINT64_MAX give nothing.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text) {
  std::string_view rest = trim_version_prefix(trim_white_space(text));
  if (rest.empty()) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    std::string_view piece = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Overflow is checked before multiplying: n*10+d fits only while n ≤ (UINT64_MAX−d)/10,
      // using integer division.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Missing trailing pieces count as zero, so "1.2" and "1.2.0" are equal and neither is newer.
// "1.10" is newer than "1.9", because pieces compare as numbers. If either side is unreadable, the
// result is not newer.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto x = parse_version_numbers(a);
  auto y = parse_version_numbers(b);
  if (!x || !y) return false;
  std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = i < x->size() ? (*x)[i] : 0;
    std::uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

// Scans left to right without overlapping matches: replacing "aa" in "aaa" with 'x' gives "xa". An
// empty pattern returns the text unchanged.
std::string replace_with_char(std::string_view text, std::string_view pattern, char c) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, pattern.size(), pattern) == 0) {
      out.push_back(c);
      i += pattern.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_lowered(std::string_view text, std::size_t at, std::string_view prefix) {
  // The only caller passes an at below text.size(), so the subtraction does not wrap. The prefix
  // must already be lower case.
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (ascii_lower(text[at + k]) != prefix[k]) return false;
  }
  return true;
}

// Splits at line feeds; in each line trims white space and folds inner runs into one space.
std::vector<std::string> clean_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Using <= means a text ending in a line feed ends on an empty final line, which is then dropped
  // like any other empty line.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string out;
    bool in_space = false;
    std::size_t i = 0;
    while (i < line.size()) {
      char32_t cp = 0;
      // A byte that does not decode (n == 0) is kept as one byte and never counts as white space.
      std::size_t n = decode_utf8(line, i, cp);
      if (n > 0 && is_unicode_white_space(cp)) {
        in_space = true;
        i += n;
        continue;
      }
      // A space is written only between kept characters. Leading and trailing runs therefore
      // vanish, and "a \t b" becomes "a b".
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      std::size_t len = n > 0 ? n : 1;
      out.append(line.substr(i, len));
      i += len;
    }
    if (!out.empty()) lines.push_back(std::move(out));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The search resumes after each match, so replaced text is never searched again. Every caller
// passes a non-empty from.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string release_notes_to_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  std::size_t i = 0;
  // The first ">" at or after the current "<", found once and reused by every "<" before it: a
  // text of many "<" without a ">" is then read in one pass instead of once per "<".
  std::size_t close = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      stripped.push_back(html[i++]);
      continue;
    }
    // Matching is a case-insensitive prefix test only, so "</h" also matches "</head" and
    // "</html". Each match gives a line feed before the tag is dropped.
    for (std::string_view tag : {"<br", "</p", "</div", "</li", "</h"}) {
      if (starts_with_lowered(html, i, tag)) {
        stripped.push_back('\n');
        break;
      }
    }
    // close is reused while it still lies after i, and the next ">" is searched for only once i
    // has passed it. Once no ">" remains, close stays npos and every later "<" is copied without
    // searching.
    if (close != std::string_view::npos && close <= i) close = html.find('>', i + 1);
    // A "<" with no later ">" is kept as text, and scanning goes on from the next byte.
    if (close == std::string_view::npos) {
      stripped.push_back('<');
      ++i;
    } else {
      i = close + 1;
    }
  }
  // Entities are decoded after tags are removed, so "&lt;b&gt;" survives as the text "<b>".
  // Because "&amp;" is decoded before "&lt;", "&amp;lt;" ends up as "<".
  std::string text = replace_all(stripped, "&nbsp;", " ");
  text = replace_all(text, "&amp;", "&");
  text = replace_all(text, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&quot;", "\"");
  std::string joined;
  for (const std::string& line : clean_lines(text)) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
  }
  // Keep the first 4,000 characters (code points; a stray byte counts as one).
  std::size_t count = 0;
  std::size_t pos = 0;
  // For example, 4,001 one-byte characters end with pos at 4000, so the last one is cut. A
  // multi-byte sequence is never split, since pos moves by whole sequences.
  while (pos < joined.size() && count < 4000) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(joined, pos, cp);
    pos += n > 0 ? n : 1;
    ++count;
  }
  joined.resize(pos);
  return joined;
}

bool is_http_url(std::string_view text) {
  return text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://";
}

std::optional<std::string> download_path_for_file_ref(std::string_view ref) {
  std::string_view r = trim_white_space(ref);
  // Any ".." or backslash is refused, URLs included, because this check runs before the URL test.
  if (r.empty() || r.find("..") != std::string_view::npos || r.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  if (is_http_url(r)) return std::string(r);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  if (r.empty()) return std::nullopt;
  return "/download/" + std::string(r);
}

std::string file_ref_name(std::string_view ref) {
  std::string_view r = trim_white_space(ref);
  // A URL that does not parse gives an empty name, which matches no extension in full_offer.
  if (is_http_url(r)) return parsed_url_path(r).value_or(std::string());
  return std::string(r);
}

// Only the text before the first hyphen is used. A key with no hyphen or an unknown OS gives
// nothing, and full_offer then offers no packages.
std::optional<std::string> package_extension_for_platform(std::string_view key) {
  std::size_t hyphen = key.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view os = key.substr(0, hyphen);
  if (os == "win32") return std::string("exe");
  if (os == "linux") return std::string("tar.gz");
  if (os == "darwin") return std::string("dmg");
  return std::nullopt;
}

}  // namespace qb

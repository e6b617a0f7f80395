/*
 * Builds the agent's folder locations from environment variables, $HOME or the user database, and
 * compares paths; only resolve_existing_dir consults the file system. verbatim_candidate
 * recognises verbatim prefixes, and its result is accepted only when simplified_path_unsafe finds
 * nothing wrong, a route that normalize_path and simplify_verbatim_path share. Comparison splits a
 * path into components and may rebuild it. The case-blind comparison then lower-cases the rebuilt
 * text through a C.UTF-8 locale that is created once and kept for the process.
 */
#include "paths/paths.hpp"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Turns the rest of a verbatim path into backslash form, so the backslash split in
// simplified_path_unsafe sees every part.
std::string replace_slashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The characters of a text, read leniently (the callers pass text that utf8_lossy made).
std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  // next_code_point advances i by itself.
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// Accepts "\\?\" or "\\.\" with either separator, then a drive, or UNC with "?" only. For example,
// "\\?\C:\x" becomes "C:\x" and "\\?\UNC\srv\share" becomes "\\srv\share". At least 7 characters
// are needed, so "\\?\C:\" becomes "C:\".
std::optional<std::string> verbatim_candidate(const std::string& t) {
  if (t.size() <= 6) return std::nullopt;
  if (!is_sep(t[0]) || !is_sep(t[1]) || !is_sep(t[3]) || (t[2] != '?' && t[2] != '.'))
    return std::nullopt;
  std::string_view r = std::string_view(t).substr(4);
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (t[2] == '?' && r.size() > 3 && upper(r[0]) == 'U' && upper(r[1]) == 'N' &&
      upper(r[2]) == 'C' && is_sep(r[3])) {
    std::string rest(r.substr(4));
    if (rest.empty()) return std::nullopt;
    return "\\\\" + replace_slashes(rest);
  }
  if (r.size() >= 3 && is_ascii_letter(r[0]) && r[1] == ':' && is_sep(r[2])) {
    // substr(7) skips the 4 prefix characters and the drive's three.
    return std::string(1, r[0]) + ":\\" + replace_slashes(t.substr(7));
  }
  return std::nullopt;
}

// Components as the comparison sees them: "/" for a root, names, ".." kept, "." kept only
// in front of a relative path.
std::vector<std::string> components(const std::string& s) {
  // "//a/./b/" gives {"/","a","b"}, "./a" gives {".","a"}, and "a/./b" gives {"a","b"}.
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty()) {
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::string rebuild(const std::vector<std::string>& parts) {
  // Joins the parts with single slashes, so {"/","a","b"} becomes "/a/b".
  std::string out;
  for (const auto& p : parts) {
    if (p == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += p;
  }
  return out;
}

locale_t utf8_locale() {
  // The static is initialised once. If the locale is missing it stays null; cased then knows only
  // ASCII, and non-ASCII code points pass through unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Full Unicode lower-casing: the simple mapping of the C library's UTF-8 locale plus the two
// contextual and multi-character rules that matter for names (capital dotted I and final sigma).
std::string lower_case(std::string_view text) {
  std::u32string cps = to_code_points(text);
  locale_t loc = utf8_locale();
  auto cased = [&](char32_t c) {
    return loc ? (iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc))
               : ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  };
  std::string out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + COMBINING DOT ABOVE
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
      continue;
    }
    if (c == 0x3A3) {  // GREEK CAPITAL SIGMA: final form at the end of a word
      // Only the direct neighbours count. The last Σ of "ΟΔΟΣ" becomes ς, while the Σ of "ΣΑ"
      // becomes σ.
      bool before = i > 0 && cased(cps[i - 1]);
      bool after = i + 1 < cps.size() && cased(cps[i + 1]);
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    // ASCII is lowered directly, whether or not the locale exists.
    if (c < 0x80) {
      append_utf8(out, c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

bool simplified_path_unsafe(std::string_view candidate) {
  // Both limits count code points, not bytes.
  if (to_code_points(candidate).size() > 259) return true;
  std::size_t i = 0;
  // The `<=` also visits the empty part after a trailing backslash. Empty parts, such as the
  // leading ones of "\\srv", pass, while "C:\dir." is unsafe and stays verbatim.
  while (i <= candidate.size()) {
    std::size_t j = candidate.find('\\', i);
    if (j == std::string_view::npos) j = candidate.size();
    std::string_view part = candidate.substr(i, j - i);
    if (to_code_points(part).size() > 255) return true;
    if (!part.empty() && (part.back() == ' ' || part.back() == '.')) return true;
    i = j + 1;
  }
  return false;
}

fs::path simplify_verbatim_path(const fs::path& p) {
  const std::string t = utf8_lossy(p.native());
  auto candidate = verbatim_candidate(t);
  if (!candidate || simplified_path_unsafe(*candidate)) return p;
  return fs::path(*candidate);
}

fs::path normalize_path(fs::path p) {
  const std::string t = utf8_lossy(p.native());
  auto candidate = verbatim_candidate(t);
  if (!candidate || simplified_path_unsafe(*candidate)) return p;
  return fs::path(*candidate);
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Identical text is equal without splitting.
  if (a.native() == b.native()) return true;
  return components(a.native()) == components(b.native());
}

bool same_folder_ignoring_case(const fs::path& a, const fs::path& b) {
  auto text = [](const fs::path& p) {
    return lower_case(utf8_lossy(rebuild(components(p.native()))));
  };
  return text(a) == text(b);
}

// With only /a existing, "/a/b/c" loses c, then b, and the result is canonical("/a")/b/c.
fs::path resolve_existing_dir(const fs::path& p) {
  fs::path current = p;
  std::vector<fs::path> removed;
  for (;;) {
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) canonical /= *it;
      return canonical;
    }
    // Ignore a trailing separator, as walking up from "/a/b/" goes to "/a".
    fs::path trimmed = current.has_filename() ? current : current.parent_path();
    // The walk stops at a root or a path without a parent and returns the input as given.
    if (!trimmed.has_filename() || !trimmed.has_parent_path() ||
        trimmed.parent_path() == trimmed)
      return p;
    fs::path name = trimmed.filename();
    // It gives up rather than carry "." or ".." onto a canonical prefix.
    if (name == "." || name == "..") return p;
    removed.push_back(name);
    current = trimmed.parent_path();
  }
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // On a lookup failure or a missing entry, the result is none.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

Result<std::optional<fs::path>> absolute_path_from_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable is a success holding no path, which is distinct from the error.
  if (!value) return std::optional<fs::path>{};
  fs::path p = normalize_path(fs::path(value));
  // Absoluteness is judged after normalising, so a simplified form like "C:\x" is refused.
  if (p.empty() || p.native()[0] != '/') {
    std::string message = std::string(name) + " must be an absolute path";
    log_raw_line(message);
    return fail(std::move(message));
  }
  return std::optional<fs::path>(std::move(p));
}

Result<fs::path> agent_data_dir() {
  // Unlike absolute_path_from_env, this does not log; the caller reports.
  if (const char* value = std::getenv(std::string(kAgentDataDirVar).c_str())) {
    fs::path p = normalize_path(fs::path(value));
    if (p.empty() || p.native()[0] != '/')
      return fail(std::string(kAgentDataDirVar) + " must be an absolute path");
    return p;
  }
  // A missing home gives a relative path beneath ".".
  fs::path home = home_dir().value_or(fs::path("."));
  return normalize_path(home / "Library" / "Application Support" / std::string(kBundleIdentifier));
}

fs::path runtime_root(const fs::path& data_dir) { return data_dir / "runtime"; }

fs::path default_download_dir() {
  auto home = home_dir();
  if (!home) return fs::path(".");
  return *home / "Downloads";
}

Result<fs::path> default_files_base() {
  // QB_TRY returns the relative-override error at once.
  auto configured = QB_TRY(absolute_path_from_env(kDefaultFilesDirVar));
  if (configured) return std::move(*configured);
  return default_download_dir();
}

}  // namespace qb

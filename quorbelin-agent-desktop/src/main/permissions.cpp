#include "main/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qb::desktop {
namespace {

struct AppCommandRow {
  std::string_view name;
  bool main;
  bool runtime;
};

// Which window kind may call each application command. This table is the whole of the
// application's permission data; everything else is derived from it.
constexpr std::array<AppCommandRow, 29> kAppCommands{{
    {"apply_network_config", false, true},
    {"apply_runtime_update", true, false},
    {"change_instance_files_dir", true, false},
    {"check_runtime_update_status", true, false},
    {"create_runtime_instance", true, false},
    {"delete_runtime_instance", true, false},
    {"desktop_platform", true, false},
    {"detect_network_proxy", false, true},
    {"download_full_update_package", true, false},
    {"get_locale", true, true},
    {"install_full_update", true, false},
    {"install_runtime_patch_from_file", true, false},
    {"network_config", false, true},
    {"open_external_url", false, true},
    {"open_instance_files_dir", true, false},
    {"open_runtime_instance", true, false},
    {"open_update_download_link", true, false},
    {"pick_runtime_path", false, true},
    {"rename_runtime_instance", true, false},
    {"restart_runtime_instance", true, false},
    {"retry_runtime_initialization", true, false},
    {"reveal_file_in_folder", false, true},
    {"runtime_instances", true, false},
    {"runtime_version", true, false},
    {"set_locale", true, true},
    {"start_runtime_instance", true, false},
    {"stop_runtime_instance", true, false},
    {"sync_runtime_files_dir", false, true},
    {"test_network_config", false, true},
}};

struct ShellCommandRow {
  std::string_view key;
  bool main;
  bool runtime;
};

// Shell commands are granted like application commands; only the file dialogs are limited to
// Runtime windows.
constexpr std::array<ShellCommandRow, 14> kShellCommands{{
    {shell_command::kAppName, true, true},
    {shell_command::kAppVersion, true, true},
    {shell_command::kAppHasTray, true, true},
    {shell_command::kEventListen, true, true},
    {shell_command::kEventUnlisten, true, true},
    {shell_command::kWindowClose, true, true},
    {shell_command::kWindowMinimize, true, true},
    {shell_command::kWindowStartDragging, true, true},
    {shell_command::kWindowToggleMaximize, true, true},
    {shell_command::kWindowIsMaximized, true, true},
    {shell_command::kClipboardReadText, true, true},
    {shell_command::kClipboardWriteText, true, true},
    {shell_command::kDialogOpen, false, true},
    {shell_command::kDialogSave, false, true},
}};

// Any port on the loopback address over http; paths are not compared.
constexpr std::string_view kRemotePatternSource = "http://127.0.0.1:*/*";

std::string lower(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char keeps tolower defined for bytes above 127; the lowering is per byte,
  // ASCII only.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits an absolute URL into scheme and host; the port, user information, path, query and
// fragment are not needed by the one pattern the program uses.
bool split_url(std::string_view url, std::string& scheme, std::string& host) {
  auto colon = url.find(':');
  // An empty scheme, as in ":x", is refused.
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme = lower(url.substr(0, colon));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_part = authority;
  // A bracketed IPv6 host keeps its brackets, and whatever follows ']' is not checked.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host_part = authority.substr(0, close + 1);
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    std::string_view port = authority.substr(pc + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    host_part = authority.substr(0, pc);
  }
  host = lower(host_part);
  return !host.empty();
}

}  // namespace

Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view source) {
  // The one pattern form the program needs: "<scheme>://<host>:*/*".
  auto sep = source.find("://");
  if (sep == std::string_view::npos) return fail("invalid URL pattern: missing scheme");
  std::string_view rest = source.substr(sep + 3);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.substr(colon) != ":*/*")
    return fail("invalid URL pattern: only \"<scheme>://<host>:*/*\" is supported");
  RemoteUrlPattern p;
  p.source_ = std::string(source);
  p.scheme_ = lower(source.substr(0, sep));
  p.host_ = lower(rest.substr(0, colon));
  if (p.scheme_.empty() || p.host_.empty()) return fail("invalid URL pattern: empty scheme or host");
  return p;
}

bool RemoteUrlPattern::matches(std::string_view url) const {
  std::string scheme, host;
  if (!split_url(url, scheme, host)) return false;
  return scheme == scheme_ && host == host_;
}

Result<RemoteUrlPattern> parse_runtime_remote_url_pattern() {
  return RemoteUrlPattern::parse(kRemotePatternSource);
}

// '*' matches any run, including an empty one; on a mismatch the scan goes back to the last star
// and lets it take one more character. "runtime-*" matches "runtime-abc", and "main" fails on
// "main-x" when text is left over.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const std::vector<std::string_view>& app_command_names() {
  // Built once, in table order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (auto& row : kAppCommands) v.push_back(row.name);
    return v;
  }();
  return names;
}

bool main_window_may_call(std::string_view command) {
  for (auto& row : kAppCommands)
    if (row.name == command) return row.main;
  // A name missing from the table is never allowed.
  return false;
}

bool runtime_window_may_call(std::string_view command) {
  for (auto& row : kAppCommands)
    if (row.name == command) return row.runtime;
  return false;
}

// Each runtime row parses the pattern anew; a parse failure would stop the build through QB_TRY.
Result<CommandGrantTable> CommandGrantTable::build() {
  CommandGrantTable table;
  auto add = [&](std::string_view key, bool main, bool runtime) -> Status {
    auto& list = table.grants_[std::string(key)];
    // Grants of the main-window capability come first in every list.
    if (main) list.push_back(CommandGrant{true, std::nullopt, {"main"}});
    if (runtime) {
      auto pattern = QB_TRY(parse_runtime_remote_url_pattern());
      list.push_back(CommandGrant{false, std::move(pattern), {"runtime-*"}});
    }
    return {};
  };
  for (auto& row : kAppCommands) QB_TRY(add(row.name, row.main, row.runtime));
  for (auto& row : kShellCommands) QB_TRY(add(row.key, row.main, row.runtime));
  return table;
}

Status CommandGrantTable::check(std::string_view key, std::string_view window_label,
                                const CallOrigin& origin) const {
  if (auto* list = grants_for(key)) {
    for (auto& grant : *list) {
      bool origin_ok = origin.local ? grant.local
                                    : (!grant.local && grant.remote && grant.remote->matches(origin.url));
      if (!origin_ok) continue;
      for (auto& w : grant.windows)
        if (glob_matches(w, window_label)) return {};
    }
  }
  return fail("Command " + std::string(key) + " not allowed by ACL");
}

// A row allowed for both window kinds counts as two grants.
size_t CommandGrantTable::grant_count() const {
  size_t n = 0;
  for (auto& [k, v] : grants_) n += v.size();
  return n;
}

const std::vector<CommandGrant>* CommandGrantTable::grants_for(std::string_view key) const {
  auto it = grants_.find(key);
  // Null for a key with no row, which check treats like no matching grant.
  return it == grants_.end() ? nullptr : &it->second;
}

}  // namespace qb::desktop

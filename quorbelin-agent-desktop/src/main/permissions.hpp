// Command permissions: which window may call which command, from which kind of page. The data
// is fixed when the program is built; the window shell checks every call against it before the
// dispatcher (or one of the shell's own commands) sees the call.
//
// There are two kinds of window. The main window ("main") shows the program's own pages and may
// call the board, update and locale commands; Runtime windows ("runtime-<id>") show pages a
// Runtime serves on http://127.0.0.1:<any port>/ and may call the network, picker, link,
// files-folder and locale commands. The shell's window, clipboard and application-information
// commands are granted to both; the dialog commands only to Runtime windows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qb::desktop {

// The origin of the page a window shows when it makes a call.
struct CallOrigin {
  bool local = false;  // served by the program itself from its asset table
  std::string url;     // the page URL (meaningful for remote pages)
  static CallOrigin local_page() { return {true, {}}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

// The compiled form of the remote-page pattern "http://127.0.0.1:*/*": scheme http, host
// 127.0.0.1, any port, any path.
class RemoteUrlPattern {
 public:
  static Result<RemoteUrlPattern> parse(std::string_view source);
  bool matches(std::string_view url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_, scheme_, host_;
};
Result<RemoteUrlPattern> parse_runtime_remote_url_pattern();

// A window-label glob where "*" matches any run of characters, including none.
bool glob_matches(std::string_view pattern, std::string_view text);

struct CommandGrant {
  bool local = true;
  std::optional<RemoteUrlPattern> remote;  // set for remote grants
  std::vector<std::string> windows;        // exactly one glob here
};

// The application's own commands (the dispatcher's 29) and the shell's commands by key.
namespace shell_command {
inline constexpr std::string_view kWindowClose = "shell.window.close";
inline constexpr std::string_view kWindowMinimize = "shell.window.minimize";
inline constexpr std::string_view kWindowStartDragging = "shell.window.start_dragging";
inline constexpr std::string_view kWindowToggleMaximize = "shell.window.toggle_maximize";
inline constexpr std::string_view kWindowIsMaximized = "shell.window.is_maximized";
inline constexpr std::string_view kAppName = "shell.app.name";
inline constexpr std::string_view kAppVersion = "shell.app.version";
// Whether the tray icon exists (the main page words its note on closing the window by it).
inline constexpr std::string_view kAppHasTray = "shell.app.has_tray";
inline constexpr std::string_view kEventListen = "shell.event.listen";
inline constexpr std::string_view kEventUnlisten = "shell.event.unlisten";
inline constexpr std::string_view kClipboardReadText = "clipboard.read_text";
inline constexpr std::string_view kClipboardWriteText = "clipboard.write_text";
inline constexpr std::string_view kDialogOpen = "dialog.open";
inline constexpr std::string_view kDialogSave = "dialog.save";
}  // namespace shell_command

// The 29 application commands, in the order the permission table lists them.
const std::vector<std::string_view>& app_command_names();
bool main_window_may_call(std::string_view command);     // the main-window column
bool runtime_window_may_call(std::string_view command);  // the Runtime-window column

class CommandGrantTable {
 public:
  static Result<CommandGrantTable> build();

  // Allowed when a grant under the key matches the window label and the page origin;
  // otherwise the text "Command <key> not allowed by ACL".
  Status check(std::string_view key, std::string_view window_label, const CallOrigin& origin) const;

  size_t key_count() const { return grants_.size(); }
  size_t grant_count() const;
  const std::vector<CommandGrant>* grants_for(std::string_view key) const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

}  // namespace qb::desktop

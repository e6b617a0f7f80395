// The commands the desktop program answers without the core library: get_locale and
// set_locale (the saved choice also retitles the tray and is announced to every page) and
// desktop_platform. A locale sent by a page is trimmed of white space in the Unicode sense
// first, so the helpers that find such white space at either end of a text live here too.
#include "main/commands.hpp"

#include "common/log.hpp"
#include "common/message.hpp"
#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"

namespace qb::desktop {
namespace {

// Length of the white-space character (Unicode White_Space) that starts s, or 0.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    unsigned c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    unsigned cp = ((c & 0x0f) << 12) | ((c1 & 0x3f) << 6) | (c2 & 0x3f);
    if ((c & 0xf0) == 0xe0 && (c1 & 0xc0) == 0x80 && (c2 & 0xc0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000))
      return 3;
  }
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t space_before_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at(tail) == len) return len;
  }
  return 0;
}

CommandResult get_locale(CommandCall& call) {
  return JsonValue::parse(serialize_locale_preference(call.state.preferences.current()));
}

CommandResult set_locale(CommandCall& call) {
  std::string text = trim_unicode_space(call.args["locale"].get<std::string>());
  auto locale = parse_locale(text);
  if (!locale) return fail(message_error("agent.operation.failed"));
  auto saved = call.state.preferences.save(*locale);
  if (!saved) {
    log_raw_line("Unable to save locale preference: " + saved.error());
    return fail(message_error("agent.operation.failed"));
  }
  // The tray follows the new language; neither a tray failure nor a failed event undoes the
  // saved choice.
  call.app.set_tray_locale(*locale);
  std::string payload = serialize_locale_preference(*saved);
  (void)call.app.emit(kLocaleChangedEvent, payload);
  return JsonValue::parse(payload);
}

// The platform the main page lays itself out for. Only macOS draws its window buttons inside
// the page's title bar; elsewhere the system's own title bar holds them, so the page must not
// leave room for them.
CommandResult desktop_platform(CommandCall&) { return JsonValue(std::string(kDesktopPlatform)); }

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  while (size_t n = space_at(text)) text.remove_prefix(n);
  while (size_t n = space_before_end(text)) text.remove_suffix(n);
  return std::string(text);
}

void register_shell_commands(CommandTable& t) {
  t.add({"get_locale", {}, get_locale, {}});
  t.add({"set_locale", {{"locale", ArgType::Text}}, set_locale, {}});
  t.add({"desktop_platform", {}, desktop_platform, {}});
}

}  // namespace qb::desktop

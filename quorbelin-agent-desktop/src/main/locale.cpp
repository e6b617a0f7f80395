/*
 * Reads and stores the interface language. Reading goes through read_stored_file with a size cap
 * and a json::Record describing the one optional field; writing builds the text by hand and
 * replaces the file through write_file_atomic. PreferencesStore guards the remembered locale with
 * a shared_mutex: current shares the lock, and save holds it exclusively across creating the
 * folder, writing the file and updating memory.
 */
#include "main/locale.hpp"

#include <mutex>

#include "common/json_record.hpp"
#include "paths/atomic_write.hpp"
#include "paths/stored_file.hpp"

namespace qb::desktop {
namespace {

struct StoredPreferences {
  std::optional<std::string> locale;
};

// The field description json::read uses for StoredPreferences; the unnamed pointer parameter
// carries only the type.
const json::Record<StoredPreferences>& json_record(const StoredPreferences*) {
  static const json::Record<StoredPreferences> r{"StoredPreferences",
                                                 {json::field("locale", &StoredPreferences::locale)}};
  return r;
}

}  // namespace

// Every locale other than zh_CN is written as "vi".
std::string_view locale_text(Locale l) { return l == Locale::zh_CN ? "zh-CN" : "vi"; }

std::optional<Locale> parse_locale(std::string_view text) {
  if (text == "vi") return Locale::vi;
  // Comparison is exact, so "zh-cn" or "ZH-CN" yield nothing.
  if (text == "zh-CN" || text == "zh-TW") return Locale::zh_CN;
  return std::nullopt;
}

std::string serialize_locale_preference(const LocalePreference& p) {
  // For example {zh_CN, true} gives {"locale":"zh-CN","explicit":true}; the locale text comes only
  // from locale_text, so no escaping is needed.
  return std::string("{\"locale\":\"") + std::string(locale_text(p.locale)) +
         "\",\"explicit\":" + (p.explicit_choice ? "true" : "false") + "}";
}

std::optional<Locale> read_stored_locale(const std::filesystem::path& data_dir) {
  // A link, folder, pipe, device or oversized file at that name is as good as no file: the read
  // neither follows, blocks nor grows without bound, and the agent starts in the default locale.
  auto text = read_stored_file(data_dir / kPreferencesFileName, kPreferencesMaxBytes);
  if (!text) return std::nullopt;
  auto prefs = json::read<StoredPreferences>(*text);
  // A missing "locale" field counts like unreadable JSON; a present but unknown text is refused by
  // parse_locale.
  if (!prefs || !prefs->locale) return std::nullopt;
  return parse_locale(*prefs->locale);
}

std::string preferences_file_content(Locale locale) {
  return "{\n  \"locale\": \"" + std::string(locale_text(locale)) + "\"\n}";
}

LocalePreference PreferencesStore::current() const {
  std::shared_lock guard(lock_);
  // With nothing stored the default {vi, false} is reported, marking the locale as not chosen by
  // the user.
  if (!stored_) return {};
  return {*stored_, true};
}

Result<LocalePreference> PreferencesStore::save(Locale locale) {
  std::unique_lock guard(lock_);
  std::error_code ec;
  // The data folder may not exist yet on a first save; an existing folder is not an error.
  std::filesystem::create_directories(data_dir_, ec);
  if (ec) return fail("preferences file operation failed: " + SysError::from(ec).text());
  if (auto st = write_file_atomic(data_dir_ / kPreferencesFileName,
                                          preferences_file_content(locale));
      !st)
    return fail("preferences file operation failed: " +
                (data_dir_ / kPreferencesFileName).native() + ": " + st.error().text());
  // Memory changes only after the write succeeded, so a failed save leaves the previous preference
  // both on disk and in memory.
  stored_ = locale;
  return LocalePreference{locale, true};
}

}  // namespace qb::desktop

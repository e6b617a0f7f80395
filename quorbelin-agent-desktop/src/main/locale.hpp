// The locale preference: which of the two interface languages the user chose. The texts live
// in the page; the program only keeps the choice in "preferences.json", tells pages about a
// change ("locale-changed") and builds the tray menu in that language.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::desktop {

enum class Locale { vi, zh_CN };

std::string_view locale_text(Locale l);
// "vi" -> vi; "zh-CN" and "zh-TW" -> zh-CN; every other text (other cases too) -> nothing.
std::optional<Locale> parse_locale(std::string_view text);

struct LocalePreference {
  Locale locale = Locale::vi;
  bool explicit_choice = false;
};
// {"locale":"vi","explicit":false}
std::string serialize_locale_preference(const LocalePreference& p);

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kLocaleChangedEvent = "locale-changed";

// Reads the stored locale of "preferences.json" in the data folder. Every problem (a missing or
// unreadable file, bad JSON, a refused locale text) means no stored locale, silently.
std::optional<Locale> read_stored_locale(const std::filesystem::path& data_dir);

class PreferencesStore {
 public:
  PreferencesStore(std::filesystem::path data_dir, std::optional<Locale> stored)
      : data_dir_(std::move(data_dir)), stored_(stored) {}

  LocalePreference current() const;
  // Writes the file (atomically, under the write lock) and then the in-memory preference.
  // Fails with "preferences file operation failed: <system error>".
  Result<LocalePreference> save(Locale locale);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  mutable std::shared_mutex lock_;
  std::optional<Locale> stored_;
};

// The file content written for a locale: {\n  "locale": "<text>"\n} without a final line feed.
std::string preferences_file_content(Locale locale);

}  // namespace qb::desktop

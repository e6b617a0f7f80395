// Small text helpers shared across the agent: Unicode white-space trimming, lower-case
// hexadecimal, version-prefix trimming and UTF-8 checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qb {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// s without Unicode white space at both ends (UTF-8 aware; bytes that are not valid UTF-8
// are never trimmed).
std::string_view trim_white_space(std::string_view s);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The text without its leading "v" and "V" characters ("vV1.2" -> "1.2").
std::string_view trim_version_prefix(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 when the bytes there
// are not a valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace qb

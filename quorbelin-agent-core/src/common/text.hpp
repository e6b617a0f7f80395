// Small text helpers shared across the agent: Unicode white-space trimming, lower-case
// hexadecimal, version-prefix trimming, and the one UTF-8 reader and writer of the agent
// (checks, decoding, lossy conversion, encoding).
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

// UTF-8 is read two ways. Strictly, for text that must be valid (stored names, hosts, the
// registry): a sequence is a character or it is refused. Leniently, for bytes that become text
// whatever they hold (paths, a process's output): each maximal subpart of an invalid sequence
// (the longest start of a valid sequence found there, at least one byte) reads as one U+FFFD,
// as the Unicode Standard recommends. So "\xE2\x82" (a cut-short euro sign) reads as one
// U+FFFD, and an overlong "\xC0\xAF" or an encoded surrogate "\xED\xA0\x80" as one per byte.

// Strict: decodes one UTF-8 sequence at s[i] (i < s.size()) into cp and returns its length, or
// 0 when the bytes there are not a valid sequence (overlong forms, surrogates and values past
// U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Lenient: reads one character at s[i] (i < s.size()) and moves i past it; an invalid sequence
// reads as U+FFFD and i moves past its maximal subpart.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The text read leniently: valid sequences are kept, each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qb

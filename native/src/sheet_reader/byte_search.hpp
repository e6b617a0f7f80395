// Byte searches for the XML scanner. Markup in a sheet is dense: the next '<' is usually a
// few bytes away, where a call to memchr costs more than the search itself. These search the
// first bytes inline, sixteen at a time where the processor has vector compares (SSE2 on
// x86-64, NEON on arm64), and leave long stretches of a single byte to memchr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace kavo::sheet {

// The first byte equal to `a` or to `b` in [p, end), or null. Never reads outside the range.
inline const char* find_either(const char* p, const char* end, char a, char b) {
  // Inline only for the first few blocks: a longer search is a text run, where a library
  // search with its wider loop wins.
  const char* const inline_end = end - p > 64 ? p + 64 : end;
#if defined(__SSE2__)
  const __m128i na = _mm_set1_epi8(a), nb = _mm_set1_epi8(b);
  while (inline_end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, na), _mm_cmpeq_epi8(block, nb));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#elif defined(__ARM_NEON)
  const uint8x16_t na = vdupq_n_u8(static_cast<std::uint8_t>(a)), nb = vdupq_n_u8(static_cast<std::uint8_t>(b));
  while (inline_end - p >= 16) {
    const uint8x16_t block = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
    const uint8x16_t hits = vorrq_u8(vceqq_u8(block, na), vceqq_u8(block, nb));
    // Four bits per byte: narrowing each 16-bit lane by 4 keeps one nibble of each compare.
    const std::uint64_t mask =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
    if (mask != 0) return p + (__builtin_ctzll(mask) >> 2);
    p += 16;
  }
#endif
  if (inline_end == end) {
    for (; p < end; ++p)
      if (*p == a || *p == b) return p;
    return nullptr;
  }
  if (a == b) return static_cast<const char*>(std::memchr(p, a, static_cast<std::size_t>(end - p)));
  for (; p < end; ++p)
    if (*p == a || *p == b) return p;
  return nullptr;
}

// The first byte equal to `c` in [p, end), or null.
inline const char* find_byte(const char* p, const char* end, char c) { return find_either(p, end, c, c); }

// What a byte is to an element or attribute name: white space, '>', '/', '=' and NUL end it;
// a colon separates its prefix from its local part.
struct NameBytes {
  enum : unsigned char { kInName = 0, kEnd = 1, kColon = 2 };
  unsigned char kind[256] = {};
  constexpr NameBytes() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '>', '/', '=', '\0'}) kind[c] = kEnd;
    kind[static_cast<unsigned char>(':')] = kColon;
  }
};
inline constexpr NameBytes kNameBytes{};

inline bool ends_name(char c) { return kNameBytes.kind[static_cast<unsigned char>(c)] == NameBytes::kEnd; }

// Reads a name from p up to the first byte that ends it (or to end, which it returns then), and
// points `local` at its local part: after the last colon, or at p.
inline const char* scan_name(const char* p, const char* end, const char*& local) {
  local = p;
  for (; p < end; ++p) {
    const unsigned char kind = kNameBytes.kind[static_cast<unsigned char>(*p)];
    if (kind == NameBytes::kEnd) break;
    if (kind == NameBytes::kColon) local = p + 1;
  }
  return p;
}

// Whether the n bytes at a and at b are the same; for names of a few bytes, where a library
// call costs more than the comparison.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace kavo::sheet

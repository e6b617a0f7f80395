// Code-point range tables used to quote paths in error messages (generated into
// unicode_tables.cpp by gen_unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo::sheet::unicode {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

extern const CodeRange grapheme_extend[];
extern const std::size_t grapheme_extend_count;
extern const CodeRange not_printable[];
extern const std::size_t not_printable_count;

}  // namespace kavo::sheet::unicode

// Memory for the reader's long buffers. A million-row column touches tens of megabytes of fresh
// memory; where the system can back such memory with huge pages (Linux), the reader asks for
// them, so that the column costs a few dozen page faults instead of thousands. Elsewhere the
// hint does nothing and the memory is ordinary.
#pragma once

#include <cstddef>
#include <memory>

namespace kavo::sheet {

inline constexpr std::size_t kBigBlock = std::size_t{2} << 20;

// A block of kBigBlock bytes, aligned to its size; throws std::bad_alloc.
char* allocate_big_block();
void release_big_block(char* block);
struct BigBlockRelease {
  void operator()(char* block) const { release_big_block(block); }
};
using BigBlock = std::unique_ptr<char, BigBlockRelease>;

// Asks for huge pages under the whole aligned blocks inside [p, p + n) (a hint only).
void advise_huge_pages(void* p, std::size_t n);

}  // namespace kavo::sheet

/*
 * Provides the aligned blocks behind the reader's long buffers, and hints the kernel to back them
 * with huge pages where madvise supports it.
 */
#include "sheet_reader/big_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kavo::sheet {

void advise_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Advises only the whole aligned blocks in the range: with a 2 MiB block, begin 0x1000 and n 5
  // MiB give first 0x200000 and last 0x400000, so one block.
  const std::uintptr_t first = (begin + kBigBlock - 1) & ~(kBigBlock - 1);
  const std::uintptr_t last = (begin + n) & ~(kBigBlock - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

char* allocate_big_block() {
  void* p = nullptr;
  if (posix_memalign(&p, kBigBlock, kBigBlock) != 0 || !p) throw std::bad_alloc();
  advise_huge_pages(p, kBigBlock);
  return static_cast<char*>(p);
}

void release_big_block(char* block) { std::free(block); }

}  // namespace kavo::sheet

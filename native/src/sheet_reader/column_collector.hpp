// Keeps, while a sheet streams by, only what its first column needs.
//
// The used range's first column is the leftmost column in which the sheet has any cell, and it
// is known only once the whole sheet has been seen. Cells right of the leftmost column seen so
// far can never matter, and when a cell further left appears everything kept so far stops
// mattering, so memory holds one column's worth of cells, never the grid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheet_reader/big_blocks.hpp"

namespace kavo::sheet {

// The most text (in UTF-8 bytes, counting every element, repeats included) that one read may
// return. A real sheet's first column holds keys, names, numbers and short texts: even all
// 1,048,576 rows a sheet can have, with 250 bytes of text each, stay below it, while the Java array made
// from it would already need half a gigabyte of heap or more. Only a hostile file (a few
// kilobytes of deflated repetition that expand to gigabytes) goes beyond, and it must be refused
// before it takes the machine's memory: nothing this reader keeps grows past this bound.
inline constexpr std::size_t kMaxColumnText = std::size_t{256} << 20;
// The most text one cell may hold. Excel keeps at most 32,767 characters in a cell (no more
// than 128 KiB of UTF-8) and other programs stay near that; a bigger text is a hostile file's,
// and refusing it early keeps a single text from costing as much as a whole column may.
inline constexpr std::size_t kMaxCellText = std::size_t{16} << 20;
// The error for a read that would return more than kMaxColumnText.
std::string too_much_text_error();
// The error for a cell text longer than kMaxCellText.
std::string cell_too_long_error();
// Adds a piece of a cell's text as a parser delivers it; false, adding nothing, when the cell
// would pass kMaxCellText (the read then ends before the text can grow further).
inline bool append_cell_piece(std::string& cell, const char* s, int len) {
  if (cell.size() + static_cast<std::size_t>(len) > kMaxCellText) return false;
  cell.append(s, static_cast<std::size_t>(len));
  return true;
}

// Text appended piece by piece into fixed-size blocks, so that growing never copies what is
// already there (a doubling buffer would briefly hold the old and the new copy). Offsets count
// from the first byte appended, as if the blocks were one buffer.
class TextRope {
 public:
  std::size_t size() const { return size_; }
  void append(std::string_view text);
  // Appends everything to `out` and releases each block once copied.
  void move_to(std::string& out);

 private:
  static constexpr std::size_t kBlock = kBigBlock;
  std::vector<BigBlock> blocks_;
  std::size_t size_ = 0;
};

// The texts of a first column, stored one after another in one buffer: a text that several
// elements share (a repeated OpenDocument row, a shared string used twice) is stored once.
struct ColumnTexts {
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::string arena;
  std::vector<Span> spans;

  std::size_t size() const { return spans.size(); }
  bool empty() const { return spans.empty(); }
  std::string_view operator[](std::size_t i) const { return {arena.data() + spans[i].offset, spans[i].length}; }
  // A copy as separate strings (for tests and tools).
  std::vector<std::string> strings() const;
};

// The texts of the shared strings that a sheet's first column uses, for the indices in `wanted`
// (sorted, unique). Readers hand them over in table order with keep(); each is stored trimmed.
struct SharedTexts {
  static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;
  std::vector<std::uint32_t> wanted;
  TextRope arena;
  std::vector<ColumnTexts::Span> spans;  // offset kMissing until kept

  explicit SharedTexts(std::vector<std::uint32_t> w);
  // Keeps the text of wanted[i]. False when the kept texts outgrow kMaxColumnText: every kept
  // text is used by at least one element of the result, so the read cannot succeed.
  bool keep(std::size_t i, std::string_view text);
};

// Rows beyond this are never kept: no format stores more, and a repeat count read from a file
// must not turn into an unbounded list.
inline constexpr std::uint64_t kMaxRows = 1u << 20;

class ColumnCollector {
 public:
  // True when a cell at this column could still be in the first column; readers use it to skip
  // the work of building a text that would be thrown away.
  bool wants(std::uint32_t col) const { return !any_ || col <= min_col_; }

  // A cell holding text (already in its final form, before trimming). `repeat` rows starting
  // at `row` hold the same cell (OpenDocument's repeated rows).
  void add_text(std::uint64_t row, std::uint32_t col, std::string_view text, std::uint64_t repeat = 1);
  // A cell holding a shared-string index, resolved once the table has been read.
  void add_shared(std::uint64_t row, std::uint32_t col, std::uint32_t index);

  // The shared-string indices that the kept cells need, sorted and unique.
  std::vector<std::uint32_t> needed_shared() const;

  // The texts of the first column, top to bottom, trimmed, empty ones left out. A shared
  // string that the table did not hold is an error, and so is a column with more than
  // kMaxColumnText of text (returns false). The kept cells are released.
  bool finish(SharedTexts& shared, ColumnTexts& out, std::string& error);

  bool empty() const { return !any_; }

 private:
  // Kept cells are small and trivially copyable; their texts live one after another in
  // `arena_`, so a million kept cells cost no million allocations.
  struct Entry {
    std::uint32_t row;
    std::uint32_t repeat;
    std::uint32_t ref;  // shared-string index, or offset into arena_
    std::uint32_t len;  // text length; kShared for a shared-string cell
  };
  static constexpr std::uint32_t kShared = 0xFFFFFFFFu;
  // Returns false when the cell is right of the current first column, or when that column
  // already holds more text than a read may return.
  bool admit(std::uint32_t col);
  void push(const Entry& e);
  void sort_rows();

  bool any_ = false;
  std::uint32_t min_col_ = 0;
  bool sorted_ = true;
  // The current column's inline text, repeats counted; past kMaxColumnText the column is
  // dropped and only the fact is kept, until a column further left replaces it.
  std::uint64_t text_bytes_ = 0;
  bool too_much_ = false;
  // Entries in blocks that are never moved, so a long column is not copied while it is read.
  class Entries {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry& operator[](std::size_t i) { return block(i)[i % kPerBlock]; }
    const Entry& operator[](std::size_t i) const { return block(i)[i % kPerBlock]; }
    Entry& back() { return (*this)[size_ - 1]; }
    void push_back(const Entry& e) {
      if (size_ == blocks_.size() * kPerBlock) blocks_.emplace_back(allocate_big_block());
      (*this)[size_++] = e;
    }
    void resize_down(std::size_t n) { size_ = n; }
    void clear() {
      blocks_.clear();
      size_ = 0;
    }

   private:
    static constexpr std::size_t kPerBlock = kBigBlock / sizeof(Entry);
    Entry* block(std::size_t i) const { return reinterpret_cast<Entry*>(blocks_[i / kPerBlock].get()); }
    std::vector<BigBlock> blocks_;
    std::size_t size_ = 0;
  };
  Entries entries_;
  TextRope arena_;
};

}  // namespace kavo::sheet

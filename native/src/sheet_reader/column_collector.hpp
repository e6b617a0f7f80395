// Keeps, while a sheet streams by, only what its first column needs.
//
// The used range's first column is the leftmost column in which the sheet has any cell, and it
// is known only once the whole sheet has been seen. Cells right of the leftmost column seen so
// far can never matter, and when a cell further left appears everything kept so far stops
// mattering, so memory holds one column's worth of cells, never the grid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::sheet {

// The texts of the shared strings that a sheet's first column uses: `texts[i]` belongs to the
// index `wanted[i]` and is valid when `found[i]` is set. Readers fill it in table order.
struct SharedTexts {
  std::vector<std::uint32_t> wanted;  // sorted, unique
  std::vector<std::string> texts;
  std::vector<char> found;
  explicit SharedTexts(std::vector<std::uint32_t> w)
      : wanted(std::move(w)), texts(wanted.size()), found(wanted.size(), 0) {}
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
  // string that the table did not hold is an error (returns false).
  bool finish(const SharedTexts& shared, std::vector<std::string>& out, std::string& error);

  bool empty() const { return !any_; }

 private:
  // Kept cells are small and trivially copyable; their texts live one after another in
  // `arena_`, so a million kept cells cost no million allocations.
  struct Entry {
    std::uint64_t row;
    std::uint64_t repeat;
    std::uint32_t ref;  // shared-string index, or offset into arena_
    std::uint32_t len;  // text length; kShared for a shared-string cell
  };
  static constexpr std::uint32_t kShared = 0xFFFFFFFFu;
  // Returns false when the cell is right of the current first column.
  bool admit(std::uint32_t col);

  bool any_ = false;
  std::uint32_t min_col_ = 0;
  bool sorted_ = true;
  std::vector<Entry> entries_;
  std::string arena_;
};

}  // namespace kavo::sheet

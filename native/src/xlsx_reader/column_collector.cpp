/*
 * Gathers the cells of the lowest column seen in a sheet as trimmed texts in row order. Callers
 * feed cells through add_text and add_shared, ask needed_shared for the shared-string indices to
 * load, then pass the loaded map to finish, which orders rows, resolves shared strings and expands
 * repeats.
 */
#include "xlsx_reader/column_collector.hpp"

#include <algorithm>

#include "xlsx_reader/cell_text.hpp"

namespace kavo::xlsx {

// A column below the current minimum discards everything gathered so far; only cells of the
// minimum column are kept.
bool ColumnCollector::admit(std::uint32_t col) {
  if (!any_ || col < min_col_) {
    any_ = true;
    min_col_ = col;
    entries_.clear();
    sorted_ = true;
    return true;
  }
  return col == min_col_;
}

void ColumnCollector::add_text(std::uint64_t row, std::uint32_t col, std::string_view text,
                               std::uint64_t repeat) {
  if (row >= kMaxRows || repeat == 0) return;
  if (!admit(col)) return;
  // Clamps the repeat so no copy lands at or past kMaxRows: a row 10 below the limit with repeat
  // 100 keeps 10 copies.
  repeat = std::min(repeat, kMaxRows - row);
  std::string_view trimmed = trim_white_space(text);
  // An empty text still widens the range (done by admit); it just yields no element.
  if (trimmed.empty()) return;
  // sorted_ drops only when a row arrives at or before the last kept one, so finish skips sorting
  // for rows added in order.
  if (!entries_.empty() && entries_.back().row >= row) sorted_ = false;
  entries_.push_back(Entry{row, repeat, 0, false, std::string(trimmed)});
}

void ColumnCollector::add_shared(std::uint64_t row, std::uint32_t col, std::uint32_t index) {
  if (row >= kMaxRows) return;
  if (!admit(col)) return;
  if (!entries_.empty() && entries_.back().row >= row) sorted_ = false;
  entries_.push_back(Entry{row, 1, index, true, {}});
}

std::vector<std::uint32_t> ColumnCollector::needed_shared() const {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_)
    if (e.is_shared) out.push_back(e.shared);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool ColumnCollector::finish(const std::unordered_map<std::uint32_t, std::string>& shared,
                             std::vector<std::string>& out, std::string& error) {
  out.clear();
  if (!sorted_) {
    // A cell written twice at one position: the later one wins, as when a sheet is loaded.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.row < b.row; });
    std::vector<Entry> unique;
    for (auto& e : entries_) {
      if (!unique.empty() && unique.back().row == e.row)
        unique.back() = std::move(e);
      else
        unique.push_back(std::move(e));
    }
    entries_ = std::move(unique);
  }
  for (auto& e : entries_) {
    if (e.is_shared) {
      auto it = shared.find(e.shared);
      if (it == shared.end()) {
        error = "shared string " + std::to_string(e.shared) + " does not exist";
        return false;
      }
      // Shared texts are trimmed only here; one that trims to empty yields no element.
      std::string_view t = trim_white_space(it->second);
      if (!t.empty()) out.emplace_back(t);
    } else {
      for (std::uint64_t k = 0; k + 1 < e.repeat; ++k) out.push_back(e.text);
      out.push_back(std::move(e.text));
    }
  }
  return true;
}

}  // namespace kavo::xlsx

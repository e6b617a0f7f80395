#include "sheet_reader/column_collector.hpp"

#include <algorithm>

#include "sheet_reader/cell_text.hpp"

namespace kavo::sheet {

bool ColumnCollector::admit(std::uint32_t col) {
  if (!any_ || col < min_col_) {
    any_ = true;
    min_col_ = col;
    entries_.clear();
    arena_.clear();
    sorted_ = true;
    return true;
  }
  return col == min_col_;
}

void ColumnCollector::add_text(std::uint64_t row, std::uint32_t col, std::string_view text,
                               std::uint64_t repeat) {
  if (row >= kMaxRows || repeat == 0) return;
  if (!admit(col)) return;
  repeat = std::min(repeat, kMaxRows - row);
  std::string_view trimmed = trim_white_space(text);
  // An empty text still widens the range (done by admit); it just yields no element.
  if (trimmed.empty()) return;
  // The arena is addressed with 32-bit offsets; a first column that outgrows 4 GiB of text
  // could not be returned anyway, so its cells beyond that are dropped.
  if (arena_.size() + trimmed.size() >= kShared) return;
  if (!entries_.empty() && entries_.back().row >= row) sorted_ = false;
  entries_.push_back(Entry{row, repeat, static_cast<std::uint32_t>(arena_.size()),
                           static_cast<std::uint32_t>(trimmed.size())});
  arena_.append(trimmed);
}

void ColumnCollector::add_shared(std::uint64_t row, std::uint32_t col, std::uint32_t index) {
  if (row >= kMaxRows) return;
  if (!admit(col)) return;
  if (!entries_.empty() && entries_.back().row >= row) sorted_ = false;
  entries_.push_back(Entry{row, 1, index, kShared});
}

std::vector<std::uint32_t> ColumnCollector::needed_shared() const {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_)
    if (e.len == kShared) out.push_back(e.ref);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool ColumnCollector::finish(const SharedTexts& shared, std::vector<std::string>& out,
                             std::string& error) {
  out.clear();
  if (!sorted_) {
    // A cell written twice at one position: the later one wins, as when a sheet is loaded.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.row < b.row; });
    std::vector<Entry> unique;
    for (const auto& e : entries_) {
      if (!unique.empty() && unique.back().row == e.row)
        unique.back() = e;
      else
        unique.push_back(e);
    }
    entries_ = std::move(unique);
  }
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    if (e.len == kShared) {
      auto it = std::lower_bound(shared.wanted.begin(), shared.wanted.end(), e.ref);
      std::size_t i = static_cast<std::size_t>(it - shared.wanted.begin());
      if (it == shared.wanted.end() || *it != e.ref || !shared.found[i]) {
        error = "shared string " + std::to_string(e.ref) + " does not exist";
        return false;
      }
      std::string_view t = trim_white_space(shared.texts[i]);
      if (!t.empty()) out.emplace_back(t);
    } else {
      std::string_view t(arena_.data() + e.ref, e.len);
      for (std::uint64_t k = 0; k < e.repeat; ++k) out.emplace_back(t);
    }
  }
  return true;
}

}  // namespace kavo::sheet

#include "sheet_reader/column_collector.hpp"

#include <algorithm>
#include <cstring>

#include "sheet_reader/cell_text.hpp"

namespace kavo::sheet {

std::string too_much_text_error() {
  return "the first column holds more than " + std::to_string(kMaxColumnText >> 20) + " MiB of text";
}

std::string cell_too_long_error() {
  return "a cell holds more than " + std::to_string(kMaxCellText >> 20) + " MiB of text";
}

void TextRope::append(std::string_view text) {
  while (!text.empty()) {
    const std::size_t used = size_ % kBlock;
    if (used == 0 && size_ / kBlock == blocks_.size()) blocks_.emplace_back(allocate_big_block());
    const std::size_t take = std::min(text.size(), kBlock - used);
    std::memcpy(blocks_[size_ / kBlock].get() + used, text.data(), take);
    size_ += take;
    text.remove_prefix(take);
  }
}

void TextRope::move_to(std::string& out) {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    out.append(blocks_[i].get(), std::min(kBlock, size_ - i * kBlock));
    blocks_[i].reset();
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
}

std::vector<std::string> ColumnTexts::strings() const {
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

SharedTexts::SharedTexts(std::vector<std::uint32_t> w) : wanted(std::move(w)) {
  spans.reserve(wanted.size());
  advise_huge_pages(spans.data(), wanted.size() * sizeof(ColumnTexts::Span));
  spans.assign(wanted.size(), ColumnTexts::Span{kMissing, 0});
}

bool SharedTexts::keep(std::size_t i, std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (arena.size() + t.size() > kMaxColumnText) return false;
  spans[i] = ColumnTexts::Span{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(t.size())};
  arena.append(t);
  return true;
}

bool ColumnCollector::admit(std::uint32_t col) {
  if (!any_ || col < min_col_) {
    any_ = true;
    min_col_ = col;
    // Released, not just emptied: the column left behind may have been big.
    entries_.clear();
    arena_ = TextRope();
    sorted_ = true;
    text_bytes_ = 0;
    too_much_ = false;
    return true;
  }
  return col == min_col_ && !too_much_;
}

void ColumnCollector::push(const Entry& e) {
  if (!entries_.empty() && entries_.back().row >= e.row) sorted_ = false;
  entries_.push_back(e);
  // A file may write the same cell again and again; when the list holds far more entries than
  // a sheet has rows, only the last entry of each row is kept, so it stays bounded.
  if (entries_.size() >= 2 * kMaxRows) sort_rows();
}

void ColumnCollector::add_text(std::uint64_t row, std::uint32_t col, std::string_view text,
                               std::uint64_t repeat) {
  if (row >= kMaxRows || repeat == 0) return;
  if (!admit(col)) return;
  repeat = std::min(repeat, kMaxRows - row);
  std::string_view trimmed = trim_white_space(text);
  // An empty text still widens the range (done by admit); it just yields no element.
  if (trimmed.empty()) return;
  text_bytes_ += trimmed.size() * repeat;
  if (text_bytes_ > kMaxColumnText) {
    // This column can no longer be returned: drop what it holds now rather than at the end.
    too_much_ = true;
    entries_.clear();
    arena_ = TextRope();
    return;
  }
  push(Entry{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(repeat),
             static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(trimmed.size())});
  arena_.append(trimmed);
}

void ColumnCollector::add_shared(std::uint64_t row, std::uint32_t col, std::uint32_t index) {
  if (row >= kMaxRows) return;
  if (!admit(col)) return;
  push(Entry{static_cast<std::uint32_t>(row), 1, index, kShared});
}

std::vector<std::uint32_t> ColumnCollector::needed_shared() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) count += entries_[i].len == kShared;
  std::vector<std::uint32_t> out;
  out.reserve(count);
  advise_huge_pages(out.data(), count * sizeof(std::uint32_t));
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].len == kShared) out.push_back(entries_[i].ref);
  // Cells usually use the table in order; only an unordered list needs sorting.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ColumnCollector::sort_rows() {
  // A cell written twice at one position: the later one wins, as when a sheet is loaded.
  std::vector<Entry> all(entries_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = entries_[i];
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.row < b.row; });
  std::size_t n = 0;
  for (const auto& e : all) {
    if (n > 0 && entries_[n - 1].row == e.row)
      entries_[n - 1] = e;
    else
      entries_[n++] = e;
  }
  entries_.resize_down(n);
  sorted_ = true;
}

bool ColumnCollector::finish(SharedTexts& shared, ColumnTexts& out, std::string& error) {
  out.arena.clear();
  out.spans.clear();
  if (too_much_) {
    error = too_much_text_error();
    return false;
  }
  if (!sorted_) sort_rows();
  // Where each entry's shared string sits in `shared`, and the size of the whole result,
  // before anything is built.
  std::uint64_t total = 0;
  std::size_t count = 0;
  // Cells usually use the table in order, so the next wanted index is tried before a search.
  std::size_t next = 0;
  const std::vector<std::uint32_t>& wanted = shared.wanted;
  for (std::size_t n = 0; n < entries_.size(); ++n) {
    Entry& e = entries_[n];
    if (e.len == kShared) {
      std::size_t i = next;
      if (i >= wanted.size() || wanted[i] != e.ref)
        i = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), e.ref) - wanted.begin());
      next = i + 1;
      if (i == wanted.size() || wanted[i] != e.ref || shared.spans[i].offset == SharedTexts::kMissing) {
        error = "shared string " + std::to_string(e.ref) + " does not exist";
        return false;
      }
      e.ref = static_cast<std::uint32_t>(i);  // from now on: the position in `shared`
      total += shared.spans[i].length;
      count += shared.spans[i].length > 0;
    } else {
      total += static_cast<std::uint64_t>(e.len) * e.repeat;
      count += e.repeat;
    }
  }
  if (total > kMaxColumnText) {
    error = too_much_text_error();
    return false;
  }
  // One buffer of the exact size; the blocks are released as they are copied, so the texts
  // are never held twice over.
  const std::uint32_t shared_base = 0;
  const std::uint32_t inline_base = static_cast<std::uint32_t>(shared.arena.size());
  out.arena.reserve(shared.arena.size() + arena_.size());
  advise_huge_pages(out.arena.data(), out.arena.capacity());
  shared.arena.move_to(out.arena);
  arena_.move_to(out.arena);
  out.spans.reserve(count);
  advise_huge_pages(out.spans.data(), count * sizeof(ColumnTexts::Span));
  for (std::size_t n = 0; n < entries_.size(); ++n) {
    const Entry& e = entries_[n];
    if (e.len == kShared) {
      const ColumnTexts::Span s = shared.spans[e.ref];
      if (s.length > 0) out.spans.push_back({shared_base + s.offset, s.length});
    } else {
      for (std::uint32_t k = 0; k < e.repeat; ++k) out.spans.push_back({inline_base + e.ref, e.len});
    }
  }
  entries_.clear();
  std::vector<ColumnTexts::Span>().swap(shared.spans);
  return true;
}

}  // namespace kavo::sheet

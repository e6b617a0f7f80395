// The streamed xlsx writer. `start_excel_writer` starts a thread that alone owns a new workbook
// (one named sheet, a bold header row) and waits for row batches on a queue bounded by the bytes
// it holds; `queue_rows` hands a batch over, waiting only while the queue is full; `finish_excel_writer` queues the end
// marker, waits until the thread has saved the file and frees the writer. The file at the output
// path is created only when the end marker arrives. Nothing here touches Java: the thread reports
// its failures as one line on standard error, "Excel 写入失败: " and the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::writer {

// The rows of one `write` call. All cell texts of the batch live in one buffer, each followed by
// a NUL, so that a batch of many thousand cells costs a handful of allocations and the writer
// thread hands each text to the workbook without copying it.
class RowBatch {
 public:
  // Appends one cell to the row being built; `append_cell_text` fills it in place.
  std::string& cell_buffer() { return text_; }
  void end_cell() {
    text_.push_back('\0');
    cell_ends_.push_back(text_.size());
  }
  void add_cell(std::string_view text) {
    text_.append(text);
    end_cell();
  }
  void end_row() { row_ends_.push_back(cell_ends_.size()); }

  std::size_t row_count() const { return row_ends_.size(); }

  // What the batch holds in memory, for the queue's bound.
  std::size_t byte_size() const {
    return text_.capacity() + (cell_ends_.capacity() + row_ends_.capacity()) * sizeof(std::size_t);
  }

  // Calls visit(column, text, length) for each cell of row r, in column order.
  template <class Visit>
  void for_each_cell(std::size_t r, Visit&& visit) const {
    std::size_t cell = r == 0 ? 0 : row_ends_[r - 1];
    std::size_t start = cell == 0 ? 0 : cell_ends_[cell - 1];
    for (std::size_t column = 0; cell < row_ends_[r]; ++cell, ++column) {
      const std::size_t end = cell_ends_[cell];
      if (!visit(column, text_.data() + start, end - start - 1)) return;
      start = end;
    }
  }

 private:
  std::string text_;
  std::vector<std::size_t> cell_ends_;  // offset just past each cell's NUL
  std::vector<std::size_t> row_ends_;   // number of cells up to the end of each row
};

struct ExcelWriterHandle;

// Starts the writer thread (2 MiB stack). Returns null when the thread cannot be started.
ExcelWriterHandle* start_excel_writer(std::string path, std::string sheet_name,
                                      std::vector<std::string> headers);

// Queues one batch, also an empty one; waits while the batches not yet written fill the queue.
// A batch sent after the thread has ended is dropped at once.
void queue_rows(ExcelWriterHandle& handle, RowBatch batch);

// Queues the end marker, waits for the thread and frees the handle.
void finish_excel_writer(ExcelWriterHandle* handle);

// The cell text as the workbook must store it, when it differs from `text`. XML cannot hold NUL,
// U+FFFE or U+FFFF, so they are written as the `_xHHHH_` escapes that spreadsheet readers decode;
// a literal text of that very form has its underscore escaped (`_x005F_`) so that it reads back
// unchanged. The other control characters are escaped by the workbook library itself.
std::optional<std::string> stored_cell_text(std::string_view text);

// The first sheet-name rule that `name` breaks, as the error kind's name, or nothing.
std::optional<std::string_view> sheet_name_problem(std::string_view name);

// Workbook limits the writer keeps.
inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;
inline constexpr std::size_t kMaxCellChars = 32'767;
inline constexpr std::size_t kMaxSheetNameChars = 31;

}  // namespace kavo::writer

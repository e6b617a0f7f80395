// The streamed xlsx writer. `start_excel_writer` starts a thread that alone owns a new workbook
// (one named sheet, a bold header row) and waits for row batches on an unbounded queue;
// `queue_rows` hands a batch over and returns at once; `finish_excel_writer` queues the end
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

using Row = std::vector<std::string>;

struct RowBatch {
  std::vector<Row> rows;
};

struct ExcelWriterHandle;

// Starts the writer thread (2 MiB stack). Returns null when the thread cannot be started.
ExcelWriterHandle* start_excel_writer(std::string path, std::string sheet_name,
                                      std::vector<std::string> headers);

// Queues one batch, also an empty one. A batch sent after the thread has ended is dropped.
void queue_rows(ExcelWriterHandle& handle, RowBatch batch);

// Queues the end marker, waits for the thread and frees the handle.
void finish_excel_writer(ExcelWriterHandle* handle);

// The first sheet-name rule that `name` breaks, as the error kind's name, or nothing.
std::optional<std::string_view> sheet_name_problem(std::string_view name);

// Workbook limits the writer keeps.
inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;
inline constexpr std::size_t kMaxCellChars = 32'767;
inline constexpr std::size_t kMaxSheetNameChars = 31;

}  // namespace kavo::writer

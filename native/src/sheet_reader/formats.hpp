// The four workbook formats behind one small interface. Each opener reads no more than it
// needs to list the sheets; the first sheet is read only when asked for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sheet_reader/column_collector.hpp"

namespace kavo::sheet {

// Where a workbook's bytes come from: a file, or (for fuzzing and tests) memory.
struct Input {
  std::string path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  // The workbook's sheets in its own order, hidden ones and chart sheets included: empty when
  // it has none. (The OpenDocument reader stops after the first sheet, so it lists that one.)
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The first column's texts of the first sheet (see column_collector.hpp), or the reader's
  // error text.
  virtual bool read_first_sheet(ColumnTexts& out, std::string& error) = 0;
};

enum class Format { Xls, Ooxml, Xlsb, Ods };

std::unique_ptr<Workbook> open_xls(const Input& in, std::string& error);
std::unique_ptr<Workbook> open_ooxml(const Input& in, std::string& error);
std::unique_ptr<Workbook> open_xlsb(const Input& in, std::string& error);
std::unique_ptr<Workbook> open_ods(const Input& in, std::string& error);

std::unique_ptr<Workbook> open_workbook(Format f, const Input& in, std::string& error);

}  // namespace kavo::sheet

// The first-column reader: opens a spreadsheet (xlsx, xlsm, xlam, xlsb, xls, xla, ods), takes
// its first sheet and returns the trimmed, non-empty texts of the first column of the sheet's
// used range, top to bottom. It knows nothing of Java; the readExcel native wraps it.
#pragma once

#include <string>
#include <vector>

#include "sheet_reader/column_collector.hpp"

namespace kavo::sheet {

struct FirstColumn {
  bool ok = false;
  ColumnTexts texts;               // when ok
  std::string error;               // when !ok: the error's message (e.g. "workbook has no sheets")
};

// Never throws for a bad or hostile file; an allocation failure may still throw std::bad_alloc,
// which the JNI guard turns into "Native panic".
FirstColumn read_first_column(const std::string& path);

}  // namespace kavo::sheet

// Workbooks saved by other programs: openpyxl (Python) and libxlsxwriter, in its normal and its
// constant-memory mode (shared versus inline strings).
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

// Column B gets the values from row 2, while C3 and D1 hold decoys, so the used range starts at B;
// of the 14 values, the formula and the lone no-break space leave no entry, which is why 12 texts
// are expected.
TEST(Producers, Openpyxl) {
  TempDir dir;
  write_file(dir / "make.py", R"PY(
import datetime, sys
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
values = ["  padded  ", 5, 0.1, -2.5e-7, True, False, datetime.datetime(2024, 1, 1, 12, 0),
          datetime.date(2024, 1, 1), "=1+1", "\u00a0", "tab\there", 1234567, 0.5,
          "末尾"]
for i, v in enumerate(values, start=2):
    ws.cell(row=i, column=2, value=v)
ws.cell(row=3, column=3, value="decoy")
ws.cell(row=1, column=4, value="decoy")
wb.create_sheet("Later")["A1"] = "not read"
wb.save(sys.argv[1])
)PY");
  // A nonzero exit, including a failed openpyxl import, stops the test before any file is read.
  ASSERT_EQ(run("/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + (dir / "py.xlsx").string() + "'"), 0)
      << "python3-openpyxl must be installed";
  auto r = read_first_column((dir / "py.xlsx").string());
  ASSERT_TRUE(r.ok) << r.error;
  // openpyxl stores dates as serial numbers and formulas without a computed value (no cell).
  EXPECT_EQ(r.texts.strings(), (Texts{"padded", "5", "0.1", "-0.00000025", "true", "false", "45292.5", "45292",
                            "tab\there", "1234567", "0.5", "末尾"}));
}

// Returns the texts the reader should give for column B: padding is trimmed, and 2024-01-01 12:00
// becomes the serial 45292.5.
Texts write_with_libxlsxwriter(const fs::path& file, bool constant_memory) {
  lxw_workbook_options options = {};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  lxw_datetime dt = {2024, 1, 1, 12, 0, 0};
  // Rows in order (constant-memory mode needs that); column A stays empty.
  worksheet_write_string(ws, 0, 3, "decoy", nullptr);
  worksheet_write_string(ws, 1, 1, "  first  ", nullptr);
  worksheet_write_string(ws, 1, 2, "decoy", nullptr);
  // libxlsxwriter writes 16 significant digits, so the value is one that survives that.
  worksheet_write_number(ws, 2, 1, 0.125, nullptr);
  worksheet_write_boolean(ws, 3, 1, 1, nullptr);
  worksheet_write_datetime(ws, 4, 1, &dt, date);
  // The reader returns the cached results given here, 42 and "ab", rather than evaluating the
  // formulas.
  worksheet_write_formula_num(ws, 5, 1, "=2*21", nullptr, 42);
  worksheet_write_formula_str(ws, 6, 1, "=\"a\"&\"b\"", nullptr, "ab");
  // B8 has a format but no value and adds nothing; C8 keeps row 8 in the sheet.
  worksheet_write_blank(ws, 7, 1, date);
  worksheet_write_number(ws, 7, 2, 8, nullptr);
  // A lone ideographic space counts as empty text and leaves no entry.
  worksheet_write_string(ws, 8, 1, "\u3000", nullptr);
  worksheet_write_number(ws, 9, 1, -1e-7, nullptr);
  // Text of 305 bytes checks that long strings come back whole in both string modes.
  const std::string long_text = "long " + std::string(300, 'x');
  worksheet_write_string(ws, 10, 1, long_text.c_str(), nullptr);
  lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
  worksheet_write_string(other, 0, 0, "not read", nullptr);
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return {"first", "0.125", "true", "45292.5", "42", "ab", "-0.0000001", "long " + std::string(300, 'x')};
}

TEST(Producers, Libxlsxwriter) {
  TempDir dir;
  // The true pass writes inline.xlsx, matching the inline strings of constant-memory mode; the
  // false pass writes shared.xlsx with shared strings.
  for (bool constant_memory : {false, true}) {
    fs::path file = dir / (constant_memory ? "inline.xlsx" : "shared.xlsx");
    Texts expected = write_with_libxlsxwriter(file, constant_memory);
    auto r = read_first_column(file.string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.texts.strings(), expected) << file;
  }
}

}  // namespace
}  // namespace reader_test

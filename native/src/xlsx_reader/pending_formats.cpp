#include "xlsx_reader/formats.hpp"
namespace kavo::xlsx {
std::unique_ptr<Workbook> open_xls(const Input&, std::string& e) { e = "legacy binary workbooks are not read yet"; return nullptr; }
std::unique_ptr<Workbook> open_xlsb(const Input&, std::string& e) { e = "binary workbooks are not read yet"; return nullptr; }
std::unique_ptr<Workbook> open_ods(const Input&, std::string& e) { e = "OpenDocument workbooks are not read yet"; return nullptr; }
}

/*
 * Binary workbooks always fail: open_xlsb sets the error and returns null.
 */
#include "xlsx_reader/formats.hpp"
namespace kavo::xlsx {
std::unique_ptr<Workbook> open_xlsb(const Input&, std::string& e) { e = "binary workbooks are not read yet"; return nullptr; }


}

#include "sheet_reader/read_first_column.hpp"

#include "sheet_reader/cell_text.hpp"
#include "sheet_reader/formats.hpp"

namespace kavo::sheet {

std::unique_ptr<Workbook> open_workbook(Format f, const Input& in, std::string& error) {
  switch (f) {
    case Format::Xls: return open_xls(in, error);
    case Format::Ooxml: return open_ooxml(in, error);
    case Format::Xlsb: return open_xlsb(in, error);
    case Format::Ods: return open_ods(in, error);
  }
  return nullptr;
}

namespace {

// The extension of the last path component, when that component has a dot that is not its
// first character.
std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name whose only dot leads it (".xlsx") has no extension; ".x.xlsx" has one.
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool format_for_extension(const std::string& ext, Format& f) {
  if (ext == "xls" || ext == "xla") f = Format::Xls;
  else if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") f = Format::Ooxml;
  else if (ext == "xlsb") f = Format::Xlsb;
  else if (ext == "ods") f = Format::Ods;
  else return false;
  return true;
}

FirstColumn failed(std::string message) {
  FirstColumn r;
  r.error = std::move(message);
  return r;
}

}  // namespace

FirstColumn read_first_column(const std::string& path) {
  // A path with a NUL in it names no file: handed to the system it would silently stand for
  // the shorter path before the NUL, so it is refused as unopenable instead.
  if (path.find('\0') != std::string::npos) return failed("open workbook: " + quoted_path(path));
  Input in;
  in.path = path;
  std::string cause;  // the opener's own text: a cause that is never shown
  std::unique_ptr<Workbook> wb;
  Format f;
  if (format_for_extension(extension_of(path), f)) {
    wb = open_workbook(f, in, cause);
  } else {
    for (Format t : {Format::Xls, Format::Ooxml, Format::Xlsb, Format::Ods}) {
      cause.clear();
      wb = open_workbook(t, in, cause);
      if (wb) break;
    }
  }
  if (!wb) return failed("open workbook: " + quoted_path(path));
  if (wb->sheet_names().empty()) return failed("workbook has no sheets");
  FirstColumn r;
  std::string error;
  if (!wb->read_first_sheet(r.texts, error)) return failed(error);
  r.ok = true;
  return r;
}

}  // namespace kavo::sheet

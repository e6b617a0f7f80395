// libFuzzer entry for one workbook format (chosen at build time with READER_FORMAT): opens the
// bytes as that format and, when a sheet is listed, reads the first column. Any crash, leak,
// sanitizer report or oversized allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sheet_reader/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavo::sheet::Input in;
  in.data = data;
  in.size = size;
  std::string error;
  auto wb = kavo::sheet::open_workbook(kavo::sheet::Format::READER_FORMAT, in, error);
  if (wb && !wb->sheet_names().empty()) {
    kavo::sheet::ColumnTexts texts;
    (void)wb->read_first_sheet(texts, error);
  }
  return 0;
}

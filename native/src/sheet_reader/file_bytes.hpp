// A whole file read into memory, or a borrowed buffer: the compound file of an xls workbook is
// walked in place. The file is read rather than mapped, so that a file truncated by someone
// else while we read it cannot bring the process down with a bus error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheet_reader/formats.hpp"

namespace kavo::sheet {

class FileBytes {
 public:
  // Reads in.path, or borrows in.data when it is set.
  // A file that does not start with `magic` is refused before it is read whole.
  bool open(const Input& in, std::string& error, std::string_view magic = {});
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<unsigned char[]> owned_;  // not cleared first: it is filled from the file
};

}  // namespace kavo::sheet

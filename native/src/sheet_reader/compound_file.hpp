// A reader of compound files (the container of legacy xls workbooks): the header, the sector
// allocation tables and the directory, enough to copy one named stream out of the file.
// Every count and index taken from the file is checked against the file's real size, and
// every sector chain is walked at most once per sector, so a damaged or hostile file ends in
// an error, never in a loop or an oversized allocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavo::sheet {

// A stream's bytes: a view into the file when its sectors lie in order one after another (as
// writers lay them out), else a copy gathered sector by sector.
struct StreamBytes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<unsigned char> copy;  // holds the bytes when they are not a view
};

class CompoundFile {
 public:
  // The bytes must outlive this object.
  bool open(const unsigned char* data, std::size_t size, std::string& error);
  // True when the directory has a stream of this name (compared without case).
  bool has_stream(const std::string& name) const;
  // The named stream's bytes (a view into the file's bytes, or a copy).
  bool read_stream(const std::string& name, StreamBytes& out, std::string& error) const;

 private:
  struct Entry {
    std::string name;  // UTF-8, upper-cased ASCII letters
    std::uint8_t type;
    std::uint32_t start;
    std::uint64_t size;
  };
  bool read_chain(const std::vector<std::uint32_t>& table, std::uint32_t start, bool mini,
                  std::uint64_t size, std::vector<unsigned char>& out, std::string& error) const;
  bool read_chain(const std::vector<std::uint32_t>& table, std::uint32_t start, bool mini,
                  std::uint64_t size, StreamBytes& out, std::string& error) const;
  const Entry* find(const std::string& name) const;

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint64_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<unsigned char> mini_stream_;
  std::vector<Entry> entries_;
};

}  // namespace kavo::sheet

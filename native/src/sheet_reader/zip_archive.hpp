// A read-only zip archive (libzip) and the streaming of its XML parts through expat, shared by
// the three zip-based formats.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sheet_reader/formats.hpp"

struct inflate_state;

namespace kavo::sheet {

// The uncompressed bytes of one zip entry, read in order. Deflated entries are inflated here
// with ISA-L from the entry's raw bytes (its CRC-32 is computed during the inflation and checked,
// with the size, once the entry ends); entries of any other method (stored, deflate64, ...) are
// read through libzip, which checks them the same way.
//
// A big deflated entry is inflated ahead on a second thread, a few chunks in front of the
// reader, so that inflating and parsing overlap; memory stays bounded by those chunks. Only
// the entry that is the archive's one open entry does this, because the archive's input may
// only be read by one thread at a time.
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  // Up to n bytes; 0 at the end of the entry; -1 when the entry is damaged (see error()).
  std::int64_t read(void* dst, std::size_t n);
  const std::string& error() const { return error_; }
  // Uncompressed entries at least this big are inflated ahead.
  static constexpr std::uint64_t kReadAheadFrom = std::uint64_t{4} << 20;
  // Starts inflating ahead when the entry qualifies; true when it does.
  bool reads_ahead();
  // While reading ahead, instead of read(): the next inflated piece where it lies, writable,
  // with `room` free bytes in front of it; it stays lent until the next call. Returns its size,
  // 0 at the end of the entry, -1 when the entry is damaged.
  std::int64_t next_piece(char*& data, std::size_t& room);

 private:
  friend class ZipArchive;
  struct ReadAhead;
  EntryReader() = default;
  static constexpr std::size_t kInput = std::size_t{1} << 17;
  std::int64_t inflate(unsigned char* dst, std::size_t n);
  std::int64_t fail(std::string what);
  void start_read_ahead();
  std::int64_t read_ahead(unsigned char* dst, std::size_t n);

  std::unique_ptr<ReadAhead> ahead_;  // stopped by the destructor before anything else goes
  int* open_count_ = nullptr;         // the archive's count of open entries
  bool tried_ahead_ = false;
  zip_file_t* file_ = nullptr;
  std::unique_ptr<inflate_state> state_;  // set when this reader inflates
  std::unique_ptr<unsigned char[]> in_;
  std::uint64_t size_ = 0;   // from the zip directory
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  bool raw_at_end_ = false;
  std::string error_;
};

class ZipArchive {
 public:
  static std::unique_ptr<ZipArchive> open(const Input& in, std::string& error);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Finds an entry by name, exactly or else ignoring case (some producers vary the case).
  bool locate(const std::string& name, zip_uint64_t& index) const;
  bool has(const std::string& name) const {
    zip_uint64_t i;
    return locate(name, i);
  }
  // Opens an entry for streaming; null with a message when it is missing or unreadable.
  std::unique_ptr<EntryReader> open_entry(const std::string& name, std::string& error) const;

 private:
  explicit ZipArchive(zip_t* z) : zip_(z) {}
  zip_t* zip_;
  mutable int open_entries_ = 0;
};

// Reads a zip entry in chunks (for the binary parts of xlsb).
class ZipStream {
 public:
  explicit ZipStream(std::unique_ptr<EntryReader> f) : file_(std::move(f)), buf_(new unsigned char[kBuffer]) {}
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;
  // Reads exactly n bytes; false at the end of the entry or on a read failure.
  bool read(unsigned char* dst, std::size_t n) {
    if (n <= len_ - pos_) {  // the common case, kept inline: records are small
      if (n > 0) std::memcpy(dst, buf_.get() + pos_, n);
      pos_ += n;
      return true;
    }
    return read_across(dst, n);
  }
  bool read_byte(unsigned char& b) {
    if (pos_ < len_) {
      b = buf_[pos_++];
      return true;
    }
    return read_across(&b, 1);
  }
  bool skip(std::uint64_t n);
  bool failed() const { return failed_; }
  bool at_end();

 private:
  bool fill();
  bool read_across(unsigned char* dst, std::size_t n);
  // On the heap: the reader runs on Java threads, whose stacks may be small.
  static constexpr std::size_t kBuffer = 1 << 16;
  std::unique_ptr<EntryReader> file_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// SAX callbacks with namespace prefixes removed from element and attribute names.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(const char* s, int len) = 0;
  // Set by a handler that has seen all it needs; parsing then ends without error.
  bool done = false;
  // Set by a handler that found the content unusable; parsing ends with this text.
  std::string failure;
  // Set by a handler (in start or end) that needs nothing more of the innermost open element
  // with this local name: a parser may then pass over its remaining content without reporting
  // it, and goes on with that element's end tag. Only a hint: a parser may report everything.
  // The text it points at must outlive the element (a string literal, say).
  std::string_view skip_to;
  // Set with skip_to: how many elements of the same name that directly follow the skipped one
  // (with nothing but white space between) may be passed over whole as well. A parser that
  // does so adds their number to siblings_skipped before it reports the end tag it stops at.
  std::uint32_t skip_siblings = 0;
  std::uint32_t siblings_skipped = 0;
};

// The local part of a possibly prefixed XML name ("x:c" → "c").
inline std::string_view local_name(const char* name) {
  std::string_view s(name);
  auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}
// The value of the attribute with this local name, or null.
const char* attribute(const char** attrs, std::string_view local);

// Parses a whole XML document held in memory with expat (the parser that unusual parts go to),
// with the same handler contract; used to check the fast scanner against it.
bool parse_xml_bytes(const char* data, std::size_t size, XmlHandler& handler, std::string& error);

// Streams one XML entry through the handler. Errors name the entry.
bool parse_xml_entry(const ZipArchive& zip, const std::string& name, XmlHandler& handler,
                     std::string& error);

}  // namespace kavo::sheet

// A small, fast XML scanner for the big parts of a workbook (sheets, shared strings, the
// OpenDocument content). It reads UTF-8 XML as a stream of start tags, end tags and text for
// an XmlHandler, decoding the predefined and numeric character references, and skipping
// comments, processing instructions and CDATA markers. It checks no more than a reader needs
// (balanced nesting, well-formed tags and references); a part that declares a document type
// or an encoding other than UTF-8 goes to expat instead, which handles both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sheet_reader/zip_archive.hpp"

namespace kavo::sheet {

// Streams one zip entry through the handler, with the same contract as parse_xml_entry.
bool scan_xml_entry(const ZipArchive& zip, const std::string& name, XmlHandler& handler,
                    std::string& error);

// The scanner over bytes already in memory (for tests): `at_end` is true for the last piece.
class XmlScanner {
 public:
  explicit XmlScanner(XmlHandler& h) : h_(h) {}
  // Feeds the next piece of the document. Returns false on an error or when the handler
  // stopped; error() tells which.
  bool feed(const char* data, std::size_t n, bool at_end);
  // The same without a copy: write up to n bytes at space(n), then commit how many were written.
  char* space(std::size_t n);
  bool commit(std::size_t written, bool at_end);
  // The same over a piece that the caller lends, writable, with `room` free bytes in front of
  // it: what is left unfinished of the previous piece is put there, and the piece is scanned
  // where it lies. Only what is left unfinished of it is copied, to be kept for the next piece.
  bool feed_in_place(char* data, std::size_t n, std::size_t room, bool at_end);
  const std::string& error() const { return error_; }
  // True when the document needs a general XML parser (document type, other encoding).
  bool needs_full_parser() const { return needs_full_; }

 private:
  bool run(bool at_end);
  bool fail(const std::string& what);
  bool decode(const char* b, const char* e, std::string& out, bool attribute);
  // Passes over content up to the end tag of the element named in skip_; returns where
  // scanning goes on (at that end tag, at markup it must read itself, or where more input is
  // needed, with skip_ still set).
  const char* skip(const char* p, const char* end);
  // At the end tag of the skipped element, its name at [name, name + name_len) and `after`
  // just past that name: when the handler allows it and a sibling of exactly the same name
  // follows, passes into that sibling and returns where its content starts; else null.
  const char* next_sibling(const char* name, std::size_t name_len, const char* after, const char* end);
  void take_skip() {
    if (!h_.skip_to.empty()) {
      skip_ = h_.skip_to;
      skip_nested_ = 0;
      skip_siblings_ = h_.skip_siblings;
      h_.skip_to = {};
    }
    h_.skip_siblings = 0;
  }

  XmlHandler& h_;
  std::unique_ptr<char[]> buf_;
  char* lent_ = nullptr;  // the piece being scanned in place, when there is one
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  long depth_ = 0;
  bool seen_root_ = false;
  bool first_ = true;
  bool needs_full_ = false;
  std::string error_;
  std::string_view skip_;
  long skip_nested_ = 0;
  std::uint32_t skip_siblings_ = 0;
  std::string text_;
  std::vector<const char*> attr_ptrs_;
};

}  // namespace kavo::sheet

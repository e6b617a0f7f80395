// libFuzzer entry that reads the same XML document with the fast scanner (fed in pieces whose
// size the input's first byte chooses) and with expat, and requires the same elements,
// attributes and texts from both whenever both accept the document. The scanner checks less
// than expat, so a document only one of them accepts is not a finding; different texts are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sheet_reader/fast_xml.hpp"
#include "sheet_reader/zip_archive.hpp"

namespace {

using kavo::sheet::XmlHandler;

// Records events as text; adjacent texts merge, since both parsers may split them anywhere.
// With `skipping` set it also asks to pass over the content of every element whose name has an
// odd length, and ignores whatever of that content it is still told: the scanner, which honours
// the request, must then come back at the right end tag. With `siblings` set as well it allows
// two directly following elements of the same name to be passed over too; the scanner then
// reports only their number, so such elements are logged without attributes, and texts of
// white space alone (which the scanner passes over between them) are left out of the log.
class Recorder : public XmlHandler {
 public:
  Recorder(bool skipping, bool siblings) : skipping_(skipping), siblings_(skipping && siblings) {}
  std::string log;
  void start(std::string_view name, const char** attrs) override {
    if (ignored_ > 0) {
      ++ignored_;
      return;
    }
    flush();
    const bool skip = skipping_ && name.size() % 2 == 1;
    log += "<" + std::string(name);
    for (int i = 0; attrs[i] && !(skip && siblings_); i += 2) {
      log += " " + std::string(attrs[i]) + "=\"" + attrs[i + 1] + "\"";
    }
    log += ">";
    if (skip) {
      skip_name_ = std::string(name);
      skip_to = skip_name_;
      if (siblings_) skip_siblings = 2;
      ignored_ = 1;
    }
  }
  void end(std::string_view name) override {
    if (ignored_ > 1) {
      --ignored_;
      return;
    }
    if (ignored_ == 1) {
      ignored_ = 0;
      log += "(skipped)";
    }
    flush();
    log += "</" + std::string(name) + ">";
    for (; siblings_skipped > 0; --siblings_skipped) log += "<" + std::string(name) + ">(skipped)</" + std::string(name) + ">";
  }
  void text(const char* s, int len) override {
    if (ignored_ == 0) pending_.append(s, static_cast<std::size_t>(len));
  }
  void flush() {
    const bool blank = pending_.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!pending_.empty() && !(siblings_ && blank)) log += "[" + pending_ + "]";
    pending_.clear();
  }

 private:
  bool skipping_;
  bool siblings_;
  int ignored_ = 0;
  std::string skip_name_;  // keeps the name that skip_to points at alive
  std::string pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 32;
  const bool siblings = (data[0] & 0x20) != 0;
  const bool skipping = (data[0] & 0x40) != 0;
  const char* doc = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  // With the top bit set, pieces are lent to the scanner in place, as inflated parts are,
  // with only four bytes of room in front: longer leftovers take the copying way.
  const bool in_place = (data[0] & 0x80) != 0;

  Recorder fast(skipping, siblings);
  kavo::sheet::XmlScanner scanner(fast);
  bool fast_ok = true;
  std::string lent;
  for (std::size_t i = 0; fast_ok; i += step) {
    const std::size_t at = std::min(i, n);
    const std::size_t k = std::min(step, n - at);
    const bool last = at + k == n;
    if (in_place) {
      constexpr std::size_t kRoom = 4;
      lent.assign(kRoom, '\0');
      lent.append(doc + at, k);
      fast_ok = scanner.feed_in_place(lent.data() + kRoom, k, kRoom, false);
      if (fast_ok && last) fast_ok = scanner.feed(nullptr, 0, true);
    } else {
      fast_ok = scanner.feed(doc + at, k, last);
    }
    if (last) break;
  }
  if (!fast_ok) return 0;
  fast.flush();

  Recorder full(skipping, siblings);
  std::string error;
  if (!kavo::sheet::parse_xml_bytes(doc, n, full, error)) return 0;
  full.flush();

  if (fast.log != full.log) {
    std::fprintf(stderr, "fast scanner: %s\nexpat:        %s\n", fast.log.c_str(), full.log.c_str());
    std::abort();
  }
  return 0;
}

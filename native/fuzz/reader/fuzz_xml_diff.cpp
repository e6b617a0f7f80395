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
class Recorder : public XmlHandler {
 public:
  std::string log;
  void start(std::string_view name, const char** attrs) override {
    flush();
    log += "<" + std::string(name);
    for (int i = 0; attrs[i]; i += 2) {
      log += " " + std::string(attrs[i]) + "=\"" + attrs[i + 1] + "\"";
    }
    log += ">";
  }
  void end(std::string_view name) override {
    flush();
    log += "</" + std::string(name) + ">";
  }
  void text(const char* s, int len) override { pending_.append(s, static_cast<std::size_t>(len)); }
  void flush() {
    if (!pending_.empty()) log += "[" + pending_ + "]";
    pending_.clear();
  }

 private:
  std::string pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const char* doc = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  Recorder fast;
  kavo::sheet::XmlScanner scanner(fast);
  bool fast_ok = true;
  for (std::size_t i = 0; fast_ok; i += step) {
    const std::size_t at = std::min(i, n);
    const std::size_t k = std::min(step, n - at);
    const bool last = at + k == n;
    fast_ok = scanner.feed(doc + at, k, last);
    if (last) break;
  }
  if (!fast_ok) return 0;
  fast.flush();

  Recorder full;
  std::string error;
  if (!kavo::sheet::parse_xml_bytes(doc, n, full, error)) return 0;
  full.flush();

  if (fast.log != full.log) {
    std::fprintf(stderr, "fast scanner: %s\nexpat:        %s\n", fast.log.c_str(), full.log.c_str());
    std::abort();
  }
  return 0;
}

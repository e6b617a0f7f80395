/*
 * Reads the relationship parts of an Office Open XML package into Relationship lists whose targets
 * are resolved to archive part names, and uses the root list to find the workbook part.
 * read_relationships derives the .rels path from a part and streams it through RelsHandler.
 * find_by_type and find_by_id then return the first match in document order. Two cell-level
 * helpers follow: A1-style references and _xHHHH_ escapes.
 */
#include "sheet_reader/ooxml_package.hpp"

#include "sheet_reader/cell_text.hpp"

namespace kavo::sheet {

namespace {

// The trailing slash is kept: "xl/workbook.xml" gives "xl/", and a name with no slash gives the
// empty string.
std::string directory_of(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Joins a relationship target to the folder of its source part and folds "." and "..".
std::string resolve(const std::string& source_part, const std::string& target) {
  // A leading slash makes the target package-absolute: "/xl/styles.xml" becomes "xl/styles.xml".
  // From "xl/worksheets/sheet1.xml", "../media/a.png" joins to "xl/worksheets/../media/a.png" and
  // folds to "xl/media/a.png".
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1)
                                                           : directory_of(source_part) + target;
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= bound also takes the segment after the last slash. Empty segments are dropped, and a
  // ".." at the top is dropped rather than leaving the archive.
  while (i <= joined.size()) {
    auto slash = joined.find('/', i);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

class RelsHandler : public XmlHandler {
 public:
  RelsHandler(const std::string& source, std::vector<Relationship>& out) : source_(source), out_(out) {}
  void start(std::string_view name, const char** attrs) override {
    if (name != "Relationship") return;
    const char* id = attribute(attrs, "Id");
    const char* type = attribute(attrs, "Type");
    const char* target = attribute(attrs, "Target");
    const char* mode = attribute(attrs, "TargetMode");
    if (!id || !type || !target) return;
    if (mode && std::string_view(mode) == "External") return;
    out_.push_back(Relationship{id, type, resolve(source_, target)});
  }
  void end(std::string_view) override {}
  void text(const char*, int) override {}

 private:
  std::string source_;
  std::vector<Relationship>& out_;
};

}  // namespace

bool read_relationships(const ZipArchive& zip, const std::string& part,
                        std::vector<Relationship>& out, std::string& error) {
  std::string dir = directory_of(part);
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". out is cleared first, so a missing rels
  // part leaves it empty.
  std::string rels = dir + "_rels/" + part.substr(dir.size()) + ".rels";
  out.clear();
  if (!zip.has(rels)) return true;
  RelsHandler h(part, out);
  return parse_xml_entry(zip, rels, h, error);
}

std::string find_workbook_part(const ZipArchive& zip, const std::string& fallback) {
  std::vector<Relationship> rels;
  std::string error;
  // The root relationships belong to the package itself, whose "part name" is empty.
  if (zip.has("_rels/.rels")) {
    RelsHandler h("", rels);
    // A rels part that fails to parse, or that has no officeDocument relationship, also gives the
    // fallback.
    if (parse_xml_entry(zip, "_rels/.rels", h, error)) {
      if (const Relationship* r = find_by_type(rels, "officeDocument")) return r->target;
    }
  }
  return fallback;
}

const Relationship* find_by_type(const std::vector<Relationship>& rels, const std::string& suffix) {
  // The leading "/" makes the suffix match only a whole last segment of the type URI.
  std::string tail = "/" + suffix;
  for (const auto& r : rels)
    if (r.type.size() >= tail.size() && r.type.compare(r.type.size() - tail.size(), tail.size(), tail) == 0)
      return &r;
  return nullptr;
}

const Relationship* find_by_id(const std::vector<Relationship>& rels, const std::string& id) {
  for (const auto& r : rels)
    if (r.id == id) return &r;
  return nullptr;
}

bool parse_cell_ref(const char* ref, std::uint32_t& col, std::uint64_t& row) {
  const char* p = ref;
  while (*p == '$') ++p;
  std::uint64_t c = 0;
  int letters = 0;
  // Letters are case-insensitive and count base 26 from A = 1: "$AB$12" gives 1*26+2 = 28, so
  // column 27 and row 11. The letter and digit limits keep both sums inside 64 bits, and trailing
  // characters are refused.
  for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); ++p) {
    if (++letters > 7) return false;
    c = c * 26 + static_cast<std::uint64_t>((*p | 0x20) - 'a' + 1);
  }
  if (letters == 0) return false;
  while (*p == '$') ++p;
  std::uint64_t r = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 12) return false;
    r = r * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (digits == 0 || r == 0 || *p != '\0') return false;
  if (c > 0xFFFFFFFFu) return false;
  col = static_cast<std::uint32_t>(c - 1);
  row = r - 1;
  return true;
}

void unescape_ooxml(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 6 < s.size() + 0 && i + 7 <= s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      std::uint32_t v = 0;
      bool hex = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
          hex = false;
          break;
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      if (hex) {
        // Surrogates cannot be encoded alone in UTF-8, so they become U+FFFD. "_x0041_" gives "A",
        // and an underscore that starts no valid escape is copied as is.
        if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
        append_utf8(out, v);
        i += 7;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  s = std::move(out);
}

}  // namespace kavo::sheet

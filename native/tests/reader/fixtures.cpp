#include "fixtures.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace reader_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qb-reader-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_zip(const fs::path& file, const ZipEntries& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    void* copy = malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    // The OpenDocument mimetype must be the first entry and stored.
    if (name == "mimetype") zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream o(file, std::ios::binary);
  o << bytes;
  if (!o) throw std::runtime_error("write failed: " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream i(file, std::ios::binary);
  std::stringstream ss;
  ss << i.rdbuf();
  return ss.str();
}

static const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
static const char* kDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

ZipEntries xlsx_package(const std::vector<XlsxSheet>& sheets,
                        const std::vector<std::string>& shared_strings) {
  ZipEntries z;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (std::size_t i = 0; i < sheets.size(); ++i)
    types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i + 1) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  if (!shared_strings.empty())
    types += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  types += "</Types>";
  z.emplace_back("[Content_Types].xml", types);
  z.emplace_back("_rels/.rels", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kRelsNs +
                                    "\"><Relationship Id=\"rId1\" Type=\"" + kDocRel +
                                    "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string wb = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"") +
                   kDocRel + "\"><sheets>";
  std::string rels = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kRelsNs + "\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\"" +
          (sheets[i].hidden ? " state=\"hidden\"" : "") + " r:id=\"rId" + n + "\"/>";
    // Absolute targets are allowed too; use one to exercise the resolution.
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kDocRel + "/worksheet\" Target=\"" +
            (i % 2 ? "/xl/worksheets/sheet" : "worksheets/sheet") + n + ".xml\"/>";
    z.emplace_back("xl/worksheets/sheet" + n + ".xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                       sheets[i].sheet_data + "</sheetData></worksheet>");
  }
  wb += "</sheets></workbook>";
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(kDocRel) + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (const auto& s : shared_strings) sst += "<si>" + s + "</si>";
    sst += "</sst>";
    z.emplace_back("xl/sharedStrings.xml", sst);
  }
  rels += "</Relationships>";
  z.emplace_back("xl/workbook.xml", wb);
  z.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return z;
}

ZipEntries ods_package(const std::vector<OdsTable>& tables) {
  ZipEntries z;
  z.emplace_back("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
  z.emplace_back("META-INF/manifest.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
                 "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
                 "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>");
  std::string c =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
      "office:version=\"1.2\"><office:body><office:spreadsheet>";
  for (const auto& t : tables) c += "<table:table table:name=\"" + t.name + "\">" + t.rows + "</table:table>";
  c += "</office:spreadsheet></office:body></office:document-content>";
  z.emplace_back("content.xml", c);
  return z;
}

namespace {

void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// UTF-8 to UTF-16LE for the test's own texts (no validation needed).
std::string utf16(const std::string& u8) {
  std::string out;
  for (std::size_t i = 0; i < u8.size();) {
    unsigned char b = static_cast<unsigned char>(u8[i]);
    std::uint32_t cp;
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(u8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    auto put = [&](std::uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string wide(const std::string& u8) {
  std::string w = utf16(u8);
  std::string s;
  put_u32(s, static_cast<std::uint32_t>(w.size() / 2));
  return s + w;
}

std::string record(std::uint32_t type, const std::string& body) {
  std::string r;
  if (type < 0x80) {
    r.push_back(static_cast<char>(type));
  } else {
    r.push_back(static_cast<char>((type & 0x7F) | 0x80));
    r.push_back(static_cast<char>(type >> 7));
  }
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    r.push_back(static_cast<char>(b));
  } while (n);
  return r + body;
}

std::string cell_head(const XlsbCell& c) {
  std::string s;
  put_u32(s, c.col);
  put_u32(s, 0);  // style 0, no flags
  return s;
}

}  // namespace

ZipEntries xlsb_package(const std::vector<XlsbSheet>& sheets, const std::vector<std::string>& shared_strings) {
  ZipEntries z;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>";
  for (std::size_t i = 0; i < sheets.size(); ++i)
    types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i + 1) +
             ".bin\" ContentType=\"application/vnd.ms-excel.worksheet\"/>";
  if (!shared_strings.empty())
    types += "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>";
  types += "</Types>";
  z.emplace_back("[Content_Types].xml", types);
  z.emplace_back("_rels/.rels", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kRelsNs +
                                    "\"><Relationship Id=\"rId1\" Type=\"" + kDocRel +
                                    "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>");
  std::string wb = record(0x83, "") + record(0x8F, "");  // BeginBook, BeginBundleShs
  std::string rels = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"") + kRelsNs + "\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    std::string body;
    put_u32(body, 0);                          // visible
    put_u32(body, static_cast<std::uint32_t>(i + 1));  // tab id
    body += wide("rId" + n) + wide(sheets[i].name);
    wb += record(0x9C, body);
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kDocRel + "/worksheet\" Target=\"worksheets/sheet" + n + ".bin\"/>";

    std::string sh = record(0x81, "") + record(0x91, "");  // BeginSheet, BeginSheetData
    std::int64_t last_row = -1;
    for (const auto& c : sheets[i].cells) {
      if (static_cast<std::int64_t>(c.row) != last_row) {
        std::string rh;
        put_u32(rh, c.row);
        put_u32(rh, 0);                  // ixfe
        rh += std::string("\x2C\x01", 2);  // height 300 twips
        rh += std::string(3, '\0');      // flags
        put_u32(rh, 0);                  // no column spans
        sh += record(0x00, rh);
        last_row = c.row;
      }
      std::string b = cell_head(c);
      std::uint32_t type = 0;
      switch (c.kind) {
        case XlsbCell::Blank: type = 0x01; break;
        case XlsbCell::Rk: type = 0x02; put_u32(b, c.bits); break;
        case XlsbCell::Error: type = 0x03; b.push_back(static_cast<char>(c.bits)); break;
        case XlsbCell::Bool: type = 0x04; b.push_back(static_cast<char>(c.bits)); break;
        case XlsbCell::Real: type = 0x05; b.append(reinterpret_cast<const char*>(&c.number), 8); break;
        case XlsbCell::String: type = 0x06; b += wide(c.text); break;
        case XlsbCell::SharedIndex: type = 0x07; put_u32(b, c.bits); break;
        case XlsbCell::RichString: type = 0x3E; b.push_back('\0'); b += wide(c.text); break;
        // A formula record carries its cached value, flags and the formula (here "=1" kept as
        // an empty token list: the value is what a reader shows).
        case XlsbCell::FormulaString: type = 0x08; b += wide(c.text); b += std::string(2, '\0'); put_u32(b, 0); put_u32(b, 0); break;
        case XlsbCell::FormulaNumber: type = 0x09; b.append(reinterpret_cast<const char*>(&c.number), 8); b += std::string(2, '\0'); put_u32(b, 0); put_u32(b, 0); break;
        case XlsbCell::FormulaBool: type = 0x0A; b.push_back(static_cast<char>(c.bits)); b += std::string(2, '\0'); put_u32(b, 0); put_u32(b, 0); break;
        case XlsbCell::FormulaError: type = 0x0B; b.push_back(static_cast<char>(c.bits)); b += std::string(2, '\0'); put_u32(b, 0); put_u32(b, 0); break;
      }
      sh += record(type, b);
    }
    sh += record(0x92, "") + record(0x82, "");  // EndSheetData, EndSheet
    z.emplace_back("xl/worksheets/sheet" + n + ".bin", sh);
  }
  wb += record(0x90, "") + record(0x84, "");  // EndBundleShs, EndBook
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(kDocRel) + "/sharedStrings\" Target=\"sharedStrings.bin\"/>";
    std::string sst;
    std::string head;
    put_u32(head, static_cast<std::uint32_t>(shared_strings.size()));
    put_u32(head, static_cast<std::uint32_t>(shared_strings.size()));
    sst += record(0x9F, head);
    for (const auto& s : shared_strings) sst += record(0x13, std::string(1, '\0') + wide(s));
    sst += record(0xA0, "");
    z.emplace_back("xl/sharedStrings.bin", sst);
  }
  rels += "</Relationships>";
  z.emplace_back("xl/workbook.bin", wb);
  z.emplace_back("xl/_rels/workbook.bin.rels", rels);
  return z;
}

int run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

bool soffice_convert(const std::vector<fs::path>& inputs, const std::string& format, const fs::path& out_dir) {
  TempDir profile;
  std::string cmd = "soffice -env:UserInstallation=file://" + profile.path().string() +
                    " --headless --norestore --convert-to " + format + " --outdir '" + out_dir.string() + "'";
  for (const auto& in : inputs) cmd += " '" + in.string() + "'";
  cmd += " >/dev/null 2>&1";
  return run(cmd) == 0;
}

fs::path shared_fixture_dir() {
  fs::path dir = fs::path(READER_TEST_BINARY_DIR) / "fixtures";
  fs::create_directories(dir);
  return dir;
}

FixtureLock::FixtureLock() {
  fd_ = ::open((shared_fixture_dir() / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

FixtureLock::~FixtureLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace reader_test

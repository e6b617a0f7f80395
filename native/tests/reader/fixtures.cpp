/*
 * Builds the files the reader tests read: zip packages in the xlsx, ods and xlsb layouts from
 * caller-supplied XML or cell lists, a compound file holding one binary stream, and LibreOffice
 * conversions of such packages. The *_package functions return ZipEntries, and write_zip turns
 * them into an archive with a fixed timestamp, so equal entries give equal bytes.
 * libreoffice_outputs relies on that. Under a FixtureLock on a file in the shared fixture folder,
 * it rebuilds the input in a TempDir and compares it with the stored copy. It reruns
 * soffice_convert only when the bytes differ or an output is missing.
 */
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

// mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder, which
// is why the template is kept in a writable string.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qb-reader-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Removes the folder and everything left in it; the error_code overload keeps a failed removal
// from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Entries are added in vector order, and a repeated name replaces the earlier entry because of
// ZIP_FL_OVERWRITE; each libzip failure becomes a runtime_error.
void write_zip(const fs::path& file, const ZipEntries& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // The buffer gets one extra byte so that an empty entry still allocates; the last argument of
    // zip_source_buffer hands the buffer to libzip, which frees it.
    void* copy = malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    // A fixed time keeps the archive's bytes the same from run to run.
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), 1704067200, 0);
    // The OpenDocument mimetype must be the first entry and stored.
    if (name == "mimetype") zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // Nothing reaches the disk until zip_close, which also reports any write error.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Replaces the file's contents; a failed open or write leaves the stream failed, and that is
// reported.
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

// Sheet names, sheet_data and each shared string are pasted in unescaped, so callers pass ready
// XML: sheet_data holds the rows, and each shared string holds the inner content of one si
// element.
ZipEntries xlsx_package(const std::vector<XlsxSheet>& sheets,
                        const std::vector<std::string>& shared_strings) {
  ZipEntries z;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  // Sheet i gets the number i + 1, which is also its sheetId, the number in its rId and the number
  // in its file name.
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
  // With two sheets the targets are worksheets/sheet1.xml, relative to xl/, and
  // /xl/worksheets/sheet2.xml, absolute from the package root.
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
  // rIdS cannot clash with the numbered sheet ids; the part and its content type are written only
  // when there are shared strings.
  if (!shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(kDocRel) + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (const auto& s : shared_strings) sst += "<si>" + s + "</si>";
    sst += "</sst>";
    z.emplace_back("xl/sharedStrings.xml", sst);
  }
  rels += "</Relationships>";
  // The workbook and its rels are added last because their strings are complete only after the
  // sheet loop.
  z.emplace_back("xl/workbook.xml", wb);
  z.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return z;
}

// mimetype is pushed first because write_zip keeps vector order, and write_zip stores that entry
// uncompressed; table rows are pasted in as given.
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

// Little-endian: 0x0102 becomes the bytes 02 01 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// UTF-8 to UTF-16LE for the test's own texts (no validation needed).
std::string utf16(const std::string& u8) {
  std::string out;
  for (std::size_t i = 0; i < u8.size();) {
    unsigned char b = static_cast<unsigned char>(u8[i]);
    std::uint32_t cp;
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. The mask 0x7F >> len keeps 5, 4 or 3 payload bits for two, three or four
    // bytes.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(u8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    auto put = [&](std::uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above the BMP become a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, which gives 0xD83D and 0xDE00.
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

// The length-prefixed form is a u32 count of UTF-16 units, not bytes, followed by the units;
// "rId1" gives 4 followed by eight bytes.
std::string wide(const std::string& u8) {
  std::string w = utf16(u8);
  std::string s;
  put_u32(s, static_cast<std::uint32_t>(w.size() / 2));
  return s + w;
}

// In this record header a type below 0x80 takes one byte. Any other type takes two 7-bit groups
// with the high bit set on the first, so 0x9C becomes 9C 01. Only types below 0x4000 fit.
std::string record(std::uint32_t type, const std::string& body) {
  std::string r;
  if (type < 0x80) {
    r.push_back(static_cast<char>(type));
  } else {
    r.push_back(static_cast<char>((type & 0x7F) | 0x80));
    r.push_back(static_cast<char>(type >> 7));
  }
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  // The body size is written in 7-bit groups, low group first, with 0x80 marking that more follow;
  // 200 becomes C8 01, and an empty body still writes a single 0.
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    r.push_back(static_cast<char>(b));
  } while (n);
  return r + body;
}

// Compact cell records leave out the column, so only the long form writes it before the style
// word.
std::string cell_head(const XlsbCell& c) {
  std::string s;
  if (!c.compact) put_u32(s, c.col);
  put_u32(s, 0);  // style 0, no flags
  return s;
}

}  // namespace

// Mirrors xlsx_package, but the workbook, sheets and shared strings are record streams built with
// record(). A row header is written whenever a cell's row differs from the previous cell's, so
// cells of one row must be adjacent; every sheet target is relative.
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
    // -1 matches no row, so the first cell always gets a row header.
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
      // Each kind appends its payload after the head: bits carries the RK word, the error or bool
      // byte, or the shared string index, and number is copied as eight bytes in host byte order.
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
      // The compact records 0x0C to 0x12 follow the order of the first seven long ones.
      if (c.compact && type >= 0x01 && type <= 0x07) type += 0x0B;
      // A compact Blank (0x01) becomes 0x0C and a compact SharedIndex (0x07) becomes 0x12; the
      // formula kinds have no compact form and keep their type.
      sh += record(type, b);
    }
    sh += record(0x92, "") + record(0x82, "");  // EndSheetData, EndSheet
    z.emplace_back("xl/worksheets/sheet" + n + ".bin", sh);
  }
  wb += record(0x90, "") + record(0x84, "");  // EndBundleShs, EndBook
  // The shared strings stream opens with the count written twice, and each string record has a
  // zero flag byte before its text.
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

// Returns the command's exit status, -1 when std::system could not run it, and 128 when the shell
// ended without exiting normally, as on a signal.
int run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// Each call gets a fresh profile folder, removed on return, so conversions never share a user
// profile; all output is discarded. Success means only that soffice exited with 0, not that a file
// was produced.
bool soffice_convert(const std::vector<fs::path>& inputs, const std::string& format, const fs::path& out_dir) {
  TempDir profile;
  std::string cmd = "soffice -env:UserInstallation=file://" + profile.path().string() +
                    " --headless --norestore --convert-to " + format + " --outdir '" + out_dir.string() + "'";
  for (const auto& in : inputs) cmd += " '" + in.string() + "'";
  cmd += " >/dev/null 2>&1";
  return run(cmd) == 0;
}

// READER_TEST_BINARY_DIR comes from the build; create_directories does nothing when the folder
// already exists.
fs::path shared_fixture_dir() {
  fs::path dir = fs::path(READER_TEST_BINARY_DIR) / "fixtures";
  fs::create_directories(dir);
  return dir;
}

// LOCK_EX blocks until every other holder, in any process, has released the lock. If the lock file
// cannot be opened, no lock is taken and construction still succeeds. O_CLOEXEC keeps commands
// started through run from inheriting the descriptor.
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

namespace reader_test {

// formats and extensions are parallel: extensions[i] names the file soffice makes for formats[i],
// and formats must not be longer than extensions. The paths are returned whether or not each
// conversion succeeded, so callers check that each file exists.
std::vector<fs::path> libreoffice_outputs(const std::string& name, const ZipEntries& entries,
                                          const std::vector<std::string>& formats,
                                          const std::vector<std::string>& extensions) {
  // For the name dates.xlsx and the extension ods, the output is dates-lo.ods in the shared
  // folder.
  fs::path shared = shared_fixture_dir();
  fs::path input = shared / name;
  std::vector<fs::path> outs;
  std::string stem = input.stem().string();
  // Outputs carry a suffix of their own, so an xlsx made from an xlsx never replaces its input.
  for (const auto& ext : extensions) outs.push_back(shared / (stem + "-lo." + ext));

  // The lock covers the comparison, the rewrite and every conversion, so two test processes never
  // rebuild the same fixtures at once.
  FixtureLock lock;
  // The input is rebuilt in a private folder and compared with the stored one: zip output is
  // deterministic for the same entries, so equal bytes mean the conversions are current.
  TempDir scratch;
  write_zip(scratch / name, entries);
  std::string fresh = read_file(scratch / name);
  bool current = fs::exists(input) && read_file(input) == fresh;
  for (const auto& o : outs) current = current && fs::exists(o);
  // Old outputs are removed before converting, so a failed conversion leaves its output missing,
  // and the next run then sees the fixtures as not current and tries again.
  if (!current) {
    write_file(input, fresh);
    for (std::size_t i = 0; i < formats.size(); ++i) {
      fs::remove(outs[i]);
      // Each conversion runs in its own output folder, so an xlsx input converted to xlsx does
      // not overwrite itself.
      TempDir out;
      if (soffice_convert({input}, formats[i], out.path())) {
        // soffice names its result after the input's stem, with the extension of the target
        // format.
        fs::path produced = out / (stem + "." + extensions[i]);
        if (fs::exists(produced)) fs::copy_file(produced, outs[i], fs::copy_options::overwrite_existing);
      }
    }
  }
  return outs;
}

}  // namespace reader_test

namespace reader_test {

// Little-endian byte strings; le64f copies the double's eight bytes in host byte order.
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64f(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// A BIFF record: a u16 type, a u16 body length, then the body.
std::string biff_record(std::uint16_t type, const std::string& body) {
  return le16(type) + le16(static_cast<std::uint16_t>(body.size())) + body;
}

// Wraps one stream in a compound file with 512-byte sectors: first the FAT sectors, then one
// directory sector, then the stream's sectors, appended in that same order at the end.
std::string compound_file(const std::string& stream_name, std::string stream) {
  const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  // Short streams are padded with zeros to 4096 bytes, the cutoff written at 0x38, so the stream
  // sits in regular sectors and no mini stream is needed; the recorded size includes this padding.
  if (stream.size() < 4096) stream.resize(4096, '\0');
  std::size_t stream_len = stream.size();
  stream.resize((stream.size() + 511) / 512 * 512, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(stream.size() / 512);
  // Each FAT sector holds 128 entries, which must cover the FAT sectors themselves, the directory
  // sector and the n stream sectors; a 4096-byte stream has n = 8 and fits in one FAT sector.
  std::uint32_t nfat = 1;
  while (nfat * 128 < nfat + 1 + n) ++nfat;
  std::uint32_t dir_sector = nfat, first = nfat + 1;

  std::string h(512, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  h.replace(0, 8, reinterpret_cast<const char*>(sig), 8);
  h.replace(0x18, 2, le16(0x3E));
  h.replace(0x1A, 2, le16(3));
  h.replace(0x1C, 2, le16(0xFFFE));
  // A sector shift of 9 matches the 512-byte sectors used throughout.
  h.replace(0x1E, 2, le16(9));
  h.replace(0x20, 2, le16(6));
  h.replace(0x2C, 4, le32(nfat));
  h.replace(0x30, 4, le32(dir_sector));
  h.replace(0x38, 4, le32(4096));
  // There is no mini FAT and no extra DIFAT sector, so only the 109 header slots list FAT sectors,
  // and nfat must stay at or below 109.
  h.replace(0x3C, 4, le32(kEnd));
  h.replace(0x44, 4, le32(kEnd));
  for (std::uint32_t i = 0; i < 109; ++i) h.replace(0x4C + 4 * i, 4, le32(i < nfat ? i : kFree));

  std::string fat;
  // With nfat = 1 and n = 8, sector 0 is a FAT sector and sector 1 is the directory, ending its
  // chain. Sectors 2 to 9 each chain to the next, and sector 9 ends the chain.
  for (std::uint32_t i = 0; i < nfat * 128; ++i) {
    std::uint32_t v = kFree;
    if (i < nfat) v = kFatSect;
    else if (i == dir_sector) v = kEnd;
    else if (i >= first && i < first + n) v = i + 1 == first + n ? kEnd : i + 1;
    fat += le32(v);
  }

  // Names are written as UTF-16 by putting each byte in the low half, so they must be ASCII and at
  // most 31 characters to stay before the length field at 0x40. The length counts the terminator:
  // 22 bytes for Root Entry.
  auto entry = [](const std::string& name, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                  std::uint32_t size) {
    std::string e(128, '\0');
    for (std::size_t i = 0; i < name.size(); ++i) e[2 * i] = name[i];
    e.replace(0x40, 2, le16(static_cast<std::uint16_t>((name.size() + 1) * 2)));
    e[0x42] = static_cast<char>(type);
    e[0x43] = 1;  // black
    e.replace(0x44, 4, le32(0xFFFFFFFF));
    e.replace(0x48, 4, le32(0xFFFFFFFF));
    e.replace(0x4C, 4, le32(child));
    e.replace(0x74, 4, le32(start));
    e.replace(0x78, 4, le32(size));
    return e;
  };
  // The root holds no data, with start at end of chain and size 0, and its child is entry 1, the
  // single stream.
  std::string dir = entry("Root Entry", 5, 1, kEnd, 0) +
                    entry(stream_name, 2, 0xFFFFFFFF, first, static_cast<std::uint32_t>(stream_len));
  // Two unused entries with no siblings and no child fill the directory sector to 512 bytes.
  std::string empty(128, '\0');
  empty.replace(0x44, 4, le32(0xFFFFFFFF));
  empty.replace(0x48, 4, le32(0xFFFFFFFF));
  empty.replace(0x4C, 4, le32(0xFFFFFFFF));
  dir += empty + empty;
  // Sector k starts at byte 512 * (k + 1), so joining the parts in this order puts every sector
  // where the header and the FAT say it is.
  return h + fat + dir + stream;
}

}  // namespace reader_test

/*
 * Converts one text and a list of picture files into a docx file on disk. convert_docx reads and
 * decodes each picture, then builds every XML part as a string. It numbers the pictures from 1 in
 * three places that must agree: the drawing paragraphs, the document relationships and the media
 * part names. package() zips the parts into a memory buffer, and write_whole_file() then writes
 * that buffer to the output path in one go. The XML helpers take no shared state and can be called
 * in any order, but each part string must stay alive until package() has closed the archive.
 */
#include "docx/docx_builder.hpp"
#include "lib/fd_write.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "docx/image_decode.hpp"
#include "lib/utf8.hpp"

namespace kavo::docx {
namespace {

// One picture ready to embed: its PNG bytes and its displayed size in EMU. The size is pixels
// times kEmuPerPixel, so a 96-pixel side becomes 914400 EMU, one inch.
struct Picture {
  std::vector<std::uint8_t> png;
  long long cx = 0;
  long long cy = 0;
};

// Reads a whole regular file; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  // c_str() would cut a path with an embedded NUL short and open a different file, so such a path
  // yields nothing before open is tried.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before it got any data is retried, not taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a folder reads as EISDIR here
    }
    // Only a zero-length read, end of file, ends the loop.
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// Text content for XML. A carriage return is written as a character reference, since a parser
// would otherwise turn it into a line feed; characters that XML 1.0 cannot hold at all (NUL and
// the other C0 controls, U+FFFE, U+FFFF) are left out, as a document holding them does not open.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // next_code_point moves pos past one code point, so start..pos is that code point's span in
    // the source.
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#xD;"; break;
      // Tab and line feed are the only C0 controls XML accepts, so they pass through here before
      // the default branch drops the rest.
      case '\t': case '\n': out += char(cp); break;
      default:
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) break;
        // U+FFFD is written from a fresh encoding, not from the source bytes at start..pos, so the
        // output holds the encoded replacement character whatever bytes produced it.
        if (cp == 0xFFFD) {
          append_utf8(out, cp);
        } else {
          // Every other code point is copied as its original bytes, unchanged.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  return out;
}

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Declares the part types: rels and xml by extension, png for every embedded picture, and an
// override naming word/document.xml as the main document.
std::string content_types() {
  return std::string(kXmlHead) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Default Extension=\"png\" ContentType=\"image/png\"/>"
         "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "</Types>";
}

// The root relationship points at word/document.xml, the exact name convert_docx gives the main
// part.
std::string package_relationships() {
  return std::string(kXmlHead) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/>"
         "</Relationships>";
}

// Adds one image relationship per picture, numbered from 1. Id rIdImageN and target
// media/imageN.png must match picture_paragraph's r:embed and the part names convert_docx adds;
// picture 2 gives rIdImage2 and word/media/image2.png.
std::string document_relationships(std::size_t pictures) {
  std::string xml = std::string(kXmlHead) +
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 1; i <= pictures; ++i) {
    const std::string n = std::to_string(i);
    xml += "<Relationship Id=\"rIdImage" + n +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"media/image" +
           n + ".png\"/>";
  }
  return xml + "</Relationships>";
}

// number is 1-based and serves as the drawing ids and as the image relationship suffix. The same
// EMU extent is written into both wp:extent and a:ext, so the picture shows at its decoded pixel
// size.
std::string picture_paragraph(std::size_t number, const Picture& picture) {
  const std::string n = std::to_string(number);
  const std::string extent = "cx=\"" + std::to_string(picture.cx) + "\" cy=\"" + std::to_string(picture.cy) + "\"";
  return "<w:p><w:r><w:drawing>"
         "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
         "<wp:extent " + extent + "/>"
         "<wp:docPr id=\"" + n + "\" name=\"Picture " + n + "\"/>"
         "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
         "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
         "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + n + "\" name=\"image" + n + ".png\"/><pic:cNvPicPr/></pic:nvPicPr>"
         "<pic:blipFill><a:blip r:embed=\"rIdImage" + n + "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
         "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext " + extent + "/></a:xfrm>"
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
         "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

std::string document(const std::vector<Picture>& pictures, const std::optional<std::string>& text) {
  std::string xml = std::string(kXmlHead) +
      "<w:document"
      " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
      " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
      " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
      " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
      " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
      "<w:body>";
  // Picture paragraphs come first, in input order, and the text paragraph follows them.
  for (std::size_t i = 0; i < pictures.size(); ++i) xml += picture_paragraph(i + 1, pictures[i]);
  // When text is absent no text paragraph is written at all; xml:space="preserve" keeps leading
  // and trailing spaces.
  if (text) xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_text(*text) + "</w:t></w:r></w:p>";
  // A4 portrait with the builder's default margins, in twentieths of a point.
  xml += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
         "<w:pgMar w:top=\"1985\" w:right=\"1701\" w:bottom=\"1701\" w:left=\"1701\""
         " w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr>";
  return xml + "</w:body></w:document>";
}

// Deleter that lets the buffer source drop its reference on every return path of package().
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Packs the parts into a zip archive in memory, each part deflate-compressed.
std::optional<std::vector<std::uint8_t>> package(
    std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty, growable memory buffer that the archive is written into.
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!buffer) return std::nullopt;
  zip_source_keep(buffer.get());  // the archive releases one reference when it is closed
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // A failed open never took the source, so this drops the extra reference from zip_source_keep;
    // the unique_ptr then drops the last one.
    zip_source_free(buffer.get());
    return std::nullopt;
  }
  for (auto& [name, bytes] : parts) {
    // With freep 0, zip_source_buffer neither copies nor frees the bytes. Each part string must
    // therefore stay alive and unchanged until zip_close, which is why parts belongs to
    // convert_docx and is passed by reference.
    zip_source_t* part = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = part == nullptr ? -1 : zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8);
    if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0) < 0) {
      // Once zip_file_add succeeds the archive owns the source and zip_discard frees it, so only a
      // source that was never added is freed here.
      if (part != nullptr && index < 0) zip_source_free(part);
      zip_discard(archive);
      return std::nullopt;
    }
  }
  // Compression and the actual writing into the buffer happen inside zip_close, so a failure here
  // can come from any part.
  if (zip_close(archive) < 0) {
    zip_discard(archive);
    return std::nullopt;
  }
  zip_stat_t stat;
  // After zip_close the buffer holds the finished archive; stat gives its length, and opening it
  // starts reading from the first byte.
  if (zip_source_stat(buffer.get(), &stat) < 0 || zip_source_open(buffer.get()) < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(stat.size);
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  // A read that returns fewer bytes than stat reported counts as a failure.
  if (got < 0 || zip_uint64_t(got) != stat.size) return std::nullopt;
  return bytes;
}

// Returns nullopt on success, otherwise a message naming the step (create, write or close), the
// path and the errno text. O_TRUNC replaces any old content, and the process umask reduces mode
// 0666.
std::optional<std::string> write_whole_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (path.find('\0') != std::string::npos) return std::string("path holds a NUL character");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string("create ") + path + ": " + std::strerror(errno);
  if (const int err = kavo::write_all(fd, bytes.data(), bytes.size()); err != 0) {
    ::close(fd);
    return std::string("write ") + path + ": " + std::strerror(err);
  }
  // close can report a write error that surfaced late, so its result decides success too.
  if (::close(fd) != 0) return std::string("close ") + path + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

DocxOutcome convert_docx(const std::string& text, const std::vector<std::string>& picture_paths,
                         const std::string& output_path) {
  std::vector<Picture> pictures;
  for (const std::string& path : picture_paths) {
    const auto bytes = read_file(path);
    if (!bytes) continue;  // unreadable pictures are left out without a word
    DecodeResult decoded = decode_image(bytes->data(), bytes->size());
    // A picture that reads but does not decode ends the whole conversion before the output path is
    // opened.
    if (!decoded.image) return {DocxOutcome::Kind::Internal, path + ": " + decoded.error};
    auto png = encode_png(*decoded.image);
    if (!png) return {DocxOutcome::Kind::Internal, path + ": PNG encoding failed"};
    // An 800 x 600 picture gets an extent of 7620000 x 5715000 EMU.
    pictures.push_back(Picture{std::move(*png), decoded.image->width * kEmuPerPixel,
                               decoded.image->height * kEmuPerPixel});
  }
  std::optional<std::string> paragraph_text;
  // Empty text gives no paragraph. Line feeds are removed rather than turned into breaks, so
  // "a\nb" becomes "ab", while carriage returns stay and xml_text writes them as &#xD;.
  if (!text.empty()) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
      if (c != '\n') kept.push_back(c);
    }
    paragraph_text = std::move(kept);
  }

  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back("[Content_Types].xml", content_types());
  parts.emplace_back("_rels/.rels", package_relationships());
  parts.emplace_back("word/document.xml", document(pictures, paragraph_text));
  parts.emplace_back("word/_rels/document.xml.rels", document_relationships(pictures.size()));
  // Picture i gets the 1-based part name imageN.png, matching rIdImageN in document_relationships.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    parts.emplace_back("word/media/image" + std::to_string(i + 1) + ".png",
                       std::string(pictures[i].png.begin(), pictures[i].png.end()));
    // The PNG bytes were just copied into the part string, so this buffer is released to avoid
    // holding both copies while packing.
    pictures[i].png = {};
  }
  // parts lives in this function until package() returns, which keeps every zip source's bytes
  // valid through zip_close.
  const auto bytes = package(parts);
  if (!bytes) return {DocxOutcome::Kind::Internal, "building the zip package failed"};
  // Only here, with the whole package already built, is output_path opened.
  if (auto err = write_whole_file(output_path, *bytes)) return {DocxOutcome::Kind::WriteFailed, *err};
  return {};
}

}  // namespace kavo::docx

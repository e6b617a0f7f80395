/*
 * Builds update-test inputs in memory: an AES-256-GCM bundle container made with OpenSSL, zip
 * archives made with libzip, and byte-level edits to the headers of a finished single-entry
 * archive. make_zip writes into a growable libzip buffer source and copies the closed archive back
 * out as a string, and make_patch_package wraps a container as the usual one-entry package. Each
 * header editor finds the central header through the end record and patches the same field in both
 * the local and the central copy, so the two stay consistent. Every failed library step throws
 * std::runtime_error through need.
 */
#include "support/patch_fixtures.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <memory>
#include <stdexcept>

#include "instances/embedded_values.hpp"

namespace qb::test_support {

namespace {
// Turns each failed step into a std::runtime_error prefixed "fixture: ", so a test sees which step
// broke.
void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}
// Little-endian field readers and writers for zip headers: le16 on the bytes 0x34 0x12 gives
// 0x1234. There are no bounds checks, so callers must pass offsets inside the archive.
std::uint32_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
}
std::uint32_t le32(const std::string& s, std::size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }
void put16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xffff);
  put16(s, at + 2, v >> 16);
}
// Scans backwards from the last offset where a 22-byte end-of-central-directory record fits,
// looking for its signature. It returns the central directory offset stored 16 bytes into that
// record, which in a one-entry archive is that entry's central header.
std::size_t central_header(const std::string& zip) {
  for (std::size_t at = zip.size() - 22 + 1; at-- > 0;)
    if (le32(zip, at) == 0x06054b50) return le32(zip, at + 16);
  throw std::runtime_error("fixture: no end record");
}
// Calls fn(offset of the field's data) for the WinZip AES extra field in the local and the
// central header.
template <class F>
void each_aes_field(std::string& zip, F fn) {
  // Each extra-field record is a 2-byte id, a 2-byte data size and then the data, so p steps by 4
  // + size. Only records with the WinZip AES id 0x9901 reach fn.
  auto walk = [&](std::size_t extra, std::size_t len) {
    for (std::size_t p = extra; p + 4 <= extra + len; p += 4 + le16(zip, p + 2))
      if (le16(zip, p) == 0x9901) fn(p + 4);
  };
  // The local header has 30 fixed bytes, then the name (length at 26), then the extra field
  // (length at 28). For "f.bundle" the extra field starts at 38.
  walk(30 + le16(zip, 26), le16(zip, 28));
  std::size_t c = central_header(zip);
  // The central header has 46 fixed bytes, with the name length at 28 and the extra length at 30.
  walk(c + 46 + le16(zip, c + 28), le16(zip, c + 30));
}
}  // namespace

std::string bundle_password() { return unscramble_embedded_bytes(embedded::bundle_secret); }

std::string make_bundle_container(std::string_view plain, std::string key, std::string nonce) {
  if (key.empty()) {
    auto k = derive_bundle_key();
    key.assign(reinterpret_cast<const char*>(k.data()), k.size());
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  need(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(nonce.data())) == 1, "gcm init");
  std::string out = "KAVB";
  out.push_back('\x01');
  out += nonce;
  // GCM adds no padding, so n + m ends equal to plain.size(). The 16 extra bytes are only slack,
  // trimmed by the resize below.
  std::string cipher(plain.size() + 16, '\0');
  int n = 0, m = 0;
  need(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1,
       "gcm update");
  need(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &m) == 1, "gcm final");
  cipher.resize(static_cast<std::size_t>(n + m));
  std::string tag(16, '\0');
  // The tag can be read only after EncryptFinal has completed it.
  need(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1, "gcm tag");
  return out + cipher + tag;
}

std::string make_zip(const std::vector<ZipEntrySpec>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  need(buffer, "buffer");
  // Takes an extra reference so that zip_close, which releases the archive's source, leaves buffer
  // alive for reading the written bytes back.
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  need(z, "open");
  std::vector<std::string> passwords;
  // Reserving up front stops push_back from reallocating, so each stored password string stays at
  // its address until zip_close.
  passwords.reserve(entries.size());
  for (const auto& e : entries) {
    // With freep 0, libzip reads e.data in place rather than from a copy, and only during
    // zip_close. The entries therefore stay referenced until then.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    need(s, "entry source");
    zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    need(i >= 0, "add");
    // Any method other than store or deflate selects bzip2.
    zip_int32_t method = e.method == ZipMethod::store ? ZIP_CM_STORE
                         : e.method == ZipMethod::deflate ? ZIP_CM_DEFLATE
                                                          : ZIP_CM_BZIP2;
    need(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0) == 0, "compression");
    if (e.crypt != ZipCrypt::none) {
      // Anything other than traditional, aes128 or aes192 selects AES-256.
      zip_uint16_t em = e.crypt == ZipCrypt::traditional ? ZIP_EM_TRAD_PKWARE
                        : e.crypt == ZipCrypt::aes128    ? ZIP_EM_AES_128
                        : e.crypt == ZipCrypt::aes192    ? ZIP_EM_AES_192
                                                         : ZIP_EM_AES_256;
      passwords.push_back(e.password.empty() ? bundle_password() : e.password);
      need(zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), em, passwords.back().c_str()) == 0,
           "encryption");
    }
  }
  need(zip_close(z) == 0, zip_strerror(z));
  zip_stat_t st;
  need(zip_source_stat(buffer, &st) == 0, "stat");
  // The buffer source now holds the finished archive; it is reopened for reading and copied out
  // whole.
  need(zip_source_open(buffer) == 0, "reopen");
  std::string out(static_cast<std::size_t>(st.size), '\0');
  need(zip_source_read(buffer, out.data(), out.size()) == static_cast<zip_int64_t>(out.size()), "read");
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string make_patch_package(std::string_view container) {
  // The empty password makes make_zip substitute bundle_password().
  return make_zip({ZipEntrySpec{"f.bundle", std::string(container), ZipMethod::deflate, ZipCrypt::aes256, ""}});
}

void set_entry_crc(std::string& zip, std::uint32_t crc) {
  // The CRC sits at offset 14 of the local header and offset 16 of the central header.
  put32(zip, 14, crc);
  put32(zip, central_header(zip) + 16, crc);
}

std::uint32_t entry_crc(const std::string& zip) { return le32(zip, central_header(zip) + 16); }

// The vendor version is the first two bytes of the AES field data: 1 means AE-1 and 2 means AE-2.
// This throws unless exactly two such fields were patched in total.
void set_aes_vendor_version(std::string& zip, unsigned version) {
  int seen = 0;
  each_aes_field(zip, [&](std::size_t at) {
    put16(zip, at, version);
    ++seen;
  });
  need(seen == 2, "AES fields");
}

void set_uncompressed_size(std::string& zip, std::uint32_t size) {
  // The uncompressed size sits at offset 22 in the local header and offset 24 in the central
  // header.
  put32(zip, 22, size);
  put32(zip, central_header(zip) + 24, size);
}

}  // namespace qb::test_support

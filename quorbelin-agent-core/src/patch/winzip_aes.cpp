/*
 * Reads just enough of a zip archive's end record and first central-directory header to learn the
 * WinZip AES vendor version, decrypts the raw data of a WinZip AES entry with OpenSSL, and
 * inflates raw deflate data with zlib under a size cap. The three functions share no state. The
 * decrypted data of a deflated entry is still raw deflate data, which is the input
 * inflate_raw_capped takes. Every failure comes back as a short message that names the cause.
 */
#include "patch/winzip_aes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace qb {

namespace {

// Little-endian readers that index without checks, so the caller must keep at+1 (le16) or at+3
// (le32) inside s.
std::uint32_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
}
std::uint32_t le32(std::string_view s, std::size_t at) {
  return le16(s, at) | le16(s, at + 2) << 16;
}

// These are the zip signatures of the end-of-central-directory record and of a central file
// header, read as little-endian words, plus the header ID of the WinZip AES extra field.
constexpr std::uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kWinZipAesExtraId = 0x9901;
// The stored authentication code is the first 10 bytes of the HMAC-SHA1, and the PBKDF2 round
// count is fixed by the WinZip AES format.
constexpr std::size_t kAuthCodeBytes = 10;
constexpr int kPbkdf2Rounds = 1000;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::optional<unsigned> winzip_aes_vendor_version(std::string_view a) {
  if (a.size() < 22) return std::nullopt;
  // The end record is the last 22 bytes plus at most a 65,535-byte comment.
  std::size_t lowest = a.size() >= 22 + 65535 ? a.size() - 22 - 65535 : 0;
  // The scan runs backwards from the last place a 22-byte record fits, so the signature nearest
  // the end wins. For a 70,000-byte archive it stops at offset 4,443; for a 100-byte one it begins
  // at offset 78.
  for (std::size_t at = a.size() - 22 + 1; at-- > lowest;) {
    if (le32(a, at) != kEndOfDirectorySig) continue;
    std::uint32_t dir_offset = le32(a, at + 16);
    if (dir_offset == 0xFFFFFFFFu) return std::nullopt;  // zip64: left to the library
    // A central header has 46 fixed bytes, and its name and extra-field lengths sit at offsets 28
    // and 30. Bounds are tested by subtraction so that an offset plus a length cannot overflow.
    if (dir_offset > a.size() || a.size() - dir_offset < 46) return std::nullopt;
    if (le32(a, dir_offset) != kCentralHeaderSig) return std::nullopt;
    std::size_t name_len = le16(a, dir_offset + 28), extra_len = le16(a, dir_offset + 30);
    std::size_t extra = dir_offset + 46 + name_len;
    if (extra > a.size() || a.size() - extra < extra_len) return std::nullopt;
    std::string_view fields = a.substr(extra, extra_len);
    // Each extra field is a 2-byte ID, a 2-byte length and the data. A field whose length runs
    // past the block ends the search with nothing.
    for (std::size_t p = 0; p + 4 <= fields.size();) {
      std::uint32_t id = le16(fields, p), len = le16(fields, p + 2);
      if (fields.size() - p - 4 < len) return std::nullopt;
      // The vendor version is the first two data bytes of the AES field.
      if (id == kWinZipAesExtraId && len >= 7) return le16(fields, p + 4);
      p += 4 + len;
    }
    // Only the first signature found is tried. If its directory lacks the AES field, the answer is
    // none, and earlier bytes are never searched.
    return std::nullopt;
  }
  return std::nullopt;
}

// For 256 bits, key_len is 32 and salt_len is 16, PBKDF2 yields 66 bytes, and raw must hold at
// least 16 + 2 + 10 = 28 bytes.
Result<std::string> winzip_aes_decrypt(std::string_view raw, unsigned key_bits, std::string_view password) {
  const EVP_CIPHER* ecb = key_bits == 128   ? EVP_aes_128_ecb()
                          : key_bits == 192 ? EVP_aes_192_ecb()
                          : key_bits == 256 ? EVP_aes_256_ecb()
                                            : nullptr;
  if (!ecb) return fail("unsupported AES key length");
  const std::size_t key_len = key_bits / 8, salt_len = key_len / 2;
  if (raw.size() < salt_len + 2 + kAuthCodeBytes) return fail("AES entry too short");
  std::string_view salt = raw.substr(0, salt_len);
  std::string_view verifier = raw.substr(salt_len, 2);
  // The ciphertext is everything between the verifier and the code, and it may be empty.
  std::string_view cipher = raw.substr(salt_len + 2, raw.size() - salt_len - 2 - kAuthCodeBytes);
  std::string_view code = raw.substr(raw.size() - kAuthCodeBytes);

  // Encryption key, authentication key and the two verifier bytes, in this order.
  std::vector<unsigned char> keys(2 * key_len + 2);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPbkdf2Rounds, EVP_sha1(), static_cast<int>(keys.size()), keys.data()) != 1)
    return fail("key derivation failed");
  // The verifier is checked before the HMAC, so a wrong password is reported apart from damaged
  // data, and the comparison takes constant time.
  bool verifier_ok = CRYPTO_memcmp(keys.data() + 2 * key_len, verifier.data(), 2) == 0;
  if (!verifier_ok) {
    OPENSSL_cleanse(keys.data(), keys.size());
    return fail("wrong password");
  }

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC-SHA1 gives 20 bytes, of which only the first 10 are compared with the stored code.
  if (!HMAC(EVP_sha1(), keys.data() + key_len, static_cast<int>(key_len),
            reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), mac, &mac_len)) {
    OPENSSL_cleanse(keys.data(), keys.size());
    return fail("authentication failed");
  }
  if (CRYPTO_memcmp(mac, code.data(), kAuthCodeBytes) != 0) {
    OPENSSL_cleanse(keys.data(), keys.size());
    return fail("authentication code mismatch");
  }

  // Counter mode with a 128-bit little-endian counter that starts at 1: the key stream is the
  // encryption of successive counter blocks, made a batch at a time.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, keys.data(), nullptr) != 1) {
    OPENSSL_cleanse(keys.data(), keys.size());
    return fail("cipher setup failed");
  }
  // Once the context holds the key schedule, the derived bytes are wiped, so later failures have
  // nothing left to clear.
  OPENSSL_cleanse(keys.data(), keys.size());
  // With padding off, each 16-byte counter block encrypts to exactly 16 key-stream bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(cipher);
  std::array<unsigned char, 16> counter{};
  constexpr std::size_t kBatch = 4096;
  std::vector<unsigned char> blocks(kBatch * 16), stream(kBatch * 16 + 16);
  for (std::size_t done = 0; done < plain.size();) {
    // The block count rounds the remaining bytes up. With 100 bytes left, 7 blocks give 112 stream
    // bytes, and take then uses 100 of them.
    std::size_t n = std::min(kBatch, (plain.size() - done + 15) / 16);
    for (std::size_t b = 0; b < n; ++b) {
      // The counter is incremented little-endian, carrying into the next byte only when one wraps
      // to 0, so the first block encrypts counter 1.
      for (auto& byte : counter)
        if (++byte != 0) break;
      std::copy(counter.begin(), counter.end(), blocks.begin() + static_cast<std::ptrdiff_t>(b * 16));
    }
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &out_len, blocks.data(), static_cast<int>(n * 16)) != 1)
      return fail("cipher failed");
    std::size_t take = std::min(n * 16, plain.size() - done);
    for (std::size_t i = 0; i < take; ++i) plain[done + i] = static_cast<char>(plain[done + i] ^ stream[i]);
    done += take;
  }
  return plain;
}

Result<std::string> inflate_raw_capped(std::string_view deflated, std::uint64_t max_bytes) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflate setup failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  std::string out;
  std::vector<unsigned char> chunk(256 * 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  // The packages are at most 64 MiB, well within one call's counter.
  z.avail_in = static_cast<uInt>(deflated.size());
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = chunk.size() - z.avail_out;
    // The cap is tested before appending, so out never grows past max_bytes. With a 64 MiB cap,
    // out 100 bytes short of it and a 256 KiB chunk, the call fails here.
    if (out.size() + got > max_bytes) return fail("inflated data larger than the cap");
    out.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return fail("damaged deflate data");
    // If all input is consumed, nothing more came out and the stream has not ended, the data is
    // truncated.
    if (got == 0 && z.avail_in == 0) return fail("deflate data ends early");
  }
  return out;
}

}  // namespace qb

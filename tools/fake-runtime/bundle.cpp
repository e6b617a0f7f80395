/*
 * Reads a bundle container into memory, checks its size, magic and version byte, then decrypts and
 * authenticates its AES-256-GCM payload with OpenSSL and reports the plaintext's size and SHA-256.
 * The container is laid out as four magic bytes, one version byte, a 12-byte nonce, the
 * ciphertext, and a 16-byte tag at the very end. Every early exit goes through failed(), so a
 * result that did not open carries only a reason and, once known, the file size. key_from_key_line
 * is separate and turns the text of a key line into the 32-byte key that open_bundle_file expects.
 */
#include "bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace fake {
namespace {

// The file may be at most this plus header and tag: 67108864 + 17 + 16 = 67108897 bytes.
constexpr std::uint64_t kMaxPlaintext = 64ull * 1024 * 1024;
// 4 magic bytes + 1 version byte + 12 nonce bytes = 17.
constexpr std::size_t kHeader = 17;  // magic, version, nonce
constexpr std::size_t kTag = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Uppercase digits also land here, so the caller rejects any line that contains them.
  return -1;  // the key line carries lowercase digits only
}

// Each byte becomes two digits, high nibble first: 0x3c gives "3c".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

BundleOpening failed(std::string why, std::uint64_t size = 0) {
  BundleOpening r;
  r.reason = std::move(why);
  r.file_bytes = size;
  return r;
}

}  // namespace

std::optional<BundleKey> key_from_key_line(const std::string& line) {
  static const std::string prefix = "KAVOKEY 1 ";
  // The whole line must be exactly 10 + 64 + 1 = 75 characters, the last of them a line feed.
  if (line.size() != prefix.size() + 64 + 1 || line.compare(0, prefix.size(), prefix) != 0 ||
      line.back() != '\n')
    return std::nullopt;
  BundleKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(line[prefix.size() + 2 * i]);
    int lo = hex_value(line[prefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Byte i comes from the digit pair at offset 10 + 2i: "a7" gives 10 << 4 | 7 = 0xa7.
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

BundleOpening open_bundle_file(const std::string& path, const BundleKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Runs fstat on the open descriptor, so the file checked is the one that gets read; directories
  // and FIFOs are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed("not a regular file: " + path);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is checked before the buffer is allocated, so an oversized file never gets one.
  if (size > kMaxPlaintext + kHeader + kTag) {
    ::close(fd);
    return failed("larger than a bundle can be", size);
  }
  std::vector<unsigned char> data(size);
  std::size_t off = 0;
  // read may return fewer bytes than asked, so it loops and retries on EINTR; on end of file or an
  // error it stops, and the short-read check below reports it.
  while (off < data.size()) {
    ssize_t n = ::read(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (off != data.size()) return failed("short read", size);
  // Fewer than 33 bytes cannot hold header and tag; exactly 33 is an empty ciphertext, which opens
  // with zero plaintext bytes.
  if (data.size() < kHeader + kTag) return failed("shorter than a container", size);
  if (std::memcmp(data.data(), "KAVB", 4) != 0) return failed("wrong magic", size);
  if (data[4] != 1) return failed("format version " + std::to_string(data[4]), size);

  const unsigned char* nonce = data.data() + 5;
  const unsigned char* cipher = data.data() + kHeader;
  const std::size_t cipher_len = data.size() - kHeader - kTag;
  const unsigned char* tag = data.data() + data.size() - kTag;
  // The one extra byte keeps the buffer non-empty even when cipher_len is 0.
  std::vector<unsigned char> plain(cipher_len + 1);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  // The order is required: choose the cipher, set the 12-byte IV length before giving key and
  // nonce, and set the tag before Final, which returns 1 only when the tag matches. The && chain
  // stops at the first step that fails, and a null context fails too.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                                const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) return failed("authentication failed (wrong key or damaged bundle)", size);

  BundleOpening r;
  r.opened = true;
  r.file_bytes = size;
  // GCM produces as many bytes as it decrypts, so len + tail equals cipher_len.
  r.plaintext_bytes = static_cast<std::uint64_t>(len + tail);
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The hash is computed only after authentication succeeded.
  SHA256(plain.data(), static_cast<std::size_t>(len + tail), md);
  r.plaintext_sha256 = hex(md, sizeof md);
  return r;
}

}  // namespace fake

#include "full_update/package_verify.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/message.hpp"
#include "common/text.hpp"
#include "full_update/regular_file.hpp"
#include "updates/version_summary.hpp"

namespace qb {

namespace {

constexpr std::size_t kHashBuffer = 1024 * 1024;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

auto invalid() { return fail(message_error("agent.update.invalidPackage")); }

// SHA-256 of the whole file as lowercase hex; nothing when it cannot be opened or read. Only a
// regular file is read: a link, a FIFO or a device planted at the path fails at once instead of
// waiting for a writer or streaming without end.
std::optional<std::string> hash_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<unsigned char> buffer(kHashBuffer);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) return std::nullopt;
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 32));
}

}  // namespace

bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal to L
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex_exact(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hex_value(t[2 * i]), lo = hex_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}
template std::optional<std::array<std::uint8_t, 32>> decode_hex_exact<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> decode_hex_exact<64>(std::string_view);

std::string full_package_message(std::string_view tag, std::string_view platform_key, std::string_view version,
                                 std::string_view file_hash_hex) {
  std::string m;
  m.reserve(tag.size() + platform_key.size() + version.size() + file_hash_hex.size() + 5);
  m.append(tag).append("\n1\n").append(platform_key).append("\n").append(version).append("\n").append(file_hash_hex);
  return m;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
  // A non-canonical S (S + L and the like) would verify under the same equation: refused here,
  // whatever the crypto library underneath checks itself.
  if (!ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32>(signature.data() + 32, 32))) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Status verify_full_package(const std::filesystem::path& package, std::string_view platform_key,
                           std::string_view version, const std::optional<std::string>& expected_hash,
                           std::string_view signature, std::string_view public_key_hex,
                           std::string_view message_tag) {
  // The file's own SHA-256, read once from start to end.
  auto file_hash = hash_file(package);
  if (!file_hash) return invalid();
  // The offer's hash, when one is given, must name the same bytes.
  if (expected_hash) {
    auto want = strip_sha256_prefix(*expected_hash);
    if (!want || *want != *file_hash) return invalid();
  }
  // The built-in public key and the signature, each decoded from its hex text.
  auto key = decode_hex_exact<32>(public_key_hex);
  auto sig = decode_hex_exact<64>(signature);
  if (!key || !sig) return invalid();
  // The signature must cover this platform, this version and this file's hash.
  if (!ed25519_verify(*key, *sig, full_package_message(message_tag, platform_key, version, *file_hash)))
    return invalid();
  return {};
}

Task<Status> validate_full_package(std::filesystem::path package, std::string platform_key, std::string version,
                                   std::string signature, std::optional<std::string> expected_hash,
                                   std::string public_key_hex, std::string message_tag) {
  // The job owns its values and the result is named before it is returned: g++ 12 mishandles
  // a co_await inside co_return whose job refers back into the coroutine's own frame.
  auto job = [package = std::move(package), platform_key = std::move(platform_key), version = std::move(version),
              signature = std::move(signature), expected_hash = std::move(expected_hash),
              public_key_hex = std::move(public_key_hex), message_tag = std::move(message_tag)] {
    return verify_full_package(package, platform_key, version, expected_hash, signature, public_key_hex,
                               message_tag);
  };
  Status result = co_await run_blocking(std::move(job));
  co_return result;
}

}  // namespace qb

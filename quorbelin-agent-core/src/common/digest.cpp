/*
 * Computes SHA-256 over text pieces through an OpenSSL digest context, and HMAC-SHA256 through
 * OpenSSL's one-shot HMAC call. Any OpenSSL failure aborts the process, so callers only ever
 * receive a full 32-byte digest.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <memory>

namespace qb {

Sha256Digest sha256(std::initializer_list<std::string_view> pieces) {
  Sha256Digest digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // These calls fail only when OpenSSL cannot allocate; there is no meaningful way on.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  // Updating piece by piece gives the same digest as hashing the pieces joined, without building
  // the joined string.
  for (std::string_view p : pieces)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) std::abort();
  return digest;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
            &len))
    std::abort();
  return digest;
}

}  // namespace qb

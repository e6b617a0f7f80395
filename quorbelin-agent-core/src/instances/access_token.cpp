#include "instances/access_token.hpp"

#include <openssl/rand.h>

#include <system_error>

#include "common/message.hpp"
#include "common/text.hpp"
#include "paths/atomic_write.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace fs = std::filesystem;

Result<std::string, SysError> generate_access_token() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 that fits in a byte; larger bytes are drawn again so
  // that every character is equally likely.
  static constexpr unsigned kLimit = 248;
  std::string token;
  token.reserve(kAccessTokenLength);
  unsigned char buf[64];
  while (token.size() < kAccessTokenLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) return fail(SysError::with_text(EIO, "secure random source failed"));
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      token.push_back(alphabet[b % alphabet.size()]);
      if (token.size() == kAccessTokenLength) break;
    }
  }
  return token;
}

Result<std::string> load_or_create_access_token(const fs::path& data_dir) {
  const fs::path file = data_dir / std::string(kAccessTokenFileName);
  // The token is never read through a symbolic link: a link to a file someone else knows would
  // make that file's content the secret. Such a link, like a folder, pipe, device, oversized or
  // unreadable file, counts as no token, and the new token's rename replaces the link itself,
  // never its target.
  if (auto bytes = read_stored_file(file, kTokenFileMaxBytes)) {
    // A file that is not UTF-8 text is treated like a missing one.
    if (utf8_lossy(*bytes) == *bytes) {
      std::string_view trimmed = trim_white_space(*bytes);
      if (trimmed.size() >= kMinimumTokenBytes) return std::string(trimmed);
    }
  }

  auto file_error = [&](const SysError& e) {
    return instance_file_error(SysError::with_text(e.code, file.native() + ": " + e.text()));
  };
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(file_error(SysError::from(ec)));
  auto token = generate_access_token();
  if (!token) return fail(file_error(token.error()));
  if (auto w = write_file_atomic(file, *token + "\n"); !w) return fail(file_error(w.error()));
  return std::move(token).value();
}

}  // namespace qb

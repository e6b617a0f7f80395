// SHA-256 and HMAC-SHA256 over byte texts, through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qb {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the pieces fed one after another.
Sha256Digest sha256(std::initializer_list<std::string_view> pieces);
inline Sha256Digest sha256(std::string_view data) { return sha256({data}); }

// HMAC-SHA256 (RFC 2104) of message under key; keys longer than 64 bytes are hashed first,
// as the standard says.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace qb

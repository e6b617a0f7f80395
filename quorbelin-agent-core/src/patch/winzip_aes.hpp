// The part of reading a WinZip AES entry that the zip library cannot be trusted with.
//
// WinZip AES comes in two versions. AE-1 entries carry the CRC-32 of their content; AE-2
// entries carry 0 there and rely on the HMAC-SHA1 authentication code alone. The zip library of
// our platform checks the CRC of AE-2 entries as well and so refuses every standard AE-2 entry,
// so the agent decrypts AE-2 entries itself (the library still opens the archive and hands over
// the raw entry data) and leaves AE-1, traditional and plain entries to the library, whose checks
// stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb {

// The AE vendor version (1 or 2) of the first entry of the archive's central directory, read
// from its WinZip AES extra field; nothing when the archive cannot be read this way (zip64
// records, a damaged directory) or the entry has no such field.
std::optional<unsigned> winzip_aes_vendor_version(std::string_view archive);

// Decrypts the raw data of a WinZip AES entry (salt, password verifier, ciphertext, 10-byte
// authentication code) with the password: PBKDF2-HMAC-SHA1 with 1000 rounds, the verifier
// checked, the HMAC-SHA1 code checked over the ciphertext, then AES in the little-endian
// counter mode of the WinZip format. key_bits is 128, 192 or 256. The error names the cause.
[[nodiscard]] Result<std::string> winzip_aes_decrypt(std::string_view raw, unsigned key_bits,
                                                     std::string_view password);

// Raw deflate data inflated; fails when it is damaged, incomplete, or yields more than
// max_bytes (the output is refused as soon as it passes the cap).
[[nodiscard]] Result<std::string> inflate_raw_capped(std::string_view deflated, std::uint64_t max_bytes);

}  // namespace qb

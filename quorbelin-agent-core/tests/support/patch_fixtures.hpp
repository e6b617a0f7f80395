// Patch packages and bundle containers for the update tests, made with the same independent
// tools a publisher would use: OpenSSL for the AES-256-GCM container and the zip library for
// the package (stored or deflated; plain, traditional or WinZip AES encryption). The zip
// library writes its AES entries as AE-2 that still carry the CRC; the helpers below turn them
// into the standard AE-2 form (CRC 0) or into AE-1 by editing the headers, so the agent is
// tested against each form a real package can take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test_support {

// "KAVB", 1, nonce, AES-256-GCM(plain) under key, tag. Empty key: the built-in bundle key.
std::string make_bundle_container(std::string_view plain, std::string key = {},
                                  std::string nonce = std::string(12, '\x07'));

enum class ZipCrypt { none, traditional, aes128, aes192, aes256 };
enum class ZipMethod { store, deflate, bzip2 };

struct ZipEntrySpec {
  std::string name = "f.bundle";
  std::string data;
  ZipMethod method = ZipMethod::deflate;
  ZipCrypt crypt = ZipCrypt::aes256;
  std::string password;  // empty: the built-in bundle secret
};

// A zip archive of the entries, in memory.
std::string make_zip(const std::vector<ZipEntrySpec>& entries);
// The usual patch package: one deflated, AES-256 "f.bundle" holding the container.
std::string make_patch_package(std::string_view container);

// Header edits of a single-entry archive (local header at offset 0, one central header).
void set_entry_crc(std::string& zip, std::uint32_t crc);          // both headers
void set_aes_vendor_version(std::string& zip, unsigned version);  // both WinZip AES fields
void set_uncompressed_size(std::string& zip, std::uint32_t size); // both headers
std::uint32_t entry_crc(const std::string& zip);                  // from the central header

// The built-in package password.
std::string bundle_password();

}  // namespace qb::test_support

// Opening a patch bundle the way the Runtime does: the container ("KAVB", format version 1, a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag) decrypted and authenticated
// with the 32-byte bundle key that the key line carries. The fake Runtime uses it to prove that
// the bundle an instance was started on is whole and was sealed with the right key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace fake {

using BundleKey = std::array<unsigned char, 32>;

struct BundleOpening {
  bool opened = false;
  std::string reason;            // why it did not open; empty when it did
  std::uint64_t file_bytes = 0;  // size of the container file
  std::uint64_t plaintext_bytes = 0;
  std::string plaintext_sha256;  // hex, so tests can tell two bundles apart
};

// The key of a key line "KAVOKEY 1 " + 64 lowercase hex digits + line feed; nothing otherwise.
std::optional<BundleKey> key_from_key_line(const std::string& line);

// Reads the file at path (it must be a regular file, at most 64 MiB plus the container's
// overhead) and opens it with key. Never throws.
BundleOpening open_bundle_file(const std::string& path, const BundleKey& key);

}  // namespace fake

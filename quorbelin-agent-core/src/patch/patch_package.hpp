// The Runtime patch package and the bundle container it carries.
//
// A patch travels as a zip archive holding exactly one entry, "f.bundle", stored or deflated and
// optionally encrypted (WinZip AES, AE-1 or AE-2, or the traditional zip encryption) with the
// bundle secret as password. The entry is the bundle container: "KAVB", format 1, a 12-byte
// nonce, then AES-256-GCM ciphertext and tag under the bundle key. The agent never uses the
// plaintext; it only proves that the container authenticates and stores it still encrypted, so
// the Runtime, which receives the key on its standard input, can open it later.
//
// Every failure is a message string without parameters (agent.update.invalidPackage,
// agent.update.tooLarge or agent.update.localPatchMismatch); nothing is logged.
//
//   auto bundle = extract_patch_bundle(package_bytes);        // the container, or a message
//   if (bundle) co_await install_patch(root, *bundle, "1.0.3");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qb {

// The largest patch package, and the largest bundle entry inside one (64 MiB).
inline constexpr std::uint64_t kPatchPackageMaxBytes = 67'108'864;

// One patch file that the update server offers: where to fetch it and its SHA-256 hash text.
struct OfferedPatchFile {
  std::string download_path;
  std::string hash;
};

// The entry "f.bundle" of a package held in memory, still encrypted. The declared size is
// checked before anything is read, and the bytes that come out are counted while they are read,
// so an entry that lies about its size never costs more than the cap plus one read.
// The bundle secret (package password and input of the bundle key) is the built-in one unless
// the caller passes the secret of its update endpoints.
[[nodiscard]] Result<std::string> extract_patch_bundle(std::string_view package);
[[nodiscard]] Result<std::string> extract_patch_bundle(std::string_view package, std::string_view bundle_secret);

// Proves that a container decrypts and authenticates with the bundle key; keeps nothing.
[[nodiscard]] Status decrypt_bundle_entry(std::string_view container);
[[nodiscard]] Status decrypt_bundle_entry(std::string_view container, std::string_view bundle_secret);

// Whether the SHA-256 of bytes equals the expected hash text (surrounding white space and
// leading "sha256:" / "SHA256:" allowed; letter case ignored).
bool verify_sha256_bytes(std::string_view bytes, std::string_view expected);

// The bundle of a local package that is byte for byte one of the offered patch files (empty
// hash texts never match), or agent.update.localPatchMismatch.
[[nodiscard]] Result<std::string> match_local_patch(const std::vector<OfferedPatchFile>& offered,
                                                    std::string_view bytes);
[[nodiscard]] Result<std::string> match_local_patch(const std::vector<OfferedPatchFile>& offered,
                                                    std::string_view bytes, std::string_view bundle_secret);

// True when bytes begin with the zip local-file-header signature "PK\3\4".
bool starts_with_zip_signature(std::string_view bytes);

}  // namespace qb

// Proving a downloaded full-update package genuine before the agent keeps it and again before
// it hands it to the system: the SHA-256 of the whole file (streamed through one 1 MiB buffer,
// never held whole) must equal the offer's hash when one is given, and an Ed25519 signature
// (RFC 8032, pure, no context) over a short message naming the platform, the version and that
// hash must verify against the publisher's public key. Every failure is the same message string,
// agent.update.invalidPackage; the cause is neither returned nor logged.
//
//   Status ok = verify_full_package(path, "darwin-x64", "2.0.1", std::nullopt, sig, key, tag);
//   Status ok2 = co_await validate_full_package(path, "darwin-x64", "2.0.1", sig, hash, key, tag);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/result.hpp"

namespace qb {

// tag "\n" "1" "\n" platform "\n" version "\n" file hash (64 lowercase hex digits).
std::string full_package_message(std::string_view tag, std::string_view platform_key, std::string_view version,
                                 std::string_view file_hash_hex);

// Whether the scalar S of a signature (its last 32 bytes, little-endian) is below the group order
// L = 2^252 + 27742317777372353535851937790883648493, the one canonical encoding. S + L would
// satisfy the same verification equation.
bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32> s);

// RFC 8032 verification of a 64-byte signature by a 32-byte public key: S must be below the
// group order, and [S]B - [k]A must encode to R.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message);

// Exactly `N` bytes from hexadecimal text after surrounding white space is removed.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex_exact(std::string_view text);

// The check, on the calling thread (it reads the whole file).
[[nodiscard]] Status verify_full_package(const std::filesystem::path& package, std::string_view platform_key,
                                         std::string_view version, const std::optional<std::string>& expected_hash,
                                         std::string_view signature, std::string_view public_key_hex,
                                         std::string_view message_tag);

// The same on the blocking pool; the calling task waits without holding a worker thread.
Task<Status> validate_full_package(std::filesystem::path package, std::string platform_key, std::string version,
                                   std::string signature, std::optional<std::string> expected_hash,
                                   std::string public_key_hex, std::string message_tag);

}  // namespace qb

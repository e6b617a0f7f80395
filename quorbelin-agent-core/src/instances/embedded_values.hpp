// The values the agent carries built in but not in the clear: the update server's base URL,
// the URL-signing key and the bundle secret. They are stored scrambled (by the build-time tool
// scramble-values) and restored at each use; the bundle key handed to every Runtime on its
// standard input is derived from the bundle secret and never stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

// A scrambled value as the program stores it: bytes, their count and a seed byte.
struct ScrambledValue {
  const std::uint8_t* bytes;
  std::size_t size;
  std::uint8_t seed;
};

namespace embedded {
// Defined in the generated source; the same constants the build-time tool scrambled with.
extern const std::uint8_t kScrambleStep;
extern const std::uint8_t kScrambleSeedModulus;
extern const std::uint8_t kScrambleIndexCycle;
extern const ScrambledValue update_base_url;
extern const ScrambledValue url_signing_key;
extern const ScrambledValue bundle_secret;
}  // namespace embedded

// Restores a value: byte i is XORed with (seed + step*i) mod 256, then (seed mod k) and
// (i mod c) are subtracted modulo 256; each restored byte becomes the character with that
// code (U+0000..U+00FF), so the UTF-8 result may be longer than the stored bytes.
std::string unscramble_embedded_bytes(const ScrambledValue& value);

// The same with explicit constants (the built-in ones are used by the overload above).
std::string unscramble_embedded_bytes(const ScrambledValue& value, std::uint8_t step,
                                      std::uint8_t seed_modulus, std::uint8_t index_cycle);

// SHA-256 of the 31-byte bundle-key tag followed by the UTF-8 bytes of the bundle secret.
std::array<std::uint8_t, 32> derive_bundle_key();
std::array<std::uint8_t, 32> derive_bundle_key_from(std::string_view secret);

// "KAVOKEY 1 " + 64 lower-case hex digits of the bundle key + "\n" (75 bytes).
std::string runtime_key_line();

}  // namespace qb

/*
 * Restores built-in values kept in scrambled form and derives the bundle key from the bundle
 * secret. Runtime_key_line turns that key into the text line handed to each Runtime.
 */
#include "instances/embedded_values.hpp"

#include <shared_tags.hpp>

#include "common/digest.hpp"
#include "common/text.hpp"

namespace qb {

std::string unscramble_embedded_bytes(const ScrambledValue& value, std::uint8_t step,
                                      std::uint8_t seed_modulus, std::uint8_t index_cycle) {
  std::string out;
  out.reserve(value.size * 2);
  const unsigned s = value.seed;
  for (std::size_t i = 0; i < value.size; ++i) {
    // Example: seed 10, step 3, i = 2 gives mask (10 + 6) & 0xFF = 16.
    unsigned mask = (s + step * i) & 0xFF;
    unsigned r = (value.bytes[i] ^ mask) & 0xFF;
    // The masking wraps subtraction modulo 256: r = 2 with s % k = 5 and i % c = 0 gives 253. A
    // seed_modulus or index_cycle of zero is not allowed, because each is used as a divisor.
    r = (r - s % seed_modulus - i % index_cycle) & 0xFF;
    append_utf8(out, r);  // each value byte stands for the character U+0000 to U+00FF
  }
  return out;
}

std::string unscramble_embedded_bytes(const ScrambledValue& value) {
  return unscramble_embedded_bytes(value, embedded::kScrambleStep, embedded::kScrambleSeedModulus,
                                   embedded::kScrambleIndexCycle);
}

std::array<std::uint8_t, 32> derive_bundle_key_from(std::string_view secret) {
  // The key is SHA-256 over the tag bytes followed directly by the secret's bytes.
  return sha256({tags::kBundleKeyTag, secret});
}

std::array<std::uint8_t, 32> derive_bundle_key() {
  return derive_bundle_key_from(unscramble_embedded_bytes(embedded::bundle_secret));
}

std::string runtime_key_line() {
  return "KAVOKEY 1 " + hex_lower(derive_bundle_key()) + "\n";
}

}  // namespace qb

/*
 * Builds the update endpoints value either from the built-in values alone or from a JSON override.
 * The override starts from the built-ins, always replaces base_urls, and replaces each other
 * member only when it is present. The override is read into a private record and checked member by
 * member. The first check that fails returns a description instead of the value. update_base_urls
 * only trims trailing slashes from each base.
 */
#include "updates/update_endpoints.hpp"

#include <update_settings.hpp>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "instances/embedded_values.hpp"

namespace qb {

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Returns true for the empty text, and accepts both upper- and lower-case digits.
bool is_hex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The count of characters of a text, read through the one UTF-8 reader.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Each call of next_code_point is counted once, and the loop relies on it moving i forward past
  // the code point it reads.
  for (std::size_t i = 0; i < s.size(); ++n) (void)next_code_point(s, i);
  return n;
}

// Mirrors the JSON document: base_urls is required, and every other member is optional so that its
// absence keeps the built-in value.
struct EndpointsOverride {
  std::vector<std::string> base_urls;
  std::optional<std::string> url_signing_key;
  std::optional<std::string> bundle_secret;
  std::optional<std::string> ed25519_public_key;
  std::optional<std::string> message_tag;
  std::optional<std::string> ca_file;
};

// The record is built once, on first use. The pointer parameter only selects this overload and is
// never read.
const json::Record<EndpointsOverride>& json_record(const EndpointsOverride*) {
  using O = EndpointsOverride;
  static const json::Record<O> r{"UpdateEndpoints", {
      json::required("base_urls", &O::base_urls),
      json::field("url_signing_key", &O::url_signing_key),
      json::field("bundle_secret", &O::bundle_secret),
      json::field("ed25519_public_key", &O::ed25519_public_key),
      json::field("message_tag", &O::message_tag),
      json::field("ca_file", &O::ca_file),
  }};
  return r;
}

}  // namespace

UpdateEndpoints built_in_update_endpoints() {
  UpdateEndpoints e;
  // There is exactly one base URL. The bytes are unscrambled on every call, not cached.
  e.base_urls.push_back(unscramble_embedded_bytes(embedded::update_base_url));
  e.url_signing_key = unscramble_embedded_bytes(embedded::url_signing_key);
  e.bundle_secret = unscramble_embedded_bytes(embedded::bundle_secret);
  e.ed25519_public_key_hex = std::string(update_settings::kPublicKeyHex);
  e.message_tag = std::string(update_settings::kMessageTag);
  return e;
}

std::vector<std::string> update_base_urls(const UpdateEndpoints& endpoints) {
  std::vector<std::string> out;
  out.reserve(endpoints.base_urls.size());
  for (const std::string& b : endpoints.base_urls) out.push_back(without_trailing_slashes(b));
  return out;
}

Result<UpdateEndpoints> update_endpoints_from_json(std::string_view json_text) {
  auto read = json::read<EndpointsOverride>(json_text);
  // The reader's text may quote a value; the values here are secrets, so it is not passed on.
  if (!read) return fail("the update endpoints file is not a valid endpoints object");
  UpdateEndpoints e = built_in_update_endpoints();
  // The built-in base list is replaced as a whole, never appended to.
  e.base_urls = std::move(read->base_urls);
  if (read->url_signing_key) {
    // The length is counted in code points, not bytes, so a key holding characters above U+007F
    // passes with more than 32 bytes of UTF-8.
    if (char_count(*read->url_signing_key) != 32) return fail("url_signing_key must be 32 characters");
    e.url_signing_key = std::move(*read->url_signing_key);
  }
  // The bundle secret gets no length or content check.
  if (read->bundle_secret) e.bundle_secret = std::move(*read->bundle_secret);
  if (read->ed25519_public_key) {
    // Here size counts bytes, which equal characters, because is_hex accepts only ASCII digits.
    if (read->ed25519_public_key->size() != 64 || !is_hex(*read->ed25519_public_key)) {
      return fail("ed25519_public_key must be 64 hexadecimal digits");
    }
    e.ed25519_public_key_hex = std::move(*read->ed25519_public_key);
  }
  if (read->message_tag) {
    // The tag must be exactly 16 bytes, not characters. Only a line feed is refused; other control
    // bytes pass.
    if (read->message_tag->size() != 16 || read->message_tag->find('\n') != std::string::npos) {
      return fail("message_tag must be 16 bytes without a line feed");
    }
    e.message_tag = std::move(*read->message_tag);
  }
  // An empty ca_file text counts as absent and keeps the built-in value, which
  // built_in_update_endpoints never sets.
  if (read->ca_file && !read->ca_file->empty()) e.ca_file = std::filesystem::path(*read->ca_file);
  return e;
}

}  // namespace qb

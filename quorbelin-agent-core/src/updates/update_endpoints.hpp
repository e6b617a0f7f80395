// Where and how the agent reaches its update server, as one value that every update operation
// takes: the base URLs, the URL-signing key, the bundle secret (the password of patch
// packages), the publisher's Ed25519 public key with the tag of its signed messages, and an
// optional file of certificate authorities that replaces the public roots.
//
// The release program builds it from the built-in values only (built_in_update_endpoints,
// unscrambled at the moment of the call). Only the automation variant of the desktop program
// may replace it, from a JSON file (update_endpoints_from_json), so that its tests talk to a
// local test server with test keys; nothing else reads a setting, variable or file for it.
//
// The value holds secrets in the clear while an operation runs: never log it, and build it
// afresh for each command instead of keeping it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qb {

struct UpdateEndpoints {
  // Absolute URLs (scheme, host, optional path prefix), trailing "/" removed, tried in order.
  std::vector<std::string> base_urls;
  // The HMAC key of signed URLs: 32 characters U+0000..U+00FF, used as their UTF-8 bytes.
  std::string url_signing_key;
  // The password of patch packages and the input of the bundle key, as UTF-8 text.
  std::string bundle_secret;
  // The publisher's Ed25519 public key: 64 hexadecimal digits (32 bytes, RFC 8032 encoding).
  std::string ed25519_public_key_hex;
  // The 16 ASCII bytes that open every signed full-package message.
  std::string message_tag;
  // When set, HTTPS peers are checked against the authorities in this file instead of the
  // system's public roots (certificate checks stay on either way).
  std::optional<std::filesystem::path> ca_file;
};

// The built-in values, unscrambled now. One base URL.
UpdateEndpoints built_in_update_endpoints();

// The base URL list of the endpoints with every trailing "/" removed from each entry.
std::vector<std::string> update_base_urls(const UpdateEndpoints& endpoints);

// Reads an override for the automation variant from a JSON object with the members
// `base_urls` (array of texts, required), `url_signing_key`, `bundle_secret`,
// `ed25519_public_key`, `message_tag` (texts) and `ca_file` (text or null); members that are
// absent keep the built-in value. Fails with a description (never quoting a value) when the
// document is unreadable or a key has the wrong length.
Result<UpdateEndpoints> update_endpoints_from_json(std::string_view json_text);

}  // namespace qb

/*
 * Writes the binding file that ties an instance id to the agent's access token. Both inputs are
 * checked first, then the file is written into the data folder. It holds the token's lower-case
 * hex SHA-256 and an HMAC-SHA256, keyed by the raw token, over a message built from the tag,
 * version 1, the id and that digest. binding_signed_message and binding_json build the two texts
 * that write_agent_binding combines.
 */
#include "instances/binding.hpp"

#include <sys/stat.h>

#include <shared_tags.hpp>
#include <system_error>

#include "common/digest.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "instances/access_token.hpp"
#include "paths/atomic_write.hpp"

namespace qb {

namespace fs = std::filesystem;

bool is_valid_binding_instance_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Example: "a-b" passes, while "-ab" fails at i = 0 because "_" and "-" are accepted only
    // after the first byte.
    if (!alnum && !(i > 0 && (c == '_' || c == '-'))) return false;
  }
  return true;
}

std::string binding_json(unsigned version, std::string_view instance_id,
                         std::string_view token_sha256, std::string_view signature) {
  std::string out = "{\n  \"version\": " + std::to_string(version) + ",\n  \"instance_id\": ";
  append_json_string(out, instance_id);
  out += ",\n  \"token_sha256\": ";
  append_json_string(out, token_sha256);
  out += ",\n  \"signature\": ";
  append_json_string(out, signature);
  out += "\n}";
  return out;
}

std::string binding_signed_message(std::string_view instance_id, std::string_view token_sha256) {
  std::string message(tags::kBindingTag);
  // The version "1" is fixed here and is also what write_agent_binding passes to binding_json, so
  // the signed message and the file state the same version.
  message += "\n1\n";
  message += instance_id;
  message += '\n';
  message += token_sha256;
  return message;
}

Result<fs::path, SysError> write_agent_binding(const fs::path& data_dir,
                                               std::string_view instance_id,
                                               std::string_view token) {
  if (!is_valid_binding_instance_id(instance_id))
    return fail(SysError::with_text(EINVAL, "Invalid Runtime instance id"));
  // The length is counted in bytes, not characters.
  if (token.size() < kMinimumTokenBytes)
    return fail(SysError::with_text(EINVAL, "Runtime access token must contain at least 32 characters"));

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(SysError::from(ec));
  struct stat st {};
  // lstat runs after create_directories, so a symbolic link at the folder path is refused even
  // when it points at a real folder.
  if (::lstat(data_dir.c_str(), &st) != 0) return fail(SysError::last());
  if (S_ISLNK(st.st_mode))
    return fail(SysError::with_text(EINVAL, "Runtime data directory cannot be a symbolic link"));

  const fs::path file = data_dir / std::string(kBindingFileName);
  // A failing lstat, as when no file exists yet, lets the write go ahead; only an existing link,
  // dangling or not, is refused.
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(SysError::with_text(EINVAL, "Runtime binding file cannot be a symbolic link"));

  // The signed message contains the hex text of the digest, not the raw 32 bytes.
  const std::string token_digest = hex_lower(sha256(token));
  const std::string signature =
      hex_lower(hmac_sha256(token, binding_signed_message(instance_id, token_digest)));
  if (auto w = write_file_atomic(file, binding_json(1, instance_id, token_digest, signature)); !w)
    return fail(w.error());
  return file;
}

}  // namespace qb

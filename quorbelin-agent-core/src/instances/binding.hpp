// The binding file: written into an instance's data folder before each launch, it ties the
// instance id to the agent's access token with the token's SHA-256 digest and an HMAC-SHA256
// signature keyed by the token, so the Runtime can tell it was started by this agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

inline constexpr std::string_view kBindingFileName = ".quorbelin-agent-binding.json";

// 1 to 64 ASCII letters and digits; "_" and "-" also allowed after the first byte.
bool is_valid_binding_instance_id(std::string_view id);

// The file's bytes: a two-space pretty JSON object (version, instance_id, token_sha256,
// signature) without a final line feed.
std::string binding_json(unsigned version, std::string_view instance_id,
                         std::string_view token_sha256, std::string_view signature);

// The message the signature covers: tag "\n1\n" id "\n" token_sha256.
std::string binding_signed_message(std::string_view instance_id, std::string_view token_sha256);

// Checks the id and token, creates the data folder, refuses symbolic links for the folder and
// the file (dangling links included) and writes the file atomically with mode 0600. Returns
// the file's path, or the error (kind invalid input for the refusals).
[[nodiscard]] Result<std::filesystem::path, SysError> write_agent_binding(
    const std::filesystem::path& data_dir, std::string_view instance_id, std::string_view token);

}  // namespace qb

// The Runtime access token: 48 random letters and digits kept in "runtime-access-token" in the
// agent data folder. It proves to each local Runtime that a request comes from this agent, so
// it is drawn from the operating system's secure random source and stored with mode 0600.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

inline constexpr std::size_t kAccessTokenLength = 48;
inline constexpr std::size_t kMinimumTokenBytes = 32;
inline constexpr std::string_view kAccessTokenFileName = "runtime-access-token";

// The token shared for the whole run; never changes once loaded.
using SharedToken = std::shared_ptr<const std::string>;

// 48 characters drawn uniformly from A-Z, a-z, 0-9 by rejection sampling over OpenSSL's
// RAND_bytes; an error when the random source fails.
[[nodiscard]] Result<std::string, SysError> generate_access_token();

// Reads the stored token (trimmed of Unicode white space; kept when at least 32 bytes remain),
// otherwise creates the data folder and writes a new token with a line feed atomically. The
// stored file is read only when it is a regular file reached without a symbolic link and no
// larger than 64 KiB; anything else (a link, a folder, a pipe, a device) is replaced by a new
// token, the link itself being replaced and its target left untouched. A failure comes back as
// a message string (already logged through instance_file_error, naming the file).
[[nodiscard]] Result<std::string> load_or_create_access_token(const std::filesystem::path& data_dir);

}  // namespace qb

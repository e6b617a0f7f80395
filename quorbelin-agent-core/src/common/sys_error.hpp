// An operating-system error (file, process or socket) with its kind and text.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace qb {

struct SysError {
  SysError() = default;
  SysError(int c) : code(c) {}  // NOLINT: an errno value reads naturally as an error
  SysError(int c, std::string text) : code(c), custom(std::move(text)) {}

  int code = 0;  // errno value; its kind for an error the agent raises itself
  // Set for an error the agent raises itself with a kind and a text of its own (for example
  // "Invalid Runtime instance id" of kind invalid input); empty for a plain system error.
  std::string custom;

  // The operating system's description with the error number, e.g.
  // "No such file or directory (os error 2)", or the custom text.
  std::string text() const;

  // An error of the kind `code` with a text of the agent's own.
  static SysError with_text(int code, std::string text) { return SysError{code, std::move(text)}; }
  bool invalid_input() const { return code == EINVAL; }

  bool not_found() const { return code == ENOENT; }
  bool permission_denied() const { return code == EACCES || code == EPERM; }
  bool read_only() const { return code == EROFS; }
  bool already_exists() const { return code == EEXIST; }

  static SysError last() { return SysError{errno}; }
  static SysError from(const std::error_code& ec) { return SysError{ec.value()}; }
};

}  // namespace qb

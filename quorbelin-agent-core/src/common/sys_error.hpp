// An operating-system error (file, process or socket) with its kind and text.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace qb {

struct SysError {
  int code = 0;  // errno value

  // The operating system's description with the error number, e.g.
  // "No such file or directory (os error 2)".
  std::string text() const;

  bool not_found() const { return code == ENOENT; }
  bool permission_denied() const { return code == EACCES || code == EPERM; }
  bool read_only() const { return code == EROFS; }
  bool already_exists() const { return code == EEXIST; }

  static SysError last() { return SysError{errno}; }
  static SysError from(const std::error_code& ec) { return SysError{ec.value()}; }
};

}  // namespace qb

#include "common/sys_error.hpp"

#include <cstring>

namespace qb {

namespace {

// strerror_r comes in two forms: the GNU one returns the message pointer (which may or may not
// be the buffer), the POSIX one (macOS) fills the buffer and returns 0 on success.
[[maybe_unused]] const char* strerror_result(const char* msg, const char*) { return msg; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }

}  // namespace

std::string SysError::text() const {
  if (!custom.empty()) return custom;
  char buf[256] = {};
  const char* msg = strerror_result(strerror_r(code, buf, sizeof buf), buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qb

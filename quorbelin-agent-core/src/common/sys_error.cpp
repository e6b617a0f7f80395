#include "common/sys_error.hpp"

#include <cstring>

namespace qb {

std::string SysError::text() const {
  if (!custom.empty()) return custom;
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qb

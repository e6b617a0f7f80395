// Writes a whole buffer to a file descriptor, retrying short writes and interruptions. Lines
// for standard output and standard error go out in one call each where the system allows, so
// lines of concurrent natives do not interleave.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavo {

// 0 when every byte was written, else the errno of the failed write (EIO for a write of 0).
int write_all(int fd, const void* data, std::size_t size);

inline int write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace kavo

/*
 * Each log call builds one string, an optional "[Quorbelin] " prefix plus the text and a newline,
 * and hands it to a loop that writes it to standard error.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qb {

namespace {
void write_all_stderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void log_line(std::string_view text) {
  std::string line;
  // 13 is the 12-character prefix plus the newline, so the appends below never reallocate.
  line.reserve(text.size() + 13);
  line.append("[Quorbelin] ").append(text).push_back('\n');
  write_all_stderr(line);
}

void log_raw_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  write_all_stderr(line);
}

}  // namespace qb

// Small file helpers shared by the core's tests: a private temporary folder that is removed
// with everything in it, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qb::test_support {

class TempDir {
 public:
  // Creates <system temp>/<prefix>-XXXXXX; the path is canonical (no symbolic links), so tests
  // may compare it with paths the code under test resolves.
  explicit TempDir(const std::string& prefix = "qb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope and restores the
// previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace qb::test_support

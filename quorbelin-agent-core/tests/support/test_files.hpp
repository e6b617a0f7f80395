// Small file helpers shared by the core's tests: a private temporary folder that is removed
// with everything in it, and whole-file reads and writes.
#pragma once

#include <filesystem>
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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace qb::test_support

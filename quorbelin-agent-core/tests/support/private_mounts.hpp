// File systems of a test's own, without root: a test program moves itself into a mount namespace
// (and, run by an ordinary user, a user namespace) of its own while it loads, and its tests then
// mount small tmpfs folders, for a disk that fills up or a folder that cannot be removed. Nobody
// outside the test process sees those mounts, and they end with it even when a test crashes.
//
// Usage, once at namespace scope in a test file:
//   QB_TEST_PRIVATE_MOUNTS();
// and in a test:
//   qb::test_support::TmpfsMount disk(folder, "size=1m,mode=0700");
//   if (!disk.mounted()) GTEST_SKIP() << disk.error();
// Linux only: this file holds the project's only namespace and mount calls.
#pragma once

#include <filesystem>
#include <string>

namespace qb::test_support {

// Lets this process mount file systems that no other process sees. Root gets a mount namespace of
// its own; an ordinary user gets a user namespace as well, in which its own user and group ids
// map to themselves, so that files keep their owner and the process keeps its ids. The kernel
// allows this only to a process with a single thread: QB_TEST_PRIVATE_MOUNTS() calls it while
// the program loads, before any test starts a thread. Returns "" when mounts are possible,
// otherwise the reason why not (also kept for TmpfsMount's error).
std::string enter_private_mounts();

// A tmpfs mounted on an existing folder for one scope, with mount options such as
// "size=1m,mode=0700"; unmounted (detached) when it goes.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the folder could not be mounted: the system's error and, when the process could not get
  // a namespace of its own, why not.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qb::test_support

#define QB_TEST_PRIVATE_MOUNTS()                                   \
  [[maybe_unused]] static const bool qb_test_private_mounts_entered = \
      (::qb::test_support::enter_private_mounts(), true)

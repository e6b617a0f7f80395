// The single-instance hand-off: the first claim of a data folder holds it, a later one hands
// its arguments and working folder over and is told to end; a data folder whose socket path is
// too long for a UNIX socket address still works.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/recording_app.hpp"

namespace qb::desktop::shell {
namespace {

using qb::desktop::testing::TempDir;

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;

  void add(std::vector<std::string> a, std::string cwd) {
    std::lock_guard lock(mu);
    args.push_back(std::move(a));
    cwds.push_back(std::move(cwd));
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return args.size() >= n; });
  }
};

TEST(SingleInstance, SecondClaimHandsOverToTheFirst) {
  TempDir short_dir;
  TempDir long_base;
  // Deep enough that "<folder>/.quorbelin-agent.sock" exceeds the 107 bytes of sun_path.
  std::filesystem::path long_dir = long_base.path() / std::string(60, 'a') / std::string(60, 'b');
  for (const auto& dir : {short_dir.path() / "data", long_dir}) {
    SCOPED_TRACE(dir.string());
    auto first = claim_single_instance(dir, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->handed_over);
    ASSERT_TRUE(first->primary);
    Received received;
    first->primary->listen([&](std::vector<std::string> a, std::string cwd) { received.add(std::move(a), std::move(cwd)); });

    for (int i = 0; i < 2; ++i) {
      auto second = claim_single_instance(dir, {"--flag", "arg " + std::to_string(i), ""});
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(second->handed_over);
      EXPECT_FALSE(second->primary);
    }
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.args[0], (std::vector<std::string>{"--flag", "arg 0", ""}));
    EXPECT_EQ(received.args[1], (std::vector<std::string>{"--flag", "arg 1", ""}));
    EXPECT_EQ(received.cwds[0], std::filesystem::current_path().string());
  }
}

}  // namespace
}  // namespace qb::desktop::shell

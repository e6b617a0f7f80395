// End to end: how the harness starts the real program under the driver when a port of the start
// is taken. Another socket holds the port the attempt was given, as a process on a busy machine
// may: the program then ends at once saying its inspector could not listen (or the driver cannot
// listen), and the start goes on with a fresh driver and fresh ports, leaving nothing of the
// failed attempt behind. A start that fails for another reason is not tried again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using testing::DrivenApp;
using testing::DrivenProgram;
using testing::TempDir;
using testing::read_file;

// A socket of this test listening on a given loopback port, as another program's would (closed
// on exec, so the programs the test starts do not hold it too).
class PortHeld {
 public:
  explicit PortHeld(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHeld() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHeld(const PortHeld&) = delete;
  PortHeld& operator=(const PortHeld&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// How many processes of this test's tree run the named program (by the kernel's short name).
int running_in_this_test(const std::string& short_name) {
  int n = 0;
  for (pid_t pid : testing::process_tree(::getpid())) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == short_name && !testing::process_gone(pid)) ++n;
  }
  return n;
}

enum class Held { inspector, driver };

constexpr const char* kInspectorRefused = "the program's inspector could not listen on 127.0.0.1:";

struct Case {
  const char* name;
  Held held;
  std::set<int> held_on;  // the attempts whose port is taken
  bool starts;
  const char* reason;  // what each failed attempt says
};

TEST(DrivenStartE2E, APortTakenUnderTheStartIsTriedAgainWithFreshPorts) {
  const Case cases[] = {
      {"the inspector's port, first attempt", Held::inspector, {1}, true, kInspectorRefused},
      {"the driver's port, first attempt", Held::driver, {1}, true, "WebKitWebDriver did not start on port"},
      {"the inspector's port, every attempt", Held::inspector, {1, 2, 3}, false, kInspectorRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The wrapper records the exit status: a failed attempt's must not be taken for the
    // running program's.
    DrivenApp app(tmp.path(), true);
    std::vector<std::unique_ptr<PortHeld>> held;
    app.before_attempt = [&](int number, const DrivenProgram::Attempt& attempt) {
      if (!c.held_on.count(number)) return;
      held.push_back(std::make_unique<PortHeld>(c.held == Held::inspector ? attempt.inspector_port
                                                                          : attempt.driver_port));
      EXPECT_TRUE(held.back()->ok()) << "attempt " << number;
    };
    const bool started = app.start();
    ASSERT_EQ(started, c.starts) << app.why();
    const auto& attempts = app.attempts();
    // A start that got its session took one attempt more than failed; a preloaded refusal of
    // the inspector's first bind (see tools/inspector-bind-refusal) may add a failed one.
    if (c.starts) {
      ASSERT_GE(attempts.size(), c.held_on.size() + 1) << app.why();
      EXPECT_TRUE(attempts.back().reason.empty()) << attempts.back().reason;
    } else {
      ASSERT_EQ(attempts.size(), static_cast<std::size_t>(DrivenProgram::kAttempts)) << app.why();
    }
    const std::size_t failed = c.starts ? attempts.size() - 1 : attempts.size();

    for (std::size_t i = 0; i < failed; ++i) {
      const auto& a = attempts[i];
      const int number = static_cast<int>(i + 1);
      SCOPED_TRACE("attempt " + std::to_string(number));
      const bool held_here = c.held_on.count(number) > 0;
      const std::string reason = held_here ? c.reason : kInspectorRefused;
      EXPECT_NE(a.reason.find(reason), std::string::npos) << a.reason;
      if (!c.starts) {
        EXPECT_NE(app.why().find("attempt " + std::to_string(number) + ": " + reason), std::string::npos);
      }
      if (held_here && c.held == Held::inspector) {
        // WebKit's own words.
        EXPECT_NE(a.reason.find("Address already in use"), std::string::npos) << a.reason;
      }
      // A program that said its inspector could not listen is not waited for.
      if (reason == kInspectorRefused) {
        EXPECT_TRUE(a.given_up);
      }
      // Later attempts never reuse a port of an earlier one.
      for (std::size_t j = i + 1; j < attempts.size(); ++j) {
        EXPECT_NE(attempts[j].driver_port, a.driver_port);
        EXPECT_NE(attempts[j].inspector_port, a.inspector_port);
      }
      if (!c.starts) continue;
      // Nothing of a failed attempt runs any more.
      EXPECT_GT(a.driver, 0);
      EXPECT_TRUE(testing::process_gone(a.driver));
      if (a.program > 0) {
        EXPECT_TRUE(testing::process_gone(a.program));
      }
      for (pid_t pid : a.ended) EXPECT_TRUE(testing::process_gone(pid)) << "pid " << pid;
      // Its output stays in a log of its own.
      EXPECT_FALSE(read_file(a.log).empty());
    }
    if (!c.starts) continue;

    // One driver and one program run, the last attempt's, and its session answers.
    EXPECT_EQ(running_in_this_test("WebKitWebDriver"), 1);
    EXPECT_EQ(running_in_this_test("quorbelin-agent"), 1);
    auto listing = app.invoke("runtime_instances");
    EXPECT_EQ(listing["ok"], true) << listing.dump();
    EXPECT_EQ(read_file(tmp.path() / "exit-status"), "");
    EXPECT_EQ(read_file(tmp.path() / "webdriver.log").find("Failed to start remote inspector server"),
              std::string::npos);
    if (c.held == Held::inspector) {
      EXPECT_NE(read_file(attempts.front().log).find("Failed to start remote inspector server"), std::string::npos);
    }
  }
}

TEST(DrivenStartE2E, AProgramThatEndsForAnotherReasonIsNotTriedAgain) {
  TempDir tmp;
  // A relative data folder stops the program before its inspector opens.
  DrivenApp app(tmp.path(), false, {{"KA_VO_AGENT_DATA_DIR", "relative/data"}});
  ASSERT_FALSE(app.start());
  ASSERT_EQ(app.attempts().size(), 1u) << app.why();
  EXPECT_TRUE(app.attempts()[0].given_up);
  EXPECT_NE(app.why().find("attempt 1: the program ended before its session began, with status 101"),
            std::string::npos)
      << app.why();
  EXPECT_NE(app.why().find("KA_VO_AGENT_DATA_DIR must be an absolute path"), std::string::npos) << app.why();
}

}  // namespace
}  // namespace qb::desktop

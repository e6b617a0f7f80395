// The SOCKS5 greeting probe and the whole detection against real loopback listeners: servers
// that answer correctly, with a wrong version or method, never, or by closing, and ports where
// nothing listens. Every endpoint probed here is one this test opened on 127.0.0.1 or ::1.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "network/proxy_detection.hpp"
#include "network/socks5_probe.hpp"
#include "support/loopback.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test_support::closed_port;
using test_support::Loopback;
using test_support::LoopbackServer;

// A loopback TCP server with one fixed way of answering. It serves connections one after
// another on its own thread until it is destroyed.
class Peer {
 public:
  enum class Mode {
    answer,                // read the 4-byte greeting, then send `chunks` one after another
    silent,                // accept and never answer
    close_at_once,         // accept and close immediately
    close_after_greeting,  // read the greeting, then close without answering
  };

  explicit Peer(Mode mode, std::vector<std::string> chunks = {}, bool ipv6 = false)
      : mode_(mode),
        chunks_(std::move(chunks)),
        server_([this](LoopbackServer& server, int conn) { serve(server, conn); },
                ipv6 ? Loopback::ipv6 : Loopback::ipv4, 64) {
    EXPECT_NE(server_.port(), 0);
  }

  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  // Silent mode: connections that the prober has closed.
  int closed_by_prober() const { return closed_by_prober_.load(); }
  std::string first_greeting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_greeting_;
  }

 private:
  void serve(LoopbackServer& server, int conn) {
    if (mode_ == Mode::close_at_once) return;
    if (mode_ == Mode::silent) {
      // Read and drop whatever comes, and count the prober closing its end.
      server.serve_apart(conn, [this, &server](int held) {
        char sink[64];
        ssize_t n = 1;
        while (server.wait_readable(held) && (n = ::recv(held, sink, sizeof sink, 0)) > 0) {
        }
        if (n == 0) ++closed_by_prober_;
      });
      return;
    }
    std::string greeting;
    while (greeting.size() < 4 && server.wait_readable(conn)) {
      char buf[4];
      ssize_t n = ::recv(conn, buf, 4 - greeting.size(), 0);
      if (n <= 0) break;
      greeting.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (server.connections() == 1) first_greeting_ = greeting;
    }
    if (mode_ == Mode::answer) {
      for (size_t i = 0; i < chunks_.size(); ++i) {
        // Separate packets: the probe must wait for the rest of the answer.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!::send(conn, chunks_[i].data(), chunks_[i].size(), MSG_NOSIGNAL);
      }
      // Hold the connection until the prober closes it, as a real proxy would.
      char sink[64];
      while (server.wait_readable(conn) && ::recv(conn, sink, sizeof sink, 0) > 0) {
      }
    }
  }

  Mode mode_;
  std::vector<std::string> chunks_;
  std::atomic<int> closed_by_prober_{0};
  std::mutex mutex_;
  std::string first_greeting_;
  // Last: its threads stop first, before the members its handler uses.
  LoopbackServer server_;
};

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

ProxyCandidate loopback_candidate(std::uint16_t port, NetworkSource source = NetworkSource::environment,
                                  std::string host = "127.0.0.1") {
  return ProxyCandidate{"socks5", std::move(host), port, source, false};
}

// Probes that are expected to pass get a budget far above the agent's own, so that a test
// machine busy with other work cannot turn a slow loopback answer into a failure. Probes that
// are expected to fail keep the agent's budget: failing sooner or later changes nothing.
constexpr auto kPatientBudget = std::chrono::seconds(10);

class ProxyProbe : public ::testing::Test {
 protected:
  AsyncRuntime rt{2};
};

TEST_F(ProxyProbe, PassesOnlyVersionFiveWithMethodNoneOrPassword) {
  struct Case {
    const char* name;
    Peer::Mode mode;
    std::vector<std::string> chunks;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no authentication", Peer::Mode::answer, {bytes({5, 0})}, true},
      {"user and password", Peer::Mode::answer, {bytes({5, 2})}, true},
      {"answer in two packets", Peer::Mode::answer, {bytes({5}), bytes({0})}, true},
      {"more than two bytes", Peer::Mode::answer, {bytes({5, 0, 9, 9, 9})}, true},
      {"extra bytes after a refusal", Peer::Mode::answer, {bytes({5, 0xff, 0})}, false},
      {"no acceptable method", Peer::Mode::answer, {bytes({5, 0xff})}, false},
      {"GSSAPI selected", Peer::Mode::answer, {bytes({5, 1})}, false},
      {"wrong version", Peer::Mode::answer, {bytes({4, 0})}, false},
      {"HTTP proxy text", Peer::Mode::answer, {"HTTP/1.1 400 Bad Request\r\n\r\n"}, false},
      {"one byte, then nothing more", Peer::Mode::answer, {bytes({5})}, false},
      {"closes after the greeting", Peer::Mode::close_after_greeting, {}, false},
      {"closes at once", Peer::Mode::close_at_once, {}, false},
      {"never answers", Peer::Mode::silent, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.mode, c.chunks);
    auto input = loopback_candidate(peer.port(), NetworkSource::system);
    auto got = rt.block_on(probe_socks5_candidate(input, c.passes ? kPatientBudget : kSocks5ProbeBudget));
    ASSERT_EQ(got.has_value(), c.passes);
    if (got) {
      auto expected = input;
      expected.reachable = true;
      EXPECT_EQ(*got, expected) << "only `reachable` changes";
    }
    if (c.mode != Peer::Mode::close_at_once && c.mode != Peer::Mode::silent) {
      EXPECT_EQ(peer.first_greeting(), bytes({5, 2, 0, 2}));
    }
    EXPECT_EQ(peer.connections(), 1) << "one attempt, no retries";
  }
}

TEST_F(ProxyProbe, NothingListeningGivesNothing) {
  EXPECT_FALSE(rt.block_on(probe_socks5_candidate(loopback_candidate(closed_port()))));
  EXPECT_FALSE(rt.block_on(probe_socks5_candidate(loopback_candidate(closed_port(Loopback::ipv6), 
                                                                     NetworkSource::system, "::1"))));
}

TEST_F(ProxyProbe, TriesEachAddressInTurnUntilOneConnects) {
  Peer v4(Peer::Mode::answer, {bytes({5, 0})});
  Peer v6(Peer::Mode::answer, {bytes({5, 2})}, /*ipv6=*/true);
  using asio::ip::tcp;
  auto v6_refused = tcp::endpoint(asio::ip::make_address("::1"), closed_port(Loopback::ipv6));
  auto v4_good = tcp::endpoint(asio::ip::make_address("127.0.0.1"), v4.port());
  auto v4_refused = tcp::endpoint(asio::ip::make_address("127.0.0.1"), closed_port());
  auto v6_good = tcp::endpoint(asio::ip::make_address("::1"), v6.port());

  EXPECT_TRUE(rt.block_on(greet_socks5({v6_refused, v4_good})));
  EXPECT_TRUE(rt.block_on(greet_socks5({v4_refused, v6_good})));
  EXPECT_FALSE(rt.block_on(greet_socks5({v4_refused, v6_refused})));
  EXPECT_FALSE(rt.block_on(greet_socks5({})));
  EXPECT_EQ(v4.connections(), 1);
  EXPECT_EQ(v6.connections(), 1);

  // A bare IPv6 literal needs no lookup, and a name goes through the system resolver.
  auto literal = rt.block_on(resolve_probe_host("::1", 7, std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(5)));
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0], tcp::endpoint(asio::ip::make_address("::1"), 7));
  auto named = rt.block_on(resolve_probe_host("localhost", 7, std::chrono::steady_clock::now() +
                                                                  std::chrono::seconds(5)));
  ASSERT_FALSE(named.empty());
  for (const auto& e : named) EXPECT_TRUE(e.address().is_loopback());

  Peer by_name(Peer::Mode::answer, {bytes({5, 0})});
  auto got = rt.block_on(probe_socks5_candidate(
      loopback_candidate(by_name.port(), NetworkSource::system, "localhost"), kPatientBudget));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->host, "localhost");
}

TEST_F(ProxyProbe, ManyProbesAtOnceEachEndOnTheirOwn) {
  // Silent servers hold every probe until its budget runs out; together they still finish,
  // and the one real proxy among them is found.
  std::vector<std::unique_ptr<Peer>> silent;
  std::vector<ProxyCandidate> candidates;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<Peer>(Peer::Mode::silent));
    candidates.push_back(loopback_candidate(silent.back()->port(), NetworkSource::common_port));
  }
  Peer good(Peer::Mode::answer, {bytes({5, 0})});
  candidates.push_back(loopback_candidate(good.port(), NetworkSource::common_port));
  auto got = rt.block_on(probe_proxy_candidates(candidates, std::chrono::seconds(3)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, good.port());
  for (const auto& peer : silent) EXPECT_EQ(peer->connections(), 1);
}

TEST_F(ProxyProbe, AbandonedDetectionCancelsItsProbes) {
  // Probes with a budget far longer than this test: only cancellation can end them early.
  std::vector<std::unique_ptr<Peer>> silent;
  std::vector<ProxyCandidate> candidates;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Peer>(Peer::Mode::silent));
    candidates.push_back(loopback_candidate(silent.back()->port(), NetworkSource::common_port));
  }
  asio::cancellation_signal abandon;
  std::promise<size_t> finished;
  asio::co_spawn(rt.io(), probe_proxy_candidates(candidates, std::chrono::hours(1)),
                 asio::bind_cancellation_slot(
                     abandon.slot(), [&](std::exception_ptr, std::vector<ProxyCandidate> found) {
                       finished.set_value(found.size());
                     }));
  auto all_connected = [&] {
    for (const auto& p : silent)
      if (p->connections() < 1) return false;
    return true;
  };
  while (!all_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  asio::post(rt.io(), [&] { abandon.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(finished.get_future().get(), 0u);
  auto all_closed = [&] {
    for (const auto& p : silent)
      if (p->closed_by_prober() < 1) return false;
    return true;
  };
  // Every probe closes its connection once cancelled; an hour-long budget would hang here.
  while (!all_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A runtime that ends while one of the probe's host lookups is still running on the blocking
// pool. The lookup is one this test holds, so no name leaves the machine: it has begun before the
// runtime is asked to go and answers only once the runtime has stopped. The runtime must wait
// for it and then drop the probe that was waiting for the answer, touching nothing of the
// runtime once it is gone; under AddressSanitizer a lookup that outlived its runtime shows as a
// use-after-free when it hands its answer over.
TEST(ProxyProbeLifetime, RuntimeEndsWhileAHostLookupIsPending) {
  constexpr int kRounds = 50;
  int answered_late = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> asked{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> probe_resumed{false};
    std::thread opener;
    {
      AsyncRuntime rt(2);
      ProbeHostLookup held = [&](const std::string&, std::uint16_t port) {
        asked = true;
        while (!let_go.load()) std::this_thread::yield();
        answered = true;
        return std::vector<asio::ip::tcp::endpoint>{
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
      };
      rt.spawn([](ProbeHostLookup lookup, std::atomic<bool>& resumed) -> Task<void> {
        // A deadline far beyond the test: only the runtime's end stops this wait.
        co_await resolve_probe_host("proxy.held.test", 1080,
                                    std::chrono::steady_clock::now() + std::chrono::hours(1),
                                    std::move(lookup));
        resumed = true;
      }(held, probe_resumed));
      while (!asked.load()) std::this_thread::yield();
      opener = std::thread([&let_go, &io = rt.io()] {
        while (!io.stopped()) std::this_thread::yield();
        let_go = true;
      });
    }
    // The runtime is gone: its lookup must have answered before.
    if (!answered.load()) ++answered_late;
    opener.join();
    EXPECT_FALSE(probe_resumed.load()) << "round " << round << ": the runtime had stopped before the answer";
  }
  EXPECT_EQ(answered_late, 0) << "rounds of " << kRounds << " where the runtime was gone before its lookup answered";
}

// A private folder holding a stand-in for the system configuration tool.
class ProxyDetection : public ProxyProbe {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb-proxy-detect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string tool(const std::string& name, const std::string& script) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << script;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  ProxyDetectionOptions options(std::map<std::string, std::string> env,
                                std::vector<std::uint16_t> ports, std::string tool_path) {
    ProxyDetectionOptions o;
    o.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.common_ports = std::move(ports);
    o.system_tool = std::move(tool_path);
    o.system_tool_args = {"--proxy"};
    // Detections here include silent candidates, which take the whole budget: a moderate one
    // keeps the tests short while leaving answering peers plenty of time.
    o.probe_budget = std::chrono::seconds(3);
    o.system_deadline = std::chrono::seconds(30);
    return o;
  }

  fs::path dir_;
};

TEST_F(ProxyDetection, OnlyAnsweringProxiesInSourceThenPortOrder) {
  Peer env_proxy(Peer::Mode::answer, {bytes({5, 2})});
  Peer system_proxy(Peer::Mode::answer, {bytes({5, 0})});
  Peer common_a(Peer::Mode::answer, {bytes({5}), bytes({0})});
  Peer common_b(Peer::Mode::answer, {bytes({5, 0})});
  Peer wrong_version(Peer::Mode::answer, {bytes({4, 0})});
  Peer silent(Peer::Mode::silent);
  Peer closes(Peer::Mode::close_at_once);
  const auto closed = closed_port();

  auto scutil = tool("scutil",
                     "[ \"$1\" = --proxy ] || exit 3\n"
                     "echo '<dictionary> {'\n"
                     "echo '  HTTPPort : " + std::to_string(silent.port()) + "'\n"
                     "echo '  HTTPProxy : 127.0.0.1'\n"
                     "echo '  SOCKSPort : " + std::to_string(system_proxy.port()) + "'\n"
                     "echo '  SOCKSProxy : localhost'\n"
                     "echo '}'\n"
                     "echo 'diagnostics are ignored' >&2\n");
  // The environment names the same endpoint as one common port (a duplicate, probed once) and
  // also the system tool's SOCKS endpoint under another spelling: hosts compare as text, so
  // "localhost" from the system and "127.0.0.1" from the environment are both kept.
  auto env = std::map<std::string, std::string>{
      {"ALL_PROXY", "socks5://user:pw@localhost:" + std::to_string(env_proxy.port())},
      {"https_proxy", "127.0.0.1:" + std::to_string(wrong_version.port()) + ";[::1]:" +
                          std::to_string(system_proxy.port())},
  };
  std::vector<std::uint16_t> ports = {common_b.port(), env_proxy.port(), closes.port(), closed,
                                      common_a.port()};
  auto got = rt.block_on(detect_network_proxy(options(env, ports, scutil)));

  auto entry = [](const std::string& host, std::uint16_t port, const char* source) {
    return R"({"type":"socks5","host":")" + host + R"(","port":)" + std::to_string(port) +
           R"(,"source":")" + source + R"(","reachable":true})";
  };
  std::vector<std::pair<std::uint16_t, std::string>> env_entries = {
      {env_proxy.port(), entry("127.0.0.1", env_proxy.port(), "environment")},
      {system_proxy.port(), entry("127.0.0.1", system_proxy.port(), "environment")}};
  std::vector<std::pair<std::uint16_t, std::string>> common_entries = {
      {common_a.port(), entry("127.0.0.1", common_a.port(), "common_port")},
      {common_b.port(), entry("127.0.0.1", common_b.port(), "common_port")}};
  std::sort(env_entries.begin(), env_entries.end());
  std::sort(common_entries.begin(), common_entries.end());
  std::string want = R"({"platform":"macos","candidates":[)" +
                     entry("localhost", system_proxy.port(), "system");
  for (const auto& e : env_entries) want += "," + e.second;
  for (const auto& e : common_entries) want += "," + e.second;
  want += "]}";
  EXPECT_EQ(got, want);

  EXPECT_EQ(env_proxy.connections(), 1) << "the duplicate common port was not probed again";
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(wrong_version.connections(), 1);
  EXPECT_EQ(closes.connections(), 1);
}

TEST_F(ProxyDetection, NothingFoundIsAnEmptyList) {
  auto got = rt.block_on(detect_network_proxy(
      options({}, {closed_port()}, (dir_ / "no-such-tool").string())));
  EXPECT_EQ(got, R"({"platform":"macos","candidates":[]})");
}

TEST_F(ProxyDetection, AFailingOrSlowSystemToolOnlyLosesItsOwnCandidates) {
  Peer system_proxy(Peer::Mode::answer, {bytes({5, 0})});
  Peer common(Peer::Mode::answer, {bytes({5, 0})});
  const std::string settings = "echo 'SOCKSProxy : 127.0.0.1'\necho 'SOCKSPort : " +
                               std::to_string(system_proxy.port()) + "'\n";
  const std::string only_common =
      R"({"platform":"macos","candidates":[{"type":"socks5","host":"127.0.0.1","port":)" +
      std::to_string(common.port()) + R"(,"source":"common_port","reachable":true}]})";

  // Good output, then a failing exit status.
  auto failing = tool("failing", settings + "exit 1\n");
  EXPECT_EQ(rt.block_on(detect_network_proxy(options({}, {common.port()}, failing))), only_common);
  EXPECT_EQ(system_proxy.connections(), 0);

  // Good output, then still running at the deadline. The tool records its pid so that this
  // test can end the process it caused to start.
  auto pid_file = dir_ / "slow.pid";
  auto slow = tool("slow", settings + "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  auto opts = options({}, {common.port()}, slow);
  opts.system_deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(rt.block_on(detect_network_proxy(opts)), only_common);
  EXPECT_EQ(system_proxy.connections(), 0);
  // The tool may still be on its way to writing its pid.
  pid_t pid = 0;
  while (pid <= 0) {
    std::ifstream(pid_file) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);

  // The same output from a tool that succeeds is used.
  auto good = tool("good", settings);
  auto got = rt.block_on(detect_network_proxy(options({}, {common.port()}, good)));
  EXPECT_NE(got.find(R"("port":)" + std::to_string(system_proxy.port()) +
                     R"(,"source":"system")"),
            std::string::npos)
      << got;
}

TEST_F(ProxyDetection, CapturedToolReportsOnlyCleanExits) {
  auto echo = tool("echo", "printf 'a\\nb'; printf 'noise' >&2\n");
  EXPECT_EQ(rt.block_on(run_captured_tool(echo, {}, std::chrono::seconds(30))), "a\nb");
  auto crash = tool("crash", "echo partial; kill -9 $$\n");
  EXPECT_EQ(rt.block_on(run_captured_tool(crash, {}, std::chrono::seconds(30))), std::nullopt);
  EXPECT_EQ(rt.block_on(run_captured_tool((dir_ / "missing").string(), {}, std::chrono::seconds(30))),
            std::nullopt);
  // Lots of output on both streams at once must not dead-lock the tool.
  auto chatty = tool("chatty", "i=0; while [ $i -lt 2000 ]; do echo line $i; echo err $i >&2; "
                               "i=$((i+1)); done\n");
  auto out = rt.block_on(run_captured_tool(chatty, {}, std::chrono::seconds(30)));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 2000);
}

}  // namespace
}  // namespace qb

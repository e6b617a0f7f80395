// Runtime window labels and titles, the signed session link, the chrome script and the
// navigation rule of Runtime windows.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "main/desktop_state.hpp"
#include "main/runtime_windows.hpp"
#include "main/session_link.hpp"
#include "shared_tags.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";

TEST(RuntimeWindowNames, LabelTitleAndInstanceOfLabel) {
  EXPECT_EQ(runtime_window_label("QB-1"), "runtime-QB-1");
  EXPECT_EQ(runtime_window_title("Shop 2"), "Shop 2 | Quorbelin");
  EXPECT_EQ(instance_id_of_label("runtime-QB-12"), "QB-12");
  EXPECT_EQ(instance_id_of_label("runtime-"), "");
  EXPECT_EQ(instance_id_of_label("main"), "");
  EXPECT_EQ(instance_id_of_label("Runtime-QB-1"), "");
}

TEST(SessionLink, ExpiresSaturatesAtTheLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 15}, {1700000000, 1700000015}, {kMax - 16, kMax - 1}, {kMax - 15, kMax}, {kMax - 14, kMax}, {kMax, kMax}};
  for (auto [now, expected] : cases) EXPECT_EQ(session_link_expires(now), expected) << now;
}

TEST(SessionLink, SignatureIsHmacOfTagExpiresAndNonce) {
  // Reference value computed with `openssl dgst -sha256 -hmac`.
  EXPECT_EQ(session_link_signature(kToken, "quorbelin-desktop/sess1", "1700000015", "AbCdEfGhIjKlMnOpQrStUvWx"),
            "2c9127cd7576254195a954b1c992d542d22f43be7eeeba432ddd8b1013178712");
  EXPECT_EQ(session_signed_message("t", "15", "n"), "t\n15\nn");
  EXPECT_EQ(format_session_link(63181, kToken, "quorbelin-desktop/sess1", 1700000015, "AbCdEfGhIjKlMnOpQrStUvWx"),
            "http://127.0.0.1:63181/__kavo/desktop-session?expires=1700000015&nonce=AbCdEfGhIjKlMnOpQrStUvWx"
            "&signature=2c9127cd7576254195a954b1c992d542d22f43be7eeeba432ddd8b1013178712");
}

TEST(SessionLink, FreshLinksCarryANewNonceAndAVerifiableSignature) {
  const std::regex shape(
      R"(http://127\.0\.0\.1:63999/__kavo/desktop-session\?expires=(\d+)&nonce=([A-Za-z0-9]{24})&signature=([0-9a-f]{64}))");
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    auto link = build_session_link(63999, kToken, 1000);
    ASSERT_TRUE(link.has_value()) << link.error();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*link, m, shape)) << *link;
    EXPECT_EQ(m[1].str(), "1015");
    EXPECT_EQ(m[3].str(), session_link_signature(kToken, tags::kDesktopSessionTag, m[1].str(), m[2].str()));
    nonces.insert(m[2].str());
  }
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(SessionLink, RefusesATokenShorterThan32Bytes) {
  auto short_link = build_session_link(63181, kToken.substr(0, 31), 1000);
  ASSERT_FALSE(short_link.has_value());
  EXPECT_EQ(short_link.error(), "Runtime access token must contain at least 32 characters");
  EXPECT_TRUE(build_session_link(63181, kToken.substr(0, 32), 1000).has_value());
}

TEST(SessionLink, NonceUsesLettersAndDigitsOnly) {
  auto nonce = generate_session_nonce();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_TRUE(std::regex_match(*nonce, std::regex("[A-Za-z0-9]{24}"))) << *nonce;
}

TEST(ChromeScript, OneArrowFunctionWithTheInstancePortOnly) {
  std::string a = chrome_script(63181), b = chrome_script(63182);
  EXPECT_TRUE(a.starts_with("(() => {")) << a;
  EXPECT_TRUE(a.ends_with("})();")) << a;
  EXPECT_NE(a.find("window.location.port !== \"63181\""), std::string::npos);
  EXPECT_NE(a.find("configurable: false, enumerable: false, writable: false"), std::string::npos);
  EXPECT_NE(a.find("Object.freeze({ platform: \"macos\", titlebarStyle: \"overlay\" })"), std::string::npos);
  // Nothing but the port differs between instances.
  std::string a2 = a;
  a2.replace(a2.find("63181"), 5, "63182");
  EXPECT_EQ(a2, b);
}

TEST(NavigationRule, OnlyTheInstanceOwnOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:63181/", true},
      {"http://127.0.0.1:63181/app/page?x=1#y", true},
      {"HTTP://127.0.0.1:63181/x", true},
      {"http://127.0.0.1:63182/", false},      // another port
      {"http://127.0.0.1/", false},            // no port
      {"http://127.0.0.1:80/", false},         // the default port counts as none
      {"http://localhost:63181/", false},      // a name, not the address
      {"https://127.0.0.1:63181/", false},     // another scheme
      {"ws://127.0.0.1:63181/", false},
      {"http://127.0.0.2:63181/", false},
      {"http://[::1]:63181/", false},
      {"http://example.com:63181/", false},
      {"http://127.0.0.1.example.com:63181/", false},
      {"http://user@example.com:63181@127.0.0.1:63181/", true},  // the host is what follows the last "@"
      {"http://127.0.0.1:63181@example.com/", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"not a url", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(runtime_navigation_allowed(url, 63181), allowed) << url;
}

// A window shell that keeps windows as records: what was created, reloaded, fronted, retitled
// and closed, so the window commands can be checked without a display.
class WindowRecorder final : public AppHandle {
 public:
  explicit WindowRecorder(DesktopState& s, AsyncRuntime& rt) : state_(s), rt_(rt) {}
  DesktopState& state() override { return state_; }
  AsyncRuntime& runtime() override { return rt_; }
  Status emit(std::string_view, const std::string&) override { return {}; }
  void request_exit(int) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool window_exists(std::string_view label) override { return windows.count(std::string(label)) != 0; }
  std::optional<bool> window_is_minimized(std::string_view) override { return false; }
  std::optional<bool> window_is_visible(std::string_view) override { return true; }
  void show_and_focus(std::string_view) override {}
  void bring_to_front(std::string_view label) override { log.push_back("front " + std::string(label)); }
  void hide_window(std::string_view) override {}
  void close_window(std::string_view label) override {
    log.push_back("close " + std::string(label));
    windows.erase(std::string(label));
  }
  void set_window_title(std::string_view label, std::string_view title) override {
    windows[std::string(label)].title = title;
  }
  void reload_window(std::string_view label) override { log.push_back("reload " + std::string(label)); }
  void load_window_url(std::string_view label, std::string_view url) override {
    log.push_back("load " + std::string(label));
    windows[std::string(label)].url = url;
  }
  Status create_window(const WindowSpec& spec) override {
    if (refuse_create) return fail("the display is gone");
    log.push_back("create " + spec.label);
    windows[spec.label] = spec;
    return {};
  }
  bool set_tray_locale(Locale) override { return false; }

  std::map<std::string, WindowSpec> windows;
  std::vector<std::string> log;
  bool refuse_create = false;

 private:
  DesktopState& state_;
  AsyncRuntime& rt_;
};

class RuntimeWindowTest : public qb::testing::SupervisionTest {
 protected:
  void open_agent() {
    start_agent();
    state_ = std::make_unique<DesktopState>(data_, manager_->runtime_root(), std::nullopt);
    state_->instances = manager_;
    auto n = create_network_manager(data_, manager_->runtime_root(), *manager_->access_token());
    ASSERT_TRUE(n.has_value());
    state_->network = std::make_shared<NetworkManager>(std::move(n).value());
    app_ = std::make_unique<WindowRecorder>(*state_, rt_);
  }
  CommandResult open(const std::string& id) { return rt_.block_on(open_runtime_instance(*app_, *state_, id)); }

  std::unique_ptr<DesktopState> state_;
  std::unique_ptr<WindowRecorder> app_;
};

TEST_F(RuntimeWindowTest, OpeningStartsTheInstanceThenCreatesOrReloadsItsWindow) {
  auto ports = write_registry({"QB-1"});
  open_agent();
  auto first = open("QB-1");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, JsonValue(nullptr));
  EXPECT_EQ(view("QB-1").phase, RuntimePhase::running);
  ASSERT_EQ(app_->windows.count("runtime-QB-1"), 1u);
  const WindowSpec& w = app_->windows["runtime-QB-1"];
  EXPECT_EQ(w.title, "Account QB-1 | Quorbelin");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 920));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 620));
  EXPECT_TRUE(w.centered);
  const std::string port = std::to_string(ports[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(w.url, m, std::regex("http://127\\.0\\.0\\.1:" + port +
                                                    "/__kavo/desktop-session\\?expires=(\\d+)&nonce=(\\w{24})&signature=(\\w{64})")))
      << w.url;
  EXPECT_EQ(m[3].str(), session_link_signature(*manager_->access_token(), tags::kDesktopSessionTag, m[1].str(), m[2].str()));
  ASSERT_TRUE(w.allow_navigation);
  EXPECT_TRUE(w.allow_navigation("http://127.0.0.1:" + port + "/page"));
  EXPECT_FALSE(w.allow_navigation("http://localhost:" + port + "/page"));

  auto again = open("QB-1");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(app_->log, (std::vector<std::string>{"create runtime-QB-1", "front runtime-QB-1", "reload runtime-QB-1",
                                                 "front runtime-QB-1"}));

  retitle_runtime_window(*app_, "QB-1", "Shop");
  EXPECT_EQ(app_->windows["runtime-QB-1"].title, "Shop | Quorbelin");
  retitle_runtime_window(*app_, "QB-2", "Other");
  close_runtime_window(*app_, "QB-2");
  EXPECT_EQ(app_->windows.count("runtime-QB-2"), 0u);
  close_runtime_window(*app_, "QB-1");
  EXPECT_TRUE(app_->windows.empty());
}

TEST_F(RuntimeWindowTest, AWindowWhoseRuntimeWasStartedAgainGetsAFreshSessionLink) {
  write_registry({"QB-1"});
  open_agent();
  ASSERT_TRUE(open("QB-1").has_value());
  const std::string first_link = app_->windows["runtime-QB-1"].url;

  // The Runtime dies; the window stays. Opening again starts another process, which never saw
  // the window's session, so the window is sent to a fresh link rather than reloaded.
  const int pid = fake_record("QB-1")["pid"];
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return view("QB-1").phase != RuntimePhase::running; }, 60s));
  auto again = open("QB-1");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(fake_record("QB-1")["pid"], pid);
  const std::string second_link = app_->windows["runtime-QB-1"].url;
  EXPECT_NE(second_link, first_link);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(second_link, m, std::regex(".*expires=(\\d+)&nonce=(\\w{24})&signature=(\\w{64})")))
      << second_link;
  EXPECT_EQ(m[3].str(), session_link_signature(*manager_->access_token(), tags::kDesktopSessionTag, m[1].str(), m[2].str()));

  // While that process runs, opening reloads as before.
  ASSERT_TRUE(open("QB-1").has_value());
  EXPECT_EQ(app_->log, (std::vector<std::string>{"create runtime-QB-1", "front runtime-QB-1", "load runtime-QB-1",
                                                 "front runtime-QB-1", "reload runtime-QB-1", "front runtime-QB-1"}));
  EXPECT_EQ(app_->windows.size(), 1u);
}

TEST_F(RuntimeWindowTest, FailuresAnswerWithTheirKeys) {
  write_registry({"QB-1", "QB-2"});
  fake_switches("QB-2", {"EXIT_CODE=1", "STDERR_LINES=boom"});
  open_agent();
  auto missing = open("QB-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), message_error("agent.instance.notFound", "name", "QB-9"));
  auto crashed = open("QB-2");
  ASSERT_FALSE(crashed.has_value());
  EXPECT_TRUE(app_->windows.empty());

  app_->refuse_create = true;
  auto refused = open("QB-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), message_error("agent.operation.failed"));
  EXPECT_TRUE(app_->windows.empty());
}

}  // namespace
}  // namespace qb::desktop

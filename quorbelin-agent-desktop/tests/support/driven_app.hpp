// The real test program driven through WebKitWebDriver under a private X server and session
// bus, with its own data folder: what every end-to-end test of the desktop program starts from.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/instance_ports.hpp"
#include "support/session.hpp"

namespace qb::desktop::testing {

using namespace std::chrono_literals;

inline const std::string kProgram = std::string(QB_BUILD_DIR) + "/bin/quorbelin-agent-desktop";
inline const std::string kTestProgram = std::string(QB_BUILD_DIR) + "/bin/quorbelin-agent-desktop-automation";
inline const std::string kFakeRuntime = std::string(QB_TOOLS_BIN) + "/fake-runtime";
inline const std::filesystem::path kArtifacts = std::filesystem::path(QB_BUILD_DIR) / "test-artifacts";

inline constexpr const char* kInvokeScript = R"JS(
  var done = arguments[arguments.length - 1];
  var calls = arguments[0];
  var results = [];
  function next(i) {
    if (i === calls.length) { done(results); return; }
    window.__QUORBELIN__.invoke(calls[i][0], calls[i][1]).then(
      function (v) { results.push({ ok: true, value: v === undefined ? null : v }); next(i + 1); },
      function (e) { results.push({ ok: false, error: String(e) }); next(i + 1); });
  }
  next(0);
)JS";

// A data folder, a private display and bus, a driver, and the test program started by it.
class DrivenApp {
 public:
  // The harness starts the program through a wrapper, <root>/app.sh, that waits for it; with
  // record_exit the wrapper writes the program's exit status to <root>/exit-status. The
  // program's instances take their ports from a block this test claims (see
  // instance_ports.hpp), never from the agent's own range.
  explicit DrivenApp(const std::filesystem::path& root, bool record_exit = false,
                     const std::map<std::string, std::string>& extra_env = {})
      : root_(root), desktop_(root / "session") {
    data_ = root / "data";
    wrapper_ = root / "app.sh";
    if (auto ports = claim_test_ports(16, &why_)) ports_ = *ports;
    std::ofstream w(wrapper_);
    // Instances keep their files folders inside the test's own folder, never in ~/Downloads.
    w << "#!/bin/sh\nexport KA_VO_AGENT_DATA_DIR='" << data_.string() << "'\n"
      << "export KA_VO_RUNTIME_DEFAULT_FILES_DIR='" << (root / "files").string() << "'\n"
      << "export " << kInstancePortsVariable << "='" << ports_.range() << "'\n";
    for (auto& [k, v] : extra_env) w << "export " << k << "='" << v << "'\n";
    if (const char* gdb = std::getenv("QB_E2E_GDB"); gdb && std::string(gdb) == "1")
      w << "gdb -q -batch -ex run -ex 'thread apply all bt 25' --args '" << kTestProgram << "' \"$@\"\n";
    else if (record_exit)
      w << "'" << kTestProgram << "' \"$@\"\necho $? > '" << (root / "exit-status").string() << "'\n";
    else
      w << "'" << kTestProgram << "' \"$@\"\n";
    w.close();
    ::chmod(wrapper_.c_str(), 0755);
  }

  bool start() {
    if (ports_.size() == 0) return false;  // why_ says why
    if (!desktop_.ok()) {
      why_ = "no private X server or session bus";
      return false;
    }
    auto before = [this](int number, const DrivenProgram::Attempt& attempt) {
      // A failed attempt's wrapper may have written its program's exit status.
      if (number > 1) std::filesystem::remove(root_ / "exit-status");
      if (before_attempt) before_attempt(number, attempt);
    };
    if (!program_.start(root_, {wrapper_.string(), "--automation"}, desktop_.env(), before)) {
      why_ = program_.why();
      return false;
    }
    // The bridge exists once the page has loaded.
    bool ready = wait_until(
        [&] {
          auto r = driver().execute("return document.readyState === 'complete' && !!window.__QUORBELIN__;");
          return r.is_boolean() && r.get<bool>();
        },
        60s);
    if (!ready) why_ = "the page never got its bridge: " + read_file(root_ / "webdriver.log");
    return ready;
  }

  // Invokes each [command, args] in turn; one {ok, value|error} per call.
  nlohmann::json invoke_all(const nlohmann::json& calls) {
    return driver().execute_async(kInvokeScript, nlohmann::json::array({calls}));
  }
  nlohmann::json invoke(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke_all(nlohmann::json::array({nlohmann::json::array({cmd, args})}));
    return r.is_array() && !r.empty() ? r[0] : r;
  }

  // The answer as the page's JSON.stringify writes it, so member order is visible.
  std::string invoke_text(const std::string& cmd) {
    auto r = driver().execute_async(
        "var done = arguments[arguments.length - 1];"
        "window.__QUORBELIN__.invoke(arguments[0]).then(function (v) { done(JSON.stringify(v)); },"
        " function (e) { done('error: ' + String(e)); });",
        nlohmann::json::array({cmd}));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }

  WebDriver& driver() { return program_.driver(); }
  // The attempts start() made (see DrivenProgram), and a test's own step before each of them.
  const std::vector<DrivenProgram::Attempt>& attempts() const { return program_.attempts(); }
  DrivenProgram::BeforeAttempt before_attempt;
  const std::filesystem::path& data() const { return data_; }
  // The ports of the program's instances: a new instance takes the first one no registration
  // holds, as it would take 63181 in the agent's own range.
  const InstancePorts& ports() const { return ports_; }
  // The program's environment, for starting it (or a second copy) without the driver.
  std::map<std::string, std::string> env() const {
    auto e = desktop_.env();
    e["KA_VO_AGENT_DATA_DIR"] = data_.string();
    e["KA_VO_RUNTIME_DEFAULT_FILES_DIR"] = (root_ / "files").string();
    e[kInstancePortsVariable] = ports_.range();
    return e;
  }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path root_, data_, wrapper_;
  InstancePorts ports_;
  Desktop desktop_;
  DrivenProgram program_;
  std::string why_;
};


// The fake Runtime installed as the native launcher of the data folder's Runtime root.
inline void install_fake_runtime(const std::filesystem::path& data) {
  auto bin = data / "runtime" / "current" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(kFakeRuntime, bin / "quorbelin-core");
  std::filesystem::permissions(bin / "quorbelin-core", std::filesystem::perms::owner_all);
}

}  // namespace qb::desktop::testing

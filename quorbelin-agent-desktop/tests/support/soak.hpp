// A long stretch of ordinary use of the real program, at a person's pace, shared by the soak
// test and the long soak benchmark. The program runs under a private X server, driven through
// WebKitWebDriver, with the fake Runtime as QB-1's real child process on loopback.
//
// Every round does what a user does in a few seconds: the main page asks the agent a handful of
// questions (on top of the page's own polling), a Runtime window is opened, its page calls the
// agent (one call is a file picker the user cancels) and the window is closed again; in most
// rounds an instance is also created, renamed and deleted. In one round the Runtime window is
// closed while its page still waits for two answers, one of them a file dialog left open.
// Faults that corrupt memory surface late, so the rounds are spread over minutes rather than run
// back to back; the time spent matters as much as the steps.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/driven_app.hpp"

namespace qb::desktop::testing {

struct SoakPlan {
  int rounds = 50;
  // Each round starts this long after the previous one started (or at once when it ran late).
  std::chrono::milliseconds pace{6600};
  int main_calls_per_round = 20;
  // Rounds whose number modulo 5 is below this also create, rename and delete an instance.
  int create_rounds_per_five = 3;
  // The round whose Runtime window is closed while its page waits for answers.
  int pending_close_round = 25;
};

struct SoakTally {
  int rounds = 0;
  int main_round_trips = 0;
  int runtime_windows = 0;
  int page_calls = 0;
  int cancelled_pickers = 0;
  int create_rename_delete = 0;
  int pending_closes = 0;
  double seconds = 0;
};

// The title of the file dialog the pending-close round leaves open.
inline constexpr const char* kPendingDialogTitle = "Soak pending dialog";


// The environment of the soak's program: its pickers are answered from the file prepare_soak
// writes.
inline std::map<std::string, std::string> soak_env(const std::filesystem::path& root) {
  return {{"QUORBELIN_TEST_PICKER_ANSWERS", (root / "picker-answers").string()}};
}

// Prepares the data folder (fake Runtime, QB-1 on the given port, the first of the program's
// block: DrivenApp::ports()) and the picker answers: every picker of the run is cancelled.
inline void prepare_soak(const std::filesystem::path& root, std::uint16_t port, const SoakPlan& plan) {
  auto data = root / "data";
  std::filesystem::create_directories(data);
  install_fake_runtime(data);
  nlohmann::json reg = {{"active_instance_id", "QB-1"},
                        {"instances", {{{"instance_id", "QB-1"}, {"display_name", "QB-1"}, {"port", port},
                                        {"data_dir", (data / "QB-1").string()},
                                        {"cache_dir", (data / "QB-1" / "cache").string()},
                                        {"files_dir", (root / "files" / "QB-1").string()},
                                        {"desired_running", false}, {"selected_files_dir", nullptr},
                                        {"selected_files_dir_synced", false}}}}};
  std::ofstream(data / "runtime-instances.json") << reg.dump(2);
  std::ofstream answers(root / "picker-answers");
  for (int i = 0; i < plan.rounds + 8; ++i) answers << "\n";  // an empty answer is a cancelled dialog
}

class SoakRun {
 public:
  SoakRun(DrivenApp& app, std::filesystem::path root, std::uint16_t port, SoakPlan plan)
      : app_(app), root_(std::move(root)), port_(port), plan_(plan) {}

  // The agent's process id, from its single-instance lock; 0 before it is known.
  pid_t agent_pid() {
    if (pid_ == 0) {
      std::string text = read_file(app_.data() / ".quorbelin-agent.lock");
      if (!text.empty()) pid_ = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    }
    return pid_;
  }
  bool agent_alive() { return agent_pid() > 1 && ::kill(pid_, 0) == 0; }

  // Runs every round; empty when all went as expected, else what went wrong (with how and when
  // the agent ended, if it did). After each round on_round sees the tally so far.
  std::string run(const std::function<void(const SoakTally&)>& on_round = {}) {
    auto& driver = app_.driver();
    start_ = std::chrono::steady_clock::now();
    // The first listing: initialisation over, QB-1 alone.
    nlohmann::json listing;
    if (!wait_until([&] {
          auto r = app_.invoke("runtime_instances");
          listing = r.is_object() ? r["value"] : nlohmann::json();
          return listing.is_object() && listing["initializing"] == false && listing["instances"].size() == 1;
        }, 120s))
      return failure("the first listing never came: " + listing.dump());
    if (!agent_alive()) return failure("the agent's process id is unknown");
    main_handle_ = driver.window_handles().at(0);

    for (int round = 0; round < plan_.rounds; ++round) {
      if (auto why = main_calls(round); !why.empty()) return failure(why);
      if (auto why = runtime_window(round); !why.empty()) return failure(why);
      if (round % 5 < plan_.create_rounds_per_five)
        if (auto why = create_rename_delete(round); !why.empty()) return failure(why);
      if (!agent_alive()) return failure("the agent is gone after round " + std::to_string(round));
      tally_.rounds = round + 1;
      tally_.seconds = elapsed();
      if (on_round) on_round(tally_);
      std::this_thread::sleep_until(start_ + plan_.pace * (round + 1));
    }

    // Still alive and answering, with QB-1 alone, once the run is over.
    auto last = app_.invoke("runtime_instances");
    if (last["ok"] != true || last["value"]["instances"].size() != 1)
      return failure("the agent does not answer at the end: " + last.dump());
    ++tally_.main_round_trips;
    if (!agent_alive()) return failure("the agent is gone at the end");
    tally_.seconds = elapsed();
    return {};
  }

  const SoakTally& tally() const { return tally_; }

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  // The reason, with the time, the agent's fate and the end of its output.
  std::string failure(const std::string& why) {
    std::ostringstream out;
    out << why << "\nafter " << elapsed() << " s, " << tally_.rounds << " rounds, " << tally_.main_round_trips
        << " main page round trips, " << tally_.runtime_windows << " Runtime windows";
    // A program that panics may take a while to end (its core is written first).
    bool gone = pid_ > 1 && wait_until([&] { return ::kill(pid_, 0) != 0; }, 30s);
    out << "\nagent " << (pid_ > 1 ? std::to_string(pid_) : std::string("?")) << (gone ? " is gone" : " still runs");
    if (gone) {
      // The wrapper writes the program's exit status (128 + signal for a signal) once it ended.
      wait_until([&] { return !read_file(root_ / "exit-status").empty(); }, 10s);
      std::string status = read_file(root_ / "exit-status");
      out << "; exit status " << (status.empty() ? std::string("unknown") : status);
    }
    std::string log = read_file(root_ / "webdriver.log");
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    out << "\n--- end of the driver's and the agent's output ---\n" << log;
    return out.str();
  }

  std::string main_calls(int round) {
    // Questions the main page asks; the clipboard pair checks that answers carry their values.
    const std::string text = "soak round " + std::to_string(round);
    const nlohmann::json table = nlohmann::json::array({
        {"runtime_instances", nlohmann::json::object()},
        {"get_locale", nlohmann::json::object()},
        {"desktop_platform", nlohmann::json::object()},
        {"shell.app.name", nlohmann::json::object()},
        {"shell.app.version", nlohmann::json::object()},
        {"shell.window.is_maximized", nlohmann::json::object()},
        {"clipboard.write_text", {{"text", text}}},
        {"clipboard.read_text", nlohmann::json::object()},
        {"runtime_instances", nlohmann::json::object()},
        {"get_locale", nlohmann::json::object()},
    });
    for (int done = 0; done < plan_.main_calls_per_round; done += static_cast<int>(table.size())) {
      auto results = app_.invoke_all(table);
      if (!results.is_array() || results.size() != table.size())
        return "round " + std::to_string(round) + ": the main page's calls got no answers: " + results.dump();
      for (size_t i = 0; i < table.size(); ++i) {
        if (results[i]["ok"] != true)
          return "round " + std::to_string(round) + ": " + table[i][0].get<std::string>() + " failed: " + results.dump();
      }
      if (results[7]["value"] != text) return "round " + std::to_string(round) + ": the clipboard read back " + results[7].dump();
      if (!results[0]["value"]["instances"].is_array()) return "round " + std::to_string(round) + ": " + results[0].dump();
      tally_.main_round_trips += static_cast<int>(table.size());
      std::this_thread::sleep_for(300ms);
    }
    return {};
  }

  std::string runtime_window(int round) {
    auto& driver = app_.driver();
    const std::string where = "round " + std::to_string(round) + ": ";
    auto opened = app_.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
    ++tally_.main_round_trips;
    if (opened["ok"] != true) return where + "open_runtime_instance failed: " + opened.dump();
    const std::string handle = wait_for_other_window(driver, main_handle_, 60s);
    if (handle.empty()) return where + "no Runtime window";
    if (!driver.switch_to_window(handle)) return where + "cannot switch to the Runtime window";
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    if (!wait_until([&] {
          auto r = driver.execute(
              "return document.readyState === 'complete' && !!window.__QUORBELIN__ && location.host === arguments[0] &&"
              " location.pathname === '/';",
              nlohmann::json::array({host}));
          return r == true;
        }, 60s))
      return where + "the Runtime page never loaded: " + driver.current_url();
    ++tally_.runtime_windows;
    std::this_thread::sleep_for(400ms);

    if (round == plan_.pending_close_round) {
      if (auto why = close_while_pending(where); !why.empty()) return why;
    } else {
      auto calls = app_.invoke_all(nlohmann::json::array({
          {"get_locale", nlohmann::json::object()},
          {"network_config", nlohmann::json::object()},
          {"pick_runtime_path", {{"mode", "open-file"}, {"extensions", {"xlsx"}}}},
      }));
      if (!calls.is_array() || calls.size() != 3) return where + "the Runtime page's calls got no answers: " + calls.dump();
      if (calls[0]["ok"] != true || calls[1]["ok"] != true) return where + "a Runtime page call failed: " + calls.dump();
      // The picker was cancelled: no path, and no error.
      if (calls[2] != nlohmann::json({{"ok", true}, {"value", nullptr}}))
        return where + "the cancelled picker answered " + calls[2].dump();
      tally_.page_calls += 3;
      ++tally_.cancelled_pickers;
      std::this_thread::sleep_for(400ms);
      // Every tenth window is closed by stopping its instance from the main page, the others
      // by the page's own close call, like the window's close button.
      if (round % 10 == 9) {
        driver.switch_to_window(main_handle_);
        auto stopped = app_.invoke("stop_runtime_instance", {{"instanceId", "QB-1"}});
        ++tally_.main_round_trips;
        if (stopped["ok"] != true) return where + "stop_runtime_instance failed: " + stopped.dump();
      } else {
        driver.execute("window.__QUORBELIN__.window.close(); return true;");
      }
    }
    driver.switch_to_window(main_handle_);
    if (!wait_until([&] { return driver.window_handles().size() == 1; }, 60s))
      return where + "the Runtime window did not close";
    return {};
  }

  // Two calls the page still waits for when its window closes: a file dialog (left open) and
  // a files-folder sync. The window must close, the dialog with it, and the agent carry on.
  // Each answer (or failure) is recorded under its call's name, so the dialog's answer is told
  // apart from the sync's, which may come at any time.
  std::string close_while_pending(const std::string& where) {
    auto& driver = app_.driver();
    driver.execute(
        "window.__soakAnswered = {};"
        "function answered(name) { return function (v) { window.__soakAnswered[name] = String(v); }; }"
        "window.__QUORBELIN__.dialog.open({ title: arguments[0] }).then(answered('dialog'), answered('dialog'));"
        "window.__QUORBELIN__.invoke('sync_runtime_files_dir').then(answered('sync'), answered('sync'));"
        "return true;",
        nlohmann::json::array({kPendingDialogTitle}));
    if (!wait_until([&] { return x_window_tree(app_.env()).find(kPendingDialogTitle) != std::string::npos; }, 60s))
      return where + "the file dialog never showed: " + x_window_tree(app_.env());
    // The dialog is on screen and nobody has answered it: its call must still be waiting.
    auto answered = driver.execute("return window.__soakAnswered;");
    if (!answered.is_object()) return where + "the page lost its record of answers: " + answered.dump();
    if (answered.contains("dialog"))
      return where + "the dialog call was answered while the dialog was open: " + answered.dump();
    driver.execute("window.__QUORBELIN__.window.close(); return true;");
    driver.switch_to_window(main_handle_);
    if (!wait_until([&] { return driver.window_handles().size() == 1; }, 60s))
      return where + "the Runtime window did not close while calls were pending";
    // Nothing of the closed window stays behind: its dialog goes with it.
    if (!wait_until([&] { return x_window_tree(app_.env()).find(kPendingDialogTitle) == std::string::npos; }, 30s))
      return where + "the closed window's file dialog is still open: " + x_window_tree(app_.env());
    ++tally_.pending_closes;
    return {};
  }

  std::string create_rename_delete(int round) {
    const std::string where = "round " + std::to_string(round) + ": ";
    const std::string name = "Soak " + std::to_string(round);
    auto created = app_.invoke("create_runtime_instance", {{"displayName", name}});
    if (created["ok"] != true || !created["value"]["instance_id"].is_string())
      return where + "create_runtime_instance failed: " + created.dump();
    const std::string id = created["value"]["instance_id"].get<std::string>();
    std::this_thread::sleep_for(300ms);
    auto renamed = app_.invoke("rename_runtime_instance", {{"instanceId", id}, {"displayName", name + " renamed"}});
    if (renamed["ok"] != true) return where + "rename_runtime_instance failed: " + renamed.dump();
    std::this_thread::sleep_for(300ms);
    auto deleted = app_.invoke("delete_runtime_instance", {{"instanceId", id}});
    if (deleted["ok"] != true) return where + "delete_runtime_instance failed: " + deleted.dump();
    tally_.main_round_trips += 3;
    ++tally_.create_rename_delete;
    return {};
  }

  DrivenApp& app_;
  std::filesystem::path root_;
  std::uint16_t port_;
  SoakPlan plan_;
  SoakTally tally_;
  pid_t pid_ = 0;
  std::string main_handle_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qb::desktop::testing

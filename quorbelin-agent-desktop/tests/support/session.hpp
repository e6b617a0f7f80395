// What the end-to-end tests need around the real program: child processes in their own process
// groups (stopped by group id, never by name), a private X server and session bus, and a small
// WebDriver client for Debian's WebKitWebDriver. All traffic stays on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::desktop::testing {

// A child process in a process group of its own. Its standard error (and output) go to a file
// so a test can read them after the process ended.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();  // kills the group if it still runs

  static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& output, const std::filesystem::path& cwd = {});

  // Takes over a process this test forked itself.
  static Child adopt(pid_t pid);

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit (up to the limit); the exit status, or -signal, or nothing when it did
  // not end in time.
  std::optional<int> wait(std::chrono::seconds limit);
  void signal(int sig);
  void kill_group();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until pred holds or the limit passes; true when it held. Only used to wait for things
// that must happen, never to measure how long they took.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit);

std::string read_file(const std::filesystem::path& p);
std::uint16_t free_loopback_port();

// The X server's window tree (`xwininfo -root -tree`) of the display in `env`: every window's
// name and class, as a window manager would see them.
std::string x_window_tree(const std::map<std::string, std::string>& env);

// A private X server (Xvfb, display picked by the server itself) and a private session bus.
class Desktop {
 public:
  explicit Desktop(const std::filesystem::path& dir);
  ~Desktop();
  // The environment a GUI child needs: DISPLAY, the session bus, and the settings that keep
  // GTK and WebKit quiet and software-rendered. It also points the test program's update checks
  // at a closed loopback port, so that the page's own check after start-up never leaves the
  // machine; a test of updates replaces it with its own update server.
  std::map<std::string, std::string> env() const;
  bool ok() const { return !display_.empty() && !bus_.empty(); }

 private:
  Child xvfb_, bus_daemon_;
  std::string display_, bus_;
  std::filesystem::path update_endpoints_;
};

// A minimal WebDriver client (HTTP on loopback).
class WebDriver {
 public:
  WebDriver(const std::filesystem::path& dir, const std::map<std::string, std::string>& env);
  ~WebDriver();
  bool ok() const { return port_ != 0; }

  // Starts a session whose browser is `binary args...`; false with the reason in error().
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  void end_session();
  // Runs an asynchronous script: the last argument is the callback that ends it.
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  std::string screenshot_png();
  nlohmann::json window_rect();
  std::string title();
  // The handles of the session's windows, switching to one of them, and the current address.
  std::vector<std::string> window_handles();
  bool switch_to_window(const std::string& handle);
  std::string current_url();
  // A click on the first element the selector finds, made by the browser as a person's click
  // (so the page sees a user gesture); the WebDriver answer.
  nlohmann::json click(const std::string& css_selector);
  const std::string& error() const { return error_; }

 private:
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body);

  Child driver_;
  std::uint16_t port_ = 0;
  std::string session_;
  std::string error_;
};

// Waits for a window of the session other than `main_handle` (a Runtime window beside the main
// window) and gives its handle; empty when none came within the limit.
std::string wait_for_other_window(WebDriver& driver, const std::string& main_handle, std::chrono::seconds limit);

std::string base64_decode(const std::string& in);
std::string sha256_base64(const std::string& bytes);

}  // namespace qb::desktop::testing

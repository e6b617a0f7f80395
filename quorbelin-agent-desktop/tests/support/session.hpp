// What the end-to-end tests need around the real program: child processes in their own process
// groups (stopped by group id, never by name), a private X server and session bus, and a small
// WebDriver client for Debian's WebKitWebDriver. All traffic stays on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

// The process and every process descended from it, the root first; empty when it is gone. It
// reads /proc: Linux-only test code.
std::vector<pid_t> process_tree(pid_t root);
// True once the process has ended (a zombie nobody has reaped yet counts as ended).
bool process_gone(pid_t pid);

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

// A minimal WebDriver client (HTTP on loopback) and the driver it talks to, started on a port
// the caller claimed. The driver's output goes to <dir>/webdriver.log.
class WebDriver {
 public:
  WebDriver(const std::filesystem::path& dir, const std::map<std::string, std::string>& env, std::uint16_t port);
  ~WebDriver();
  bool ok() const { return port_ != 0; }
  pid_t pid() const { return driver_.pid(); }
  bool running() { return driver_.running(); }

  // Starts a session on a program that runs already, with its inspector at `inspector`
  // ("127.0.0.1:<port>"); the driver keeps trying to reach it until it listens. The request is
  // given up as soon as give_up() holds (asked about once a second). False with the reason in
  // error(), and given_up() when the request was given up.
  bool start_session(const std::string& inspector, const std::function<bool()>& give_up = {});
  bool given_up() const { return given_up_; }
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
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body,
                         const std::function<bool()>* give_up = nullptr);

  Child driver_;
  std::uint16_t port_ = 0;
  std::string session_;
  std::string error_;
  bool given_up_ = false;
};

// The program under test started for automation, and a driver session on it. The harness starts
// the program itself, with the driver's and the inspector's ports taken from a block it claimed
// (never from the range the system hands out), and the driver joins the running program.
//
// Should a port be taken all the same (the driver cannot listen, or the program says that its
// inspector could not; the test variant then ends at once, before it touches anything a test
// could see), the start is tried again with a fresh driver and fresh ports, up to kAttempts
// times; every process of the failed attempt is ended first. A start that fails for any other
// reason (the program ends, the driver answers with an error) is not tried again. The session
// request is given up as soon as the program has ended, so neither waits out its time.
class DrivenProgram {
 public:
  static constexpr int kAttempts = 3;

  struct Attempt {
    std::uint16_t driver_port = 0, inspector_port = 0;
    // The driver, and the program (or the script that runs it); 0 for one never started.
    pid_t driver = 0, program = 0;
    // Why it failed; empty for the attempt that got its session. given_up: its session request
    // was given up because the program had ended, not waited out.
    std::string reason;
    bool given_up = false;
    // Every process of a failed attempt that still ran when it was ended (the driver, the
    // program and whatever the program had started), and its logs, kept under another name.
    std::vector<pid_t> ended;
    std::filesystem::path log;
  };

  DrivenProgram() = default;
  DrivenProgram(const DrivenProgram&) = delete;
  DrivenProgram& operator=(const DrivenProgram&) = delete;
  // Ends the session, the program's process group and the driver.
  ~DrivenProgram();

  // Runs `argv` (the program, or a script that runs it) with `env` and starts a session on it;
  // the driver's output and the program's go to <dir>/webdriver.log. before_attempt, when
  // given, runs before each attempt starts anything, with the attempt's number (from 1) and its
  // ports. False, with every attempt's reason in why(), when no attempt got a session.
  using BeforeAttempt = std::function<void(int number, const Attempt& attempt)>;
  bool start(const std::filesystem::path& dir, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, const BeforeAttempt& before_attempt = {});

  WebDriver& driver() { return *driver_; }
  const std::vector<Attempt>& attempts() const { return attempts_; }
  const std::string& why() const { return why_; }

 private:
  void end_attempt(const std::filesystem::path& dir, Attempt& attempt);

  std::unique_ptr<WebDriver> driver_;
  Child program_;
  std::vector<Attempt> attempts_;
  std::string why_;
};

// Waits for a window of the session other than `main_handle` (a Runtime window beside the main
// window) and gives its handle; empty when none came within the limit.
std::string wait_for_other_window(WebDriver& driver, const std::string& main_handle, std::chrono::seconds limit);

std::string base64_decode(const std::string& in);
std::string sha256_base64(const std::string& bytes);

}  // namespace qb::desktop::testing

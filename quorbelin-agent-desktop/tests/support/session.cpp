/*
 * Starts and tears down the processes the end-to-end tests run against. Child forks a program into
 * a process group of its own so that the whole group can be killed. Desktop brings up Xvfb and a
 * session bus and hands their addresses out through env(). WebDriver talks JSON over HTTP to a
 * WebKitWebDriver on a claimed loopback port. DrivenProgram ties them together and starts over
 * with fresh ports when the driver's or the inspector's port is found taken; process_tree and
 * process_gone read /proc so that a failed attempt can kill all it started and wait for its end.
 */
#include "support/session.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/instance_ports.hpp"

extern char** environ;

namespace qb::desktop::testing {

// A moved-from Child holds pid -1, so its destructor neither signals nor waits.
Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Running the destructor first kills and reaps whatever this Child still owns before it takes
    // over the other's process.
    this->~Child();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  // running() reaps a child that has already ended, so only a live one is killed; the group kill
  // also ends whatever it started in its group.
  if (pid_ > 0 && running()) {
    kill_group();
    wait(std::chrono::seconds(10));
  }
}

Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& output, const std::filesystem::path& cwd) {
  std::vector<std::string> env_strings;
  // Inherited variables whose names appear in env are dropped and env's entries appended, so a
  // caller can override one, such as DISPLAY, without two entries for the same name.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto key = s.substr(0, s.find('='));
    if (!env.count(key)) env_strings.push_back(s);
  }
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointer arrays are built before fork, so the child only sets up descriptors and execs.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  Child c;
  c.pid_ = ::fork();
  if (c.pid_ == 0) {
    ::setpgid(0, 0);
    // Output and errors both go to the log, opened for appending, so the driver and the program
    // can share one file.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // Exit status 126 marks a working folder that could not be entered and 127 a failed exec,
    // which a caller can tell apart through wait().
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // The parent sets the group as well, so it exists whichever process runs first; kill_group
  // depends on it.
  if (c.pid_ > 0) ::setpgid(c.pid_, c.pid_);
  return c;
}

// Takes over a process forked elsewhere, as Desktop does with Xvfb, so that this Child's
// destructor kills and reaps it.
Child Child::adopt(pid_t pid) {
  Child c;
  c.pid_ = pid;
  return c;
}

bool Child::running() {
  // Once status_ holds a value the child has been reaped and its pid may belong to another
  // process, so no further waitpid is made.
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is stored negated: SIGKILL gives -9, while exit(3) gives 3.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  // waitpid returns -1 when the pid is not a child of this process, which counts as not running.
  return r == 0;
}

std::optional<int> Child::wait(std::chrono::seconds limit) {
  // Polls running() instead of blocking in waitpid so that the limit holds; the result is empty
  // when the child outlives it.
  wait_until([&] { return !running(); }, limit);
  return status_;
}

void Child::signal(int sig) {
  if (pid_ > 0 && running()) ::kill(pid_, sig);
}

void Child::kill_group() {
  // A negative pid sends the signal to the whole process group that spawn created.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  // Checks every 50 ms until the limit and once more after it, so a condition that turns true at
  // the last moment still counts; a zero limit gives a single check.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A missing or unreadable file gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string x_window_tree(const std::map<std::string, std::string>& env) {
  // xwininfo's errors are dropped; empty output means it could not run or found no display.
  std::string cmd = "DISPLAY='" + env.at("DISPLAY") + "' xwininfo -root -tree 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

namespace {
// The parent and the state letter of a process, from /proc/<pid>/stat; nothing once it is gone.
// The command name in parentheses may hold blanks and parentheses itself, so the fields are read
// after the last closing one.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  // Example: for "42 (a) b) S 1 ..." the last ')' leaves " S 1 ...", giving state 'S' and parent
  // 1.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(ppid), state);
}
}  // namespace

// One pass over /proc maps each parent to its children, then a breadth-first walk from root
// collects root and all its descendants, root first; the result is empty when root is not in
// /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto ps = parent_and_state(pid);
    if (!ps) continue;
    if (pid == root) found = true;
    children.emplace(ps->first, pid);
  }
  if (!found) return {};
  std::vector<pid_t> tree{root};
  // tree grows while it is walked, so it is indexed rather than iterated, since push_back can
  // invalidate iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

bool process_gone(pid_t pid) {
  // Signal 0 only checks that the process exists; ESRCH means there is none. A zombie ('Z') or
  // dead ('X') process runs no more and counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto ps = parent_and_state(pid);
  return !ps || ps->second == 'Z' || ps->second == 'X';
}

Desktop::Desktop(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Port 9 on loopback: nothing listens there, so an update check fails at once.
  update_endpoints_ = dir / "update-endpoints.json";
  std::ofstream(update_endpoints_) << R"({"base_urls": ["http://127.0.0.1:9/"]})" << "\n";
  // Xvfb writes the display number it picked to the given descriptor; a pipe carries it here.
  int fds[2];
  // Without a pipe no Xvfb is started, and display_ and bus_ stay empty.
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    int out = ::open((dir / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The write end's number is handed to Xvfb; the descriptor survives exec because pipe() sets
    // no close-on-exec flag.
    std::string fd_text = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the read stops at the newline or at end of file
  // once Xvfb's copy closes; the latter leaves number empty.
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
  ::close(fds[0]);
  if (pid > 0) ::setpgid(pid, pid);
  xvfb_ = Child::adopt(pid);
  // Without a display number no bus is started and bus_ stays empty.
  if (number.empty()) return;
  display_ = ":" + number;

  std::filesystem::path bus_log = dir / "bus.log";
  // The bus listens on a socket in the test's folder; the socket file's appearance is taken as the
  // sign that the daemon is ready, waited for up to 20 s.
  bus_daemon_ = Child::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + (dir / "bus").string(), "--print-address=1"},
                             {}, bus_log);
  if (!wait_until([&] { return std::filesystem::exists(dir / "bus"); }, std::chrono::seconds(20))) return;
  bus_ = "unix:path=" + (dir / "bus").string();
}

Desktop::~Desktop() = default;

std::map<std::string, std::string> Desktop::env() const {
  // GDK is forced onto X11 and WAYLAND_DISPLAY emptied so that the program draws on the private
  // Xvfb display.
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"GDK_BACKEND", "x11"},
          {"WAYLAND_DISPLAY", ""},
          {"QUORBELIN_TEST_UPDATE_ENDPOINTS", update_endpoints_.string()}};
}

namespace {
// libcurl's write callback: it appends each chunk to the string given as CURLOPT_WRITEDATA, and
// returning the full size tells libcurl that all was taken.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

WebDriver::WebDriver(const std::filesystem::path& dir, const std::map<std::string, std::string>& env,
                     std::uint16_t port) {
  // Only on 127.0.0.1, the address the port was claimed on.
  driver_ = Child::spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"}, env,
                         dir / "webdriver.log");
  // Should another socket hold the port, the question reaches that socket and nobody answers:
  // it is given up once the driver has ended (it cannot listen, and says so).
  const std::function<bool()> ended = [this] { return !driver_.running(); };
  bool up = wait_until(
      [&] {
        // Each try sets port_ so that request() reaches the driver, and clears it on failure; a
        // WebDriver whose driver never answered keeps port_ 0, and all its requests return null.
        port_ = port;
        auto status = request("GET", "/status", nullptr, &ended);
        if (status.is_object() && status.contains("value")) return true;
        port_ = 0;
        // Polling stops early once the driver process has ended.
        return !driver_.running();
      },
      std::chrono::seconds(30));
  if (!up || !driver_.running()) port_ = 0;
}

// Ends the session first, while the driver still answers, then gives the driver 10 s to stop on
// SIGTERM before its group is killed.
WebDriver::~WebDriver() {
  end_session();
  driver_.signal(SIGTERM);
  if (!driver_.wait(std::chrono::seconds(10))) driver_.kill_group();
}

namespace {
// libcurl's progress callback: a nonzero answer ends the transfer.
int give_up_when(void* give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(give_up))() ? 1 : 0;
}
}  // namespace

nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body,
                                  const std::function<bool()>* give_up) {
  // With no driver every request gives null, which callers treat like a failed answer.
  if (port_ == 0) return nullptr;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string out, payload = body ? body->dump() : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" keeps any proxy set in the environment away from these loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  // The progress callback is set only for a nonempty give_up; libcurl calls it while the transfer
  // runs, and a nonzero answer aborts it.
  if (give_up && *give_up) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, give_up_when);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(give_up));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // given_up_ tells whether the last request was cut off by give_up rather than failing another
  // way.
  given_up_ = rc == CURLE_ABORTED_BY_CALLBACK;
  if (rc != CURLE_OK) return nullptr;
  // Parsing with exceptions off turns a reply that is not JSON into a discarded value, which fails
  // is_object() just as null does.
  return nlohmann::json::parse(out, nullptr, false);
}

bool WebDriver::start_session(const std::string& inspector, const std::function<bool()>& give_up) {
  nlohmann::json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"targetAddress", inspector}}}}}}}};
  auto r = request("POST", "/session", &caps, &give_up);
  if (!r.is_object() || !r["value"].is_object() || !r["value"].contains("sessionId")) {
    // The whole answer, or null when the request failed, is kept for error().
    error_ = r.dump();
    return false;
  }
  session_ = r["value"]["sessionId"].get<std::string>();
  return true;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

nlohmann::json WebDriver::execute_async(const std::string& script, nlohmann::json args) {
  nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  auto r = request("POST", "/session/" + session_ + "/execute/async", &body);
  // The answer's value member is unwrapped; anything else, such as null after a failed request, is
  // returned as it came.
  return r.is_object() && r.contains("value") ? r["value"] : r;
}

nlohmann::json WebDriver::execute(const std::string& script, nlohmann::json args) {
  nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  auto r = request("POST", "/session/" + session_ + "/execute/sync", &body);
  return r.is_object() && r.contains("value") ? r["value"] : r;
}

std::string WebDriver::screenshot_png() {
  auto r = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (!r.is_object() || !r["value"].is_string()) return {};
  // An unreadable answer gives an empty string, and so does a screenshot that fails to decode.
  return base64_decode(r["value"].get<std::string>());
}

nlohmann::json WebDriver::window_rect() {
  auto r = request("GET", "/session/" + session_ + "/window/rect", nullptr);
  return r.is_object() && r.contains("value") ? r["value"] : r;
}

std::string WebDriver::title() {
  auto r = request("GET", "/session/" + session_ + "/title", nullptr);
  return r.is_object() && r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

std::vector<std::string> WebDriver::window_handles() {
  auto r = request("GET", "/session/" + session_ + "/window/handles", nullptr);
  std::vector<std::string> out;
  if (r.is_object() && r["value"].is_array())
    for (auto& h : r["value"]) out.push_back(h.get<std::string>());
  return out;
}

namespace {
// What the test variant says, on its way out, when WebKit could not open its inspector server.
constexpr const char* kInspectorRefused = "the automation inspector is not listening on";
// What the driver says when it cannot listen on its port.
constexpr const char* kDriverPortTaken = "Unable to listen for HTTP server";
}  // namespace

// Up to kAttempts times it claims two fresh ports, starts a driver on the first, starts the
// program with WebKit's inspector server on the second, and asks the driver for a session there.
// Only a port found taken leads to another attempt, after end_attempt has killed what this one
// started; any other failure ends start at once, with why_ holding each attempt's reason.
bool DrivenProgram::start(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const BeforeAttempt& before_attempt) {
  const std::filesystem::path log = dir / "webdriver.log";
  auto note = [&](int n, const std::string& reason) {
    why_ += (why_.empty() ? "" : "\n") + std::string("attempt ") + std::to_string(n) + ": " + reason;
  };
  for (int n = 1; n <= kAttempts; ++n) {
    std::string no_ports;
    // Earlier attempts' claims last until the test program ends, so a port found taken is not
    // tried again.
    auto ports = claim_test_ports(2, &no_ports);
    if (!ports) {
      note(n, "no ports for the driver and the inspector: " + no_ports);
      return false;
    }
    Attempt attempt;
    attempt.driver_port = ports->port(0);
    attempt.inspector_port = ports->port(1);
    // The hook runs before anything of this attempt starts; DrivenApp uses it to remove the
    // previous attempt's exit status.
    if (before_attempt) before_attempt(n, attempt);
    bool port_taken = false;
    driver_ = std::make_unique<WebDriver>(dir, env, attempt.driver_port);
    attempt.driver = driver_->pid();
    if (!driver_->ok()) {
      const std::string text = read_file(log);
      port_taken = text.find(kDriverPortTaken) != std::string::npos;
      attempt.reason = "WebKitWebDriver did not start on port " + std::to_string(attempt.driver_port) + ": " + text;
    } else {
      const std::string inspector = "127.0.0.1:" + std::to_string(attempt.inspector_port);
      auto program_env = env;
      program_env["WEBKIT_INSPECTOR_SERVER"] = inspector;
      program_ = Child::spawn(argv, program_env, log);
      attempt.program = program_.pid();
      // The driver would go on trying to reach a program that has ended (the test variant ends
      // at once when its inspector could not listen) until the request's time is up.
      if (driver_->start_session(inspector, [&] { return !program_.running(); })) {
        attempts_.push_back(attempt);
        return true;
      }
      // Recorded so that a failed attempt shows whether the session request was cut short because
      // the program had ended.
      attempt.given_up = driver_->given_up();
      const std::string text = read_file(log);
      port_taken = text.find(kInspectorRefused) != std::string::npos;
      if (port_taken) {
        attempt.reason = "the program's inspector could not listen on " + inspector;
      } else if (auto status = program_.wait(std::chrono::seconds(0))) {
        attempt.reason = "the program ended before its session began, with status " + std::to_string(*status);
      } else {
        attempt.reason = "no session: " + driver_->error();
      }
      attempt.reason += "\n" + text;
    }
    note(n, attempt.reason);
    attempts_.push_back(attempt);
    // Only a taken port is retried; any other failure ends start at once.
    if (!port_taken) return false;
    end_attempt(dir, attempts_.back());
  }
  return false;
}

void DrivenProgram::end_attempt(const std::filesystem::path& dir, Attempt& attempt) {
  // The program (or the script that runs it) with everything it started: WebKit's helpers in its
  // process group, its Runtimes each in a group of their own. Then the driver. Only a child not
  // reaped yet is looked up by its id: the id of one reaped may belong to anybody by now.
  std::vector<pid_t> processes;
  if (attempt.program > 0 && program_.running()) processes = process_tree(program_.pid());
  if (driver_ && driver_->running())
    for (pid_t pid : process_tree(driver_->pid())) processes.push_back(pid);
  for (pid_t pid : processes) {
    // A process leading its own group, such as a Runtime, has its whole group killed first, which
    // also reaches members outside this tree.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Reaps the program so that the Child left behind by the assignment has nothing left to kill.
  program_.wait(std::chrono::seconds(10));
  program_ = Child();
  driver_.reset();
  // Waits up to 30 s until each killed process has ended or become a zombie, which no longer runs,
  // before the next attempt starts.
  wait_until([&] {
    for (pid_t pid : processes)
      if (!process_gone(pid)) return false;
    return true;
  }, std::chrono::seconds(30));
  attempt.ended = processes;
  // The next attempt starts a log of its own; this one's stays beside it.
  attempt.log = dir / ("webdriver-attempt-" + std::to_string(attempts_.size()) + ".log");
  std::error_code ec;
  std::filesystem::rename(dir / "webdriver.log", attempt.log, ec);
}

DrivenProgram::~DrivenProgram() {
  // The session is ended while the driver still runs, then the program's group is killed, and only
  // then is the driver destroyed.
  if (driver_) driver_->end_session();
  if (program_.running()) {
    program_.kill_group();
    program_.wait(std::chrono::seconds(10));
  }
  driver_.reset();
}

// Gives the handle of a window other than main_handle once the driver lists one, or an empty
// string after limit; with several, the last one listed wins.
std::string wait_for_other_window(WebDriver& driver, const std::string& main_handle, std::chrono::seconds limit) {
  std::string other;
  wait_until([&] {
    for (auto& h : driver.window_handles())
      if (h != main_handle) other = h;
    return !other.empty();
  }, limit);
  return other;
}

bool WebDriver::switch_to_window(const std::string& handle) {
  nlohmann::json body = {{"handle", handle}};
  auto r = request("POST", "/session/" + session_ + "/window", &body);
  // A successful switch answers with value null, so anything else counts as failure.
  return r.is_object() && r.contains("value") && r["value"].is_null();
}

nlohmann::json WebDriver::click(const std::string& css_selector) {
  nlohmann::json find = {{"using", "css selector"}, {"value", css_selector}};
  auto found = request("POST", "/session/" + session_ + "/element", &find);
  if (!found.is_object() || !found["value"].is_object() || found["value"].empty()) return found;
  // The element reference is the only member of value, so the first member's value is the
  // element's id.
  std::string id = found["value"].begin().value().get<std::string>();
  nlohmann::json none = nlohmann::json::object();
  return request("POST", "/session/" + session_ + "/element/" + id + "/click", &none);
}

std::string WebDriver::current_url() {
  auto r = request("GET", "/session/" + session_ + "/url", nullptr);
  return r.is_object() && r["value"].is_string() ? r["value"].get<std::string>() : std::string();
}

std::string base64_decode(const std::string& in) {
  // EVP_DecodeBlock writes 3 bytes for every 4 input characters and counts '=' padding as zero
  // bytes. The trailing padding is therefore taken off: a 4-character block ending in one '='
  // decodes to 3 bytes, of which 2 are kept.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Input that is not valid base64 gives an empty string.
  if (n < 0) return {};
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // The 32 digest bytes encode to 44 characters (11 groups of 4, the last one padded), which fits
  // the 64-byte buffer; n counts them without the terminating zero.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), n);
}

}  // namespace qb::desktop::testing

// fake-runtime: a stand-in for the Runtime program, used by the agent's tests and benchmarks.
//
// It behaves like a well-mannered Runtime: it checks its environment, the binding file (token
// digest and signature under the shared binding tag) and the key line on standard input, then
// serves GET /health and POST /api/actions/execute on KA_VO_HTTP_HOST:KA_VO_HTTP_PORT with the
// access token required in x-quorbelin-agent-token, and ends with status 0 when its standard
// input closes. It refuses a wrong contract: a bad environment exits 2, a bad binding file
// exits 3, a bad key line exits 4, each after a line on standard error saying why.
//
// Time stamps of the monotonic clock (t_main_ns at entry, t_listen_ns when the port opened)
// let benchmarks tell the fake's own start-up from the agent's work around it.
//
// Everything it saw is written, as one JSON object, to <KA_VO_DATA_DIR>/fake-runtime-record.json
// (replaced atomically after each event) for the tests to read.
//
// It also admits the agent's Runtime windows: GET /__kavo/desktop-session checks the signed
// session link (HMAC-SHA256 under the access token over the desktop-session tag, expires and
// nonce; refused when altered, expired or replayed) and sends the window on to "/", a small page
// that calls the agent's commands granted to Runtime windows and shows their answers.
//
// Switches make it misbehave. Each is read from the file <KA_VO_DATA_DIR>/fake-runtime.switches
// (lines NAME=value; a test writes it before the start, so instances of one test program can
// behave differently) or else from the environment variable FAKE_RUNTIME_<NAME>:
//   STDERR_LINES       text written to standard error at start ("\n" in the value = line break)
//   EXIT_CODE          exit with this code right after writing STDERR_LINES (or after EXIT_AFTER_MS)
//   EXIT_SIGNAL        end by this signal instead (e.g. 9)
//   EXIT_AFTER_MS      delay before EXIT_CODE / EXIT_SIGNAL take effect
//   READY_AFTER_REQUESTS  /health answers 503 to this many authorized requests, then 200 (a
//                      count, not a time, so a slow machine cannot make it ready early)
//   NEVER_READY        1: /health always answers 503
//   NEVER_LISTEN       1: never open the port
//   IGNORE_STDIN_CLOSE 1: keep running when standard input closes
//   STOP_DELAY_MS      linger this long after standard input closed before exiting
//   STOP_BARRIER_DIR, STOP_BARRIER_COUNT   after standard input closed, create a file named
//                      after the instance in that folder and exit only once COUNT files are
//                      there: fakes stopped one after another never get out of this on their own
//   ACTION_ERROR_<action>   answer that action with {"ok":false,"error":<value>}
//   ACTION_STATUS_<action>  answer that action with this HTTP status (body {"ok":true,"data":{}})
//   ACTION_BODY_<action>    answer that action with this raw body (status from ACTION_STATUS_ or 200)
//   CONFIGURED_DIR, CONFIGURED_DIR_UNAVAILABLE   what getRuntimeDirectoryInfo reports
//   REQUIRE_BUNDLE     1: a patch bundle that does not open ends the process (exit 5) before
//                      the port opens, as a Runtime that cannot load its patch would
//   EVENT_LOG          a file to which the fake appends "<instance id> started <pid>" once its
//                      environment passed and "<instance id> stdin-closed <pid>" when its standard
//                      input closes (one write each, so several fakes can share the file): a test
//                      counts the starts and stops of every instance across restarts
//
// Patch bundle: when KA_VO_RUNTIME_PATCH_BUNDLE names a bundle, the fake opens it with the key
// of the key line it was given (AES-256-GCM, as the Runtime does) right after the key line, and
// records the outcome as "bundle" (path, opened, reason, sizes and the plaintext's SHA-256). It
// also records as "patch_record_bundle" the bundle that the patch record under the Runtime root
// names (the root is the parent of the working folder "current"), so a test can see both agree.
// Without REQUIRE_BUNDLE a bundle that does not open is only recorded: older tests start it on
// placeholder bundles.
//
// Bundle check on its own: `fake-runtime --open-bundle FILE` opens FILE with the bundle key the
// build settings give (derived here, independently of the agent); with `--key-line-from-stdin`
// it takes the key from a key line on standard input instead. It prints the outcome as JSON and
// exits 0 when the bundle opened, 5 when it did not.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bundle.hpp"
#include "http.hpp"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
bool has_env(const char* name) { return std::getenv(name) != nullptr; }

void write_stderr(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

std::string sha256_hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}

std::string hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return hex(md, len);
}

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = bool(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- state ----

std::mutex g_mu;
json g_record = json::object();
std::string g_record_path;
std::map<std::string, std::string> g_switches;
std::string g_token;
std::atomic<bool> g_listening{false};
std::atomic<long> g_health_requests{0};  // authorized /health requests so far
std::string g_configured_dir;  // what setDefaultDownloadDirectory last set

void save_record_locked() {
  if (g_record_path.empty()) return;
  std::string tmp = g_record_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << g_record.dump(2);
  }
  ::rename(tmp.c_str(), g_record_path.c_str());
}

template <class F>
void update_record(F f) {
  std::lock_guard g(g_mu);
  f(g_record);
  save_record_locked();
}

std::optional<std::string> sw(const std::string& name) {
  auto it = g_switches.find(name);
  if (it != g_switches.end()) return it->second;
  std::string var = "FAKE_RUNTIME_" + name;
  if (has_env(var.c_str())) return env(var.c_str());
  return std::nullopt;
}
long sw_num(const std::string& name, long dflt) {
  auto v = sw(name);
  if (!v || v->empty()) return dflt;
  return std::strtol(v->c_str(), nullptr, 10);
}
bool sw_on(const std::string& name) { return sw_num(name, 0) != 0; }

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

[[noreturn]] void finish(int code, const std::string& why) {
  update_record([&](json& r) {
    r["exit"] = {{"code", code}, {"reason", why}};
  });
  std::_Exit(code);
}

[[noreturn]] void refuse(int code, const std::string& what, const std::string& why) {
  write_stderr("fake-runtime: " + what + " refused: " + why + "\n");
  update_record([&](json& r) { r["refused"] = what + ": " + why; });
  finish(code, what + " refused");
}

void load_switches(const std::string& data_dir) {
  std::ifstream f(data_dir + "/fake-runtime.switches");
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    g_switches[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- contract checks ----

// One line appended to the EVENT_LOG file with a single write on a descriptor opened for
// appending, so that lines of several fakes never interleave.
void log_event(const std::string& what) {
  auto path = sw("EVENT_LOG");
  if (!path || path->empty()) return;
  const std::string line = env("KAVO_INSTANCE_ID") + " " + what + " " + std::to_string(::getpid()) + "\n";
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void check_environment() {
  const char* required[] = {"KAVO_INSTANCE_ID", "KAVO_AGENT_BINDING_FILE", "KAVO_AGENT_LIFETIME_MODE",
                            "KA_VO_RUNTIME_ACCESS_TOKEN", "KA_VO_HTTP_HOST", "KA_VO_HTTP_PORT",
                            "KA_VO_DATA_DIR", "KA_VO_CACHE_DIR", "KA_VO_FILES_DIR",
                            "KA_VO_HOST_FILES_DIR", "KA_VO_RUNTIME_ASSETS_DIR",
                            "KA_VO_RUNTIME_BASE_VERSION", "KA_VO_RUNTIME_DISPLAY_VERSION"};
  for (const char* name : required) {
    if (!has_env(name)) refuse(2, "environment", std::string("missing ") + name);
  }
  if (env("KAVO_AGENT_LIFETIME_MODE") != "stdin-v1")
    refuse(2, "environment", "lifetime mode " + env("KAVO_AGENT_LIFETIME_MODE"));
  if (env("KA_VO_HTTP_HOST") != "127.0.0.1") refuse(2, "environment", "host " + env("KA_VO_HTTP_HOST"));
  std::string port = env("KA_VO_HTTP_PORT");
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
                port[0] != '0' && port.size() <= 5 && std::stol(port) <= 65535;
  if (!digits) refuse(2, "environment", "port " + port);
  for (const char* name : {"KA_VO_DATA_DIR", "KA_VO_CACHE_DIR", "KA_VO_FILES_DIR"}) {
    std::string p = env(name);
    if (p.empty() || p[0] != '/' || !is_dir(p)) refuse(2, "environment", std::string(name) + " " + p);
  }
  if (env("KA_VO_RUNTIME_ACCESS_TOKEN").size() < 32) refuse(2, "environment", "short token");
}

void check_binding() {
  std::string path = env("KAVO_AGENT_BINDING_FILE");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) refuse(3, "binding file", "cannot read " + path);
  if (!S_ISREG(st.st_mode)) refuse(3, "binding file", "not a regular file");
  if ((st.st_mode & 0777) != 0600) refuse(3, "binding file", "permissions are not 0600");
  bool ok = false;
  std::string text = read_file(path, &ok);
  if (!ok) refuse(3, "binding file", "cannot read " + path);
  const std::string id = env("KAVO_INSTANCE_ID");
  const std::string token = env("KA_VO_RUNTIME_ACCESS_TOKEN");
  const std::string digest = sha256_hex(token);
  const std::string message = std::string(FAKE_BINDING_TAG) + "\n1\n" + id + "\n" + digest;
  const std::string signature = hmac_hex(token, message);
  // The layout is part of the contract: compare the whole text, not only the members.
  json id_json = id;
  std::string expected = "{\n  \"version\": 1,\n  \"instance_id\": " + id_json.dump() +
                         ",\n  \"token_sha256\": \"" + digest + "\",\n  \"signature\": \"" +
                         signature + "\"\n}";
  if (text != expected) {
    std::string why = "content differs";
    try {
      auto j = json::parse(text);
      if (j.value("instance_id", "") != id) why = "instance id differs";
      else if (j.value("token_sha256", "") != digest) why = "token digest differs";
      else if (j.value("signature", "") != signature) why = "bad signature";
      else why = "layout differs";
    } catch (...) {
      why = "not JSON";
    }
    refuse(3, "binding file", why);
  }
  update_record([](json& r) { r["binding"] = "valid"; });
}

// The agent keeps the bundle secret as bytes and turns each byte into the character of that
// code point (so a byte from 0x80 up becomes two UTF-8 bytes) before hashing it after the tag.
std::string bundle_secret_text() {
  std::string hex = FAKE_BUNDLE_SECRET_HEX, out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned b = unsigned(std::stoul(hex.substr(i, 2), nullptr, 16));
    if (b < 0x80) {
      out.push_back(char(b));
    } else {
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string expected_key_line() {
  std::string input = std::string(FAKE_BUNDLE_KEY_TAG) + bundle_secret_text();
  return "KAVOKEY 1 " + sha256_hex(input) + "\n";
}

// ---- HTTP ----

bool authorized(const fake::Request& r) {
  if (r.header("x-quorbelin-agent-token") == g_token && r.has_header("x-quorbelin-agent-token")) return true;
  update_record([](json& rec) { rec["unauthorized_requests"] = rec.value("unauthorized_requests", 0) + 1; });
  return false;
}

fake::Response unauthorized() { return {401, "application/json", R"({"ok":false,"error":"unauthorized"})"}; }

fake::Response health(const fake::Request& r) {
  if (!authorized(r)) return unauthorized();
  update_record([](json& rec) { rec["health_requests"] = rec.value("health_requests", 0) + 1; });
  if (sw_on("NEVER_READY")) return {503, "application/json", R"({"ready":false})"};
  if (g_health_requests.fetch_add(1) < sw_num("READY_AFTER_REQUESTS", 0))
    return {503, "application/json", R"({"ready":false})"};
  return {200, "application/json", R"({"status":"UP"})"};
}

fake::Response action(const fake::Request& r) {
  if (!authorized(r)) return unauthorized();
  json body;
  try {
    body = json::parse(r.body);
  } catch (...) {
    return {400, "application/json", R"({"ok":false,"error":"body is not JSON"})"};
  }
  // The agent writes its value objects with sorted members and no white space.
  nlohmann::json sorted = nlohmann::json::parse(r.body);
  bool well_formed = body.is_object() && body.size() == 3 && body.contains("action") &&
                     body["action"].is_string() && body.contains("data") &&
                     body.contains("request_id") && body["request_id"].is_string() &&
                     sorted.dump() == r.body &&
                     r.header("content-type").rfind("application/json", 0) == 0;
  std::string name = well_formed ? body["action"].get<std::string>() : "";
  std::string prefix = "agent-" + name + "-";
  if (well_formed) {
    std::string rid = body["request_id"];
    std::string digits = rid.rfind(prefix, 0) == 0 ? rid.substr(prefix.size()) : "";
    well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  if (!well_formed) {
    update_record([&](json& rec) { rec["malformed_actions"].push_back(r.body); });
    return {400, "application/json", R"({"ok":false,"error":"malformed action request"})"};
  }
  update_record([&](json& rec) {
    rec["actions"].push_back({{"action", name}, {"data", body["data"]}, {"request_id", body["request_id"]}});
  });
  if (auto raw = sw("ACTION_BODY_" + name)) {
    return {int(sw_num("ACTION_STATUS_" + name, 200)), "application/json", *raw};
  }
  if (auto err = sw("ACTION_ERROR_" + name)) {
    json out = {{"ok", false}, {"error", *err}};
    return {int(sw_num("ACTION_STATUS_" + name, 200)), "application/json", out.dump()};
  }
  if (auto st = sw("ACTION_STATUS_" + name)) {
    return {int(std::strtol(st->c_str(), nullptr, 10)), "application/json", R"({"ok":true,"data":{}})"};
  }
  json data = json::object();
  const json& in = body["data"];
  if (name == "getRuntimeDirectoryInfo") {
    std::lock_guard g(g_mu);
    std::string configured = sw("CONFIGURED_DIR").value_or(g_configured_dir);
    data = {{"configuredDirectory", configured},
            {"configuredDirectoryUnavailable", sw_on("CONFIGURED_DIR_UNAVAILABLE")},
            {"runtimeFilesDirectory", env("KA_VO_FILES_DIR")}};
  } else if (name == "setDefaultDownloadDirectory") {
    if (!in.is_object() || in.size() != 1 || !in.contains("directory") || !in["directory"].is_string())
      return {400, "application/json", R"({"ok":false,"error":"directory expected"})"};
    std::lock_guard g(g_mu);
    g_configured_dir = in["directory"];
  } else if (name == "applyNetworkConfig" || name == "testNetworkConfig") {
    static const char* members[] = {"host", "mode", "password", "port", "revision", "secret",
                                    "source", "updated_at_ms", "username"};
    if (!in.is_object() || in.size() != 9)
      return {400, "application/json", R"({"ok":false,"error":"network setting expected"})"};
    for (const char* m : members) {
      if (!in.contains(m)) return {400, "application/json", R"({"ok":false,"error":"network setting expected"})"};
    }
    data = {{"action", name}, {"mode", in["mode"]}};
  } else {
    return {404, "application/json", R"({"ok":false,"error":"unknown action"})"};
  }
  json out = {{"ok", true}, {"data", data}};
  return {200, "application/json", out.dump()};
}

// ---- patch bundle ----

json bundle_json(const std::string& path, const fake::BundleOpening& b) {
  json j = {{"path", path}, {"opened", b.opened}, {"file_bytes", b.file_bytes}};
  if (b.opened) {
    j["plaintext_bytes"] = b.plaintext_bytes;
    j["plaintext_sha256"] = b.plaintext_sha256;
  } else {
    j["reason"] = b.reason;
  }
  return j;
}

// The bundle that the patch record under the Runtime root names: "patch/" and its bundle name,
// or "patch/f.bundle" when it names none. Empty when the root or the record cannot be read.
std::string patch_record_bundle() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec || cwd.filename() != "current") return {};
  auto patch = cwd.parent_path() / "patch";
  bool ok = false;
  std::string text = read_file((patch / "version.json").string(), &ok);
  if (!ok) return {};
  try {
    auto rec = json::parse(text);
    std::string name = rec.is_object() && rec.contains("bundle") && rec["bundle"].is_string()
                           ? rec["bundle"].get<std::string>()
                           : std::string();
    return (patch / (name.empty() ? "f.bundle" : name)).string();
  } catch (...) {
    return {};
  }
}

void check_patch_bundle(const std::string& key_line) {
  if (!has_env("KA_VO_RUNTIME_PATCH_BUNDLE")) return;
  const std::string path = env("KA_VO_RUNTIME_PATCH_BUNDLE");
  auto key = fake::key_from_key_line(key_line);
  fake::BundleOpening b = key ? fake::open_bundle_file(path, *key) : fake::BundleOpening{};
  if (!key) b.reason = "no key in the key line";
  const std::string named = patch_record_bundle();
  update_record([&](json& r) {
    r["bundle"] = bundle_json(path, b);
    r["patch_record_bundle"] = named;
  });
  if (!b.opened && sw_on("REQUIRE_BUNDLE")) refuse(5, "patch bundle", b.reason);
}

int open_bundle_command(const std::string& path, bool key_from_stdin) {
  std::string line;
  if (key_from_stdin) {
    char c;
    while (line.size() < 200 && ::read(0, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
  } else {
    line = expected_key_line();
  }
  auto key = fake::key_from_key_line(line);
  if (!key) {
    write_stderr("fake-runtime: key line refused: malformed\n");
    return 4;
  }
  auto b = fake::open_bundle_file(path, *key);
  std::string out = bundle_json(path, b).dump() + "\n";
  if (::write(1, out.data(), out.size()) < 0) return 1;
  if (!b.opened) write_stderr("fake-runtime: patch bundle refused: " + b.reason + "\n");
  return b.opened ? 0 : 5;
}

// ---- standard input ----

void read_stdin(asio::io_context& io, std::function<void()> on_key) {
  std::string first;
  char c;
  bool eof = false;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    first.push_back(c);
    if (c == '\n' || first.size() > 200) break;
  }
  if (first.empty() && eof) {
    refuse(4, "key line", "standard input closed before the key line");
  }
  if (first != expected_key_line()) {
    refuse(4, "key line", first.size() == 75 ? "wrong bundle key" : "wrong length " + std::to_string(first.size()));
  }
  update_record([](json& r) { r["key_line"] = "valid"; });
  check_patch_bundle(first);
  asio::post(io, on_key);

  size_t extra = 0;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    extra += size_t(n);
  }
  update_record([&](json& r) {
    r["stdin_extra_bytes"] = extra;
    r["stdin_closed"] = true;
  });
  log_event("stdin-closed");
  if (sw_on("IGNORE_STDIN_CLOSE")) return;
  if (auto dir = sw("STOP_BARRIER_DIR")) {
    std::ofstream(*dir + "/" + env("KAVO_INSTANCE_ID")) << "closed";
    long count = sw_num("STOP_BARRIER_COUNT", 1);
    for (;;) {
      long seen = 0;
      for (const auto& e : std::filesystem::directory_iterator(*dir)) seen += e.is_regular_file() ? 1 : 0;
      if (seen >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  long linger = sw_num("STOP_DELAY_MS", 0);
  if (linger > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  finish(0, "standard input closed");
}

// ---- desktop session and page ----
//
// The agent opens a Runtime window on GET /__kavo/desktop-session?expires=&nonce=&signature=,
// signed with the access token over the desktop-session tag, expires and nonce. A good link
// (signature right, not expired, nonce not seen before) gets a session cookie and a redirect
// to "/"; anything else is refused with 403. "/" needs a cookie this process gave out (a session
// of an earlier process of the instance does not count) and serves a small page that names the
// process, calls the agent's commands granted to Runtime windows and shows what they answered.

std::set<std::string> g_used_nonces;
std::set<std::string> g_sessions;
long g_page_loads = 0;

std::string query_value(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(start, amp - start);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    start = amp + 1;
  }
  return {};
}

std::string random_session_id() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return hex(b, sizeof b);
}

fake::Response desktop_session(const fake::Request& r) {
  std::string expires = query_value(r.target, "expires");
  std::string nonce = query_value(r.target, "nonce");
  std::string signature = query_value(r.target, "signature");
  std::string why;
  const auto now = static_cast<unsigned long long>(std::time(nullptr));
  bool digits = !expires.empty() && expires.find_first_not_of("0123456789") == std::string::npos;
  bool nonce_ok = nonce.size() == 24 && nonce.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
  std::string expected = hmac_hex(g_token, std::string(FAKE_DESKTOP_SESSION_TAG) + "\n" + expires + "\n" + nonce);
  if (!digits || !nonce_ok || signature.size() != 64) {
    why = "malformed link";
  } else if (CRYPTO_memcmp(expected.data(), signature.data(), 64) != 0) {
    why = "bad signature";
  } else if (std::strtoull(expires.c_str(), nullptr, 10) < now) {
    why = "expired";
  } else {
    std::lock_guard g(g_mu);
    if (!g_used_nonces.insert(nonce).second) why = "nonce used before";
  }
  update_record([&](json& rec) {
    rec["desktop_sessions"].push_back({{"accepted", why.empty()}, {"reason", why}, {"expires", expires}});
  });
  if (!why.empty()) return {403, "text/plain", "desktop session refused: " + why};
  std::string id = random_session_id();
  {
    std::lock_guard g(g_mu);
    g_sessions.insert(id);
  }
  fake::Response resp{302, "text/plain", ""};
  resp.headers["Location"] = "/";
  resp.headers["Set-Cookie"] = "fake_runtime_session=" + id + "; Path=/; HttpOnly; SameSite=Strict";
  return resp;
}

bool has_session(const fake::Request& r) {
  std::string cookies = r.header("cookie");
  std::lock_guard g(g_mu);
  for (auto& id : g_sessions)
    if (cookies.find("fake_runtime_session=" + id) != std::string::npos) return true;
  return false;
}

const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Fake Runtime</title></head>
<body>
<h1 id="instance">@INSTANCE@</h1>
<p>Page load <span id="loads">@LOADS@</span></p>
<p>Process <span id="pid">@PID@</span></p>
<button id="run" onclick="runAll()">Call the desktop commands</button>
<pre id="results"></pre>
<script>
async function call(name, args) {
  try {
    return { ok: true, value: await window.__QUORBELIN__.invoke(name, args || {}) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}
async function runAll() {
  const out = {};
  out.get_locale = await call("get_locale");
  out.set_locale = await call("set_locale", { locale: "zh-CN" });
  out.network_config = await call("network_config");
  out.sync_runtime_files_dir = await call("sync_runtime_files_dir");
  out.pick_runtime_path = await call("pick_runtime_path", { mode: "open-file", extensions: ["xlsx"] });
  out.runtime_instances = await call("runtime_instances");
  document.getElementById("results").textContent = JSON.stringify(out, null, 2);
  window.__fakeResults = out;
  return out;
}
</script>
</body></html>
)HTML";

fake::Response page(const fake::Request& r) {
  if (!has_session(r)) return {403, "text/plain", "no desktop session"};
  long loads;
  {
    std::lock_guard g(g_mu);
    loads = ++g_page_loads;
  }
  update_record([&](json& rec) { rec["page_loads"] = loads; });
  std::string html = kPage;
  html.replace(html.find("@INSTANCE@"), 10, env("KAVO_INSTANCE_ID"));
  html.replace(html.find("@LOADS@"), 7, std::to_string(loads));
  html.replace(html.find("@PID@"), 5, std::to_string(::getpid()));
  return {200, "text/html; charset=utf-8", html};
}

void misbehave_exit() {
  if (auto sig = sw("EXIT_SIGNAL")) {
    int s = int(std::strtol(sig->c_str(), nullptr, 10));
    update_record([&](json& r) { r["exit"] = {{"signal", s}}; });
    ::signal(s, SIG_DFL);
    ::raise(s);
  }
  finish(int(sw_num("EXIT_CODE", 1)), "told to exit");
}

}  // namespace

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const long long t_main = monotonic_ns();
  if (argc >= 3 && std::string(argv[1]) == "--open-bundle") {
    return open_bundle_command(argv[2], argc >= 4 && std::string(argv[3]) == "--key-line-from-stdin");
  }
  std::string data_dir = env("KA_VO_DATA_DIR");
  if (data_dir.empty()) {
    write_stderr("fake-runtime: environment refused: missing KA_VO_DATA_DIR\n");
    return 2;
  }
  g_record_path = has_env("FAKE_RUNTIME_RECORD") ? env("FAKE_RUNTIME_RECORD")
                                                 : data_dir + "/fake-runtime-record.json";
  load_switches(data_dir);
  {
    json envs = json::object();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("KAVO_", 0) == 0 || kv.rfind("KA_VO_", 0) == 0) {
        auto eq = kv.find('=');
        envs[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    char cwd[4096];
    update_record([&](json& r) {
      r["pid"] = ::getpid();
      r["t_main_ns"] = t_main;
      r["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
      r["env"] = envs;
      r["actions"] = json::array();
    });
  }
  check_environment();
  log_event("started");
  check_binding();
  g_token = env("KA_VO_RUNTIME_ACCESS_TOKEN");

  if (auto lines = sw("STDERR_LINES")) write_stderr(unescape(*lines));
  bool exits = sw("EXIT_CODE").has_value() || sw("EXIT_SIGNAL").has_value();
  long exit_after = sw_num("EXIT_AFTER_MS", 0);
  if (exits && exit_after <= 0) misbehave_exit();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  fake::Router router;
  router.add("GET", "/health", health);
  router.add("POST", "/api/actions/execute", action);
  router.add("GET", "/__kavo/desktop-session", desktop_session);
  router.add("GET", "/", page);

  auto open_port = [&] {
    if (sw_on("NEVER_LISTEN")) return;
    std::error_code ec;
    auto addr = asio::ip::make_address(env("KA_VO_HTTP_HOST"));
    asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoul(env("KA_VO_HTTP_PORT"))));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
      if (ec == asio::error::address_in_use) {
        write_stderr("Exception in thread \"main\" java.net.BindException: Address already in use\n");
      } else {
        write_stderr("fake-runtime: cannot listen: " + ec.message() + "\n");
      }
      finish(1, "cannot listen");
    }
    g_listening = true;
    update_record([](json& r) {
      r["listening"] = true;
      r["t_listen_ns"] = monotonic_ns();
    });
    asio::co_spawn(io, fake::serve(acceptor, router), asio::detached);
  };

  asio::steady_timer exit_timer(io);
  if (exits) {
    exit_timer.expires_after(std::chrono::milliseconds(exit_after));
    exit_timer.async_wait([](std::error_code) { misbehave_exit(); });
  }

  auto work = asio::make_work_guard(io);
  std::thread stdin_thread([&] { read_stdin(io, open_port); });
  stdin_thread.detach();
  io.run();
  return 0;
}

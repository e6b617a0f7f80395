// The network manager, the Runtime action client and the network commands, against real
// files in a private folder and real HTTP peers on 127.0.0.1: small responders that stand in
// for Runtime instances and answer as each test tells them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/message.hpp"
#include "network/network_commands.hpp"
#include "network/network_manager.hpp"
#include "network/runtime_action_client.hpp"
#include "support/loopback.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test_support::closed_port;
using test_support::LoopbackServer;

// This token is long enough for create_network_manager, which refuses the 31-character token in
// ManagerRefusesWhatCannotBeTrusted.
const std::string kToken(48, 'T');

// What a Responder parsed from one request on a connection.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Returns the first value for a lower-cased name, or "" when the header is missing, so a missing
  // header and an empty value look the same.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  // nlohmann throws when the body is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// What a responder sends back: raw bytes, or one of two ways of not answering.
struct Answer {
  std::string bytes;
  // With hang set, serve sends the bytes and then leaves the connection open instead of shutting
  // its write side. Empty bytes without hang send nothing and close.
  bool hang = false;   // keep the connection open and never send (more)
};

// Builds a complete response with the placeholder reason "X", a JSON content type and
// Content-Length taken from the body; each extra header must end in CRLF. For example, reply(204,
// "") sends "Content-Length: 0".
Answer reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
          extra_headers + "Content-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body};
}

// A loopback HTTP/1.1 server that handles one request per connection with a handler.
class Responder {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // server_ is declared last, so handler_ and the mutex exist before the server thread can call
  // serve through the captured this. A port of zero would mean nothing is listening.
  explicit Responder(Handler handler)
      : handler_(std::move(handler)), server_([this](LoopbackServer& server, int conn) { serve(server, conn); }) {
    EXPECT_NE(server_.port(), 0);
  }
  // Answers every request the same way.
  explicit Responder(Answer fixed) : Responder(Handler([fixed](const SeenRequest&) { return fixed; })) {}

  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  // Returns a copy taken under the lock, because serve appends from the server's thread.
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Reads until the blank line that ends the head, takes method and target from the request line,
  // lower-cases header names, drops leading spaces from values, then reads until the body reaches
  // Content-Length. Body bytes that arrived with the head count toward it. Without that header the
  // body is just what came with the head. A closed peer or a failed wait gives false.
  static bool read_request(LoopbackServer& server, int conn, SeenRequest& out) {
    std::string data;
    size_t head_end = std::string::npos;
    char buf[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!server.wait_readable(conn)) return false;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    request_line >> out.method >> out.target;
    size_t content_length = 0;
    while (std::getline(head, line)) {
      // getline splits on '\n' only, so the '\r' of each CRLF must be removed here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      out.headers.emplace_back(name, value);
    }
    out.body = data.substr(head_end + 4);
    while (out.body.size() < content_length) {
      if (!server.wait_readable(conn)) return false;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // One connection: read its request, record it, send the handler's answer and close, or hold
  // the connection open until the responder goes when the answer says to hang.
  void serve(LoopbackServer& server, int conn) {
    SeenRequest request;
    // A request that cannot be read in full is neither recorded nor answered.
    if (!read_request(server, conn, request)) return;
    {
      // The scope ends the lock before the handler runs, so a slow handler does not block
      // requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    Answer answer = handler_(request);
    (void)!::send(conn, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    if (answer.hang) {
      server.keep_open(conn);
      return;
    }
    ::shutdown(conn, SHUT_WR);
  }

  Handler handler_;
  std::mutex mutex_;
  // Guarded by mutex_, because the test thread and the server thread both use it.
  std::vector<SeenRequest> requests_;
  // Last: its thread stops first, before the members its handler uses.
  LoopbackServer server_;
};

// Collects what this process writes to standard error while it lives.
class StderrCapture {
 public:
  // Saves fd 2, opens a private file whose name is made from the pid and a counter so two captures
  // in one process use different files, and puts that file on fd 2. Anything written to the
  // descriptor while the capture lives goes into the file.
  StderrCapture() {
    path_ = fs::temp_directory_path() / ("qb-net-stderr-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores stderr before removing the file, so later writes do not go to a deleted file.
  ~StderrCapture() {
    restore();
    fs::remove(path_);
  }
  // Restores fd 2 first, so nothing written after this point is mixed into the text read back.
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Setting saved_ to -1 makes a second call, from text() and then the destructor, do nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  static inline int counter_ = 0;
  fs::path path_;
  int saved_ = -1;
};

// Runs a coroutine to its end from the test's thread. The result travels in an optional because
// the runtime's waiting needs a default-constructible value, which a Result is not.
template <class T>
T wait(AsyncRuntime& runtime, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*runtime.block_on(wrapped(std::move(task))));
}

class NetworkRuntime : public ::testing::Test {
 protected:
  // Each test gets its own folder named from the pid and the test name, and leftovers from an
  // earlier run are removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qb-net-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path config_file() const { return network_config_path(dir_); }
  void store_file(const std::string& text) {
    fs::create_directories(config_file().parent_path());
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the test goes on.
    std::ofstream(config_file()) << text;
  }
  std::string file_text() const {
    std::ifstream in(config_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  NetworkManager manager() {
    // The runtime root is dir_/runtime and the token is kToken, as ManagerLoadsTheStoredSetting
    // checks through the accessors.
    auto m = create_network_manager(dir_, dir_ / "runtime", kToken);
    EXPECT_TRUE(m) << m.error().debug();
    return std::move(*m);
  }
  Result<nlohmann::json> action(const NetworkManager& m, std::uint16_t port,
                                nlohmann::json data = nlohmann::json::object()) {
    // The two keys are, in order, the error for an exchange that got no answer and the error for
    // an unusable reply, as the tests below show.
    return wait(rt, execute_runtime_action(m, port, "probeAction", std::move(data),
                                              "agent.network.runtimeUnreachable",
                                              "agent.network.runtimeFailed"));
  }

  AsyncRuntime rt{2};
  fs::path dir_;
};

// The exact error texts that action() returns for those two keys.
const std::string kUnreachable = message_error("agent.network.runtimeUnreachable");
const std::string kFailed = message_error("agent.network.runtimeFailed");

TEST_F(NetworkRuntime, ActionRequestIsThePostTheRuntimeExpects) {
  // The second responder is a would-be proxy: any connection it counts means the client followed
  // the environment.
  Responder runtime(reply(200, R"({"ok":true,"data":{"seen":1}})"));
  // A proxy in the environment must never be used for a Runtime.
  Responder proxy(reply(200, R"({"ok":true})"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set and NO_PROXY is removed so nothing exempts 127.0.0.1. They are cleared
  // again before any ASSERT can leave the test early.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(var, proxy_url.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto m = manager();
  // Keys are out of order and the text holds a non-ASCII letter and a control byte, to check both
  // key order and escaping in the body.
  nlohmann::json data = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "\u00e9/\u0001"}}}};
  auto got = action(m, runtime.port(), data);
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);

  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, nlohmann::json({{"seen", 1}}));
  EXPECT_EQ(proxy.connections(), 0);
  auto requests = runtime.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/actions/execute");
  EXPECT_EQ(r.header("x-quorbelin-agent-token"), kToken);
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::smatch match;
  // The body must be action, data and request_id in that order with keys sorted at every level, é
  // written raw, U+0001 escaped, and a request id ending in a positive decimal number with no
  // leading zero.
  ASSERT_TRUE(std::regex_match(
      r.body, match,
      std::regex(R"re(\{"action":"probeAction","data":\{"alpha":\{"a":"é/\\u0001","b":2\},"zeta":1\},"request_id":"agent-probeAction-([1-9][0-9]*)"\})re")))
      << r.body;
}

TEST_F(NetworkRuntime, ActionReplyInterpretation) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<nlohmann::json> data;  // success with this data
    std::string error;                   // else this error text
    std::string log;                     // a piece of the expected log line ("" for none)
  };
  // Success needs a 2xx status, ok exactly true and an object body; a missing data member becomes
  // {} while an explicit null is kept. A string error, or error.message, becomes the result as is,
  // with no log, whatever the status or ok. Other refusals give the failed key and one HTTP status
  // log line. An unparseable or cut-short body gives the failed key with the operation-failed log,
  // and no answer at all is unreachable.
  const std::vector<Case> cases = {
      {"ok alone", reply(200, R"({"ok":true})"), nlohmann::json::object(), "", ""},
      {"data null", reply(200, R"({"ok":true,"data":null})"), nlohmann::json(nullptr), "", ""},
      {"data array", reply(201, R"({"ok":true,"data":[1,"x"]})"), nlohmann::json({1, "x"}), "", ""},
      {"status 500 with ok", reply(500, R"({"ok":true,"data":{}})"), std::nullopt, kFailed,
       "[Quorbelin] Runtime action failed with HTTP 500\n"},
      {"ok as text", reply(200, R"({"ok":"true"})"), std::nullopt, kFailed,
       "Runtime action failed with HTTP 200"},
      {"ok as number", reply(200, R"({"ok":1})"), std::nullopt, kFailed, "HTTP 200"},
      {"empty error text", reply(200, R"({"ok":false,"error":""})"), std::nullopt, "", ""},
      {"error message object", reply(400, R"({"error":{"message":"proxy refused"}})"),
       std::nullopt, "proxy refused", ""},
      {"error text wins over status", reply(503, R"({"ok":true,"error":"busy"})"), std::nullopt,
       "busy", ""},
      {"error object without message", reply(200, R"({"ok":false,"error":{"code":1}})"),
       std::nullopt, kFailed, "HTTP 200"},
      {"error as number", reply(200, R"({"ok":false,"error":5})"), std::nullopt, kFailed, "HTTP 200"},
      {"array reply", reply(200, R"([{"ok":true}])"), std::nullopt, kFailed, "HTTP 200"},
      {"number reply", reply(200, "7"), std::nullopt, kFailed, "HTTP 200"},
      {"empty 204", reply(204, ""), std::nullopt, kFailed,
       "[Quorbelin] network operation failed (agent.network.runtimeFailed): "},
      {"not json", reply(200, "<html>"), std::nullopt, kFailed,
       "network operation failed (agent.network.runtimeFailed)"},
      {"body cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"ok\""},
       std::nullopt, kFailed, "network operation failed (agent.network.runtimeFailed)"},
      {"closed without an answer", {""}, std::nullopt, kUnreachable,
       "network operation failed (agent.network.runtimeUnreachable)"},
  };
  // One manager serves every case; each case gets its own responder and its own capture.
  auto m = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder runtime(c.answer);
    StderrCapture err;
    // The capture opens before the call and is read right after, so only this action's log is
    // seen.
    auto got = action(m, runtime.port());
    std::string log = err.text();
    if (c.data) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.data);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error(), c.error);
    }
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      // Every failure that logs writes exactly one line.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

TEST_F(NetworkRuntime, UndeliverableActionsAreUnreachable) {
  auto m = manager();
  {
    StderrCapture err;
    // Nothing listens on closed_port, so the connection is refused before any exchange, which
    // counts as unreachable and is logged.
    EXPECT_EQ(action(m, closed_port()).error(), kUnreachable);
    EXPECT_NE(err.text().find("[Quorbelin] network operation failed "
                              "(agent.network.runtimeUnreachable): "),
              std::string::npos);
  }

  // A token that is not a valid header value is refused before anything is sent, so it cannot
  // add header lines of its own.
  Responder runtime(reply(200, R"({"ok":true})"));
  // This overload takes a client and a token directly instead of a manager.
  auto client = RuntimeHttpClient::create();
  ASSERT_TRUE(client);
  auto bad = wait(rt, execute_runtime_action(*client, std::string(40, 'a') + "\r\nx-evil: 1",
                                                runtime.port(), "a", nlohmann::json::object(),
                                                "agent.runtime.unreachable",
                                                "agent.operation.failed"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), message_error("agent.runtime.unreachable"));
  // The caller's unreachable key comes back, and the responder saw no connection at all.
  EXPECT_EQ(runtime.connections(), 0);

  // With a shorter whole-exchange limit: no answer at all is unreachable, a head without its
  // body is an unusable answer. (Long enough for the head to arrive on a busy machine.)
  auto quick = RuntimeHttpClient::create(std::chrono::milliseconds(3000),
                                         std::chrono::milliseconds(2000));
  ASSERT_TRUE(quick);
  // silent accepts the connection and sends nothing; half sends a head that promises 20 body bytes
  // but delivers one. Both then wait until the client's limit ends the exchange.
  Responder silent(Answer{"", true});
  Responder half(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{", true});
  for (auto [port, key] : {std::pair{silent.port(), kUnreachable}, std::pair{half.port(), kFailed}}) {
    auto r = wait(rt, execute_runtime_action(*quick, kToken, port, "a", nlohmann::json::object(),
                                                "agent.network.runtimeUnreachable",
                                                "agent.network.runtimeFailed"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), key);
  }
}

TEST_F(NetworkRuntime, ManagerLoadsTheStoredSetting) {
  {
    // With no file the manager holds the default record, and its accessors return the arguments it
    // was created with.
    auto m = manager();  // no file
    EXPECT_EQ(wait(rt, current_network_config(m)), NetworkConfig{});
    EXPECT_EQ(m.data_dir(), dir_);
    EXPECT_EQ(m.runtime_root(), dir_ / "runtime");
    EXPECT_EQ(*m.access_token(), kToken);
  }
  store_file("{}");
  EXPECT_EQ(wait(rt, current_network_config(manager())), NetworkConfig{});

  // A direct setting that still carries a proxy loads cleared; the file is left as it was.
  const std::string stored =
      R"({"mode":"direct","host":"h","port":1080,"username":"u","revision":7,"source":"system"})";
  store_file(stored);
  // The loaded record keeps source and revision 7, while host, port and username are cleared as
  // direct-mode validation does.
  auto loaded = wait(rt, current_network_config(manager()));
  NetworkConfig want;
  want.source = NetworkSource::system;
  want.revision = 7;
  EXPECT_EQ(loaded, want);
  EXPECT_EQ(file_text(), stored);
}

TEST_F(NetworkRuntime, ManagerRefusesWhatCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string token;
    std::string message;
    bool logged;
  };
  const std::string broken = message_error("agent.network.configFileFailed");
  // A short token fails with no log; a file that reads but fails validation gives that validation
  // key with no log; a file that cannot be read or parsed, or a folder in its place, gives
  // configFileFailed with one log line.
  const std::vector<Case> cases = {
      {"short token", [] {}, std::string(31, 't'), message_error("agent.operation.failed"), false},
      {"socks5 without host", [&] { store_file(R"({"mode":"socks5","port":1080})"); }, kToken,
       message_error("agent.network.hostRequired"), false},
      {"empty file", [&] { store_file(""); }, kToken, broken, true},
      {"not JSON", [&] { store_file("mode=direct"); }, kToken, broken, true},
      {"unknown mode", [&] { store_file(R"({"mode":"http"})"); }, kToken, broken, true},
      {"path is a folder", [&] { fs::create_directories(config_file()); }, kToken, broken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "network");
    c.prepare();
    StderrCapture err;
    auto m = create_network_manager(dir_, dir_ / "runtime", c.token);
    std::string log = err.text();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
    if (c.logged)
      EXPECT_TRUE(log.starts_with(
          "[Quorbelin] network operation failed (agent.network.configFileFailed): "))
          << log;
    else
      EXPECT_EQ(log, "");
  }
}

TEST_F(NetworkRuntime, StoringRaisesTheRevisionAndWritesTheFile) {
  auto m = manager();
  NetworkConfig wanted;
  wanted.mode = NetworkMode::socks5;
  wanted.host = " 127.0.0.1 ";
  wanted.port = 1080;
  wanted.secret = "dropped";
  wanted.revision = 41;  // the argument's revision is not what gets stored
  // The stored revision is the previous one plus one, here 0 to 1. Validation trims the host and
  // drops the socks5 secret, and updated_at_ms is set by the store.
  auto first = wait(rt, store_network_config(m, wanted));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->host, "127.0.0.1");
  EXPECT_EQ(first->secret, "");
  EXPECT_GT(first->updated_at_ms, 1'600'000'000'000u);
  EXPECT_EQ(wait(rt, current_network_config(m)), *first);
  // The file holds the pretty form, and it is created readable and writable by its owner only.
  EXPECT_EQ(file_text(), network_config_pretty(*first));
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An invalid setting changes nothing.
  NetworkConfig invalid = wanted;
  invalid.host = "";
  EXPECT_EQ(wait(rt, store_network_config(m, invalid)).error(),
            message_error("agent.network.hostRequired"));

  // A write that fails leaves the file, the setting and the revision as they were.
  fs::remove(config_file());
  // A non-empty folder at the file's path makes the write fail; the blocker entry keeps the folder
  // non-empty.
  fs::create_directories(config_file() / "blocker");
  {
    StderrCapture err;
    auto failed = wait(rt, store_network_config(m, wanted));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), message_error("agent.network.configFileFailed"));
    EXPECT_TRUE(err.text().starts_with(
        "[Quorbelin] network operation failed (agent.network.configFileFailed): "));
  }
  // The record in memory is still the first one, and the failed attempt does not use up a
  // revision: the next store gets 2.
  EXPECT_EQ(wait(rt, current_network_config(m)), *first);
  fs::remove_all(config_file());
  // Once the blocker folder is gone the parent must be empty, so the failed write left no partial
  // or temporary files.
  for (const auto& e : fs::directory_iterator(config_file().parent_path()))
    ADD_FAILURE() << "left behind: " << e.path();
  auto second = wait(rt, store_network_config(m, wanted));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);

  // A folder that cannot be created.
  auto other = create_network_manager(dir_ / "plain-file", dir_, kToken);
  ASSERT_TRUE(other);
  std::ofstream(dir_ / "plain-file" ) << "x";
  {
    StderrCapture err;
    EXPECT_EQ(wait(rt, store_network_config(*other, wanted)).error(),
              message_error("agent.network.configFileFailed"));
  }
}

// Turns the Result into an optional so a future can carry it, for the same reason wait does.
Task<std::optional<NetworkConfig>> store_or_nothing(const NetworkManager& m, NetworkConfig c) {
  auto r = co_await store_network_config(m, std::move(c));
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(NetworkRuntime, RevisionSaturatesAndConcurrentStoresAreSerialised) {
  // A stored revision at the 64-bit maximum stays at the maximum instead of wrapping to zero.
  store_file(R"({"revision":18446744073709551615})");
  {
    auto m = manager();
    auto stored = wait(rt, store_network_config(m, NetworkConfig{}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 18446744073709551615ull);
  }
  // Removes the stored state so the concurrent stores start from revision 0.
  fs::remove_all(dir_ / "network");

  auto m = manager();
  AsyncRuntime wide{4};
  std::vector<std::future<std::optional<NetworkConfig>>> futures;
  // Eight stores run at once on four threads. Each revision from 1 to 8 appearing exactly once
  // shows no two stores read the same previous revision.
  for (int i = 0; i < 8; ++i) {
    NetworkConfig c;
    c.mode = NetworkMode::socks5;
    c.host = "h" + std::to_string(i);
    c.port = 1000;
    futures.push_back(asio::co_spawn(wide.io(), store_or_nothing(m, c), asio::use_future));
  }
  std::vector<std::uint64_t> revisions;
  NetworkConfig last;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r);
    revisions.push_back(r->revision);
    // The store that got revision 8 ran last, so both the record in memory and the file must match
    // it.
    if (r->revision == 8) last = *r;
  }
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(wait(rt, current_network_config(m)), last);
  EXPECT_EQ(file_text(), network_config_pretty(last));
}

// A stand-in Runtime instance that records the settings it is sent.
struct Instance {
  // By default an instance accepts every action and returns {"applied":true}.
  explicit Instance(Answer answer = reply(200, R"({"ok":true,"data":{"applied":true}})"))
      : responder(std::move(answer)) {}
  // Parses every recorded body, so a body that is not JSON would throw here.
  std::vector<nlohmann::json> received() {
    std::vector<nlohmann::json> out;
    for (const auto& r : responder.requests()) out.push_back(r.json());
    return out;
  }
  Responder responder;
};

NetworkConfig socks(std::string host, std::uint16_t port) {
  NetworkConfig c;
  c.mode = NetworkMode::socks5;
  c.host = std::move(host);
  c.port = port;
  return c;
}

TEST_F(NetworkRuntime, TestCommandUsesOnlyTheFirstRunningInstance) {
  auto m = manager();
  NetworkConfig invalid = socks("", 0);
  // With no running instance the command refuses before validating, even an invalid record.
  EXPECT_EQ(wait(rt, test_network_config(m, {}, invalid)).error(),
            message_error("agent.network.startAccountFirst"));

  Instance first(reply(200, R"({"ok":true,"data":{"latency_ms":12,"exit":"1.2.3.4"}})"));
  Instance second;
  // With an instance present, validation runs first and fails before any connection is made.
  EXPECT_EQ(wait(rt, test_network_config(m, {first.responder.port()}, invalid)).error(),
            message_error("agent.network.hostRequired"));
  EXPECT_EQ(first.responder.connections(), 0);

  NetworkConfig tried = socks(" 127.0.0.1 ", 1080);
  tried.revision = 3;
  // Only the first port is used. The instance receives the validated record, with the host trimmed
  // and the caller's revision 3 kept, and the command returns compact JSON of the action name and
  // the returned data with keys sorted.
  auto got = wait(rt, 
      test_network_config(m, {first.responder.port(), second.responder.port()}, tried));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"action":"testNetworkConfig","data":{"exit":"1.2.3.4","latency_ms":12}})");
  auto sent = first.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "testNetworkConfig");
  EXPECT_EQ(sent[0]["data"]["host"], "127.0.0.1");
  EXPECT_EQ(sent[0]["data"]["revision"], 3);
  EXPECT_EQ(second.responder.connections(), 0);
  EXPECT_FALSE(fs::exists(config_file())) << "testing stores nothing";
  EXPECT_EQ(wait(rt, current_network_config(m)), NetworkConfig{});

  Instance refusing(reply(502, R"({"ok":false,"error":"proxy unreachable"})"));
  // The instance's own error text is the command's error.
  EXPECT_EQ(wait(rt, test_network_config(m, {refusing.responder.port()}, tried)).error(),
            "proxy unreachable");
}

TEST_F(NetworkRuntime, ApplyStoresThenPushesInOrder) {
  // The stored revision 7 makes the next store 8.
  store_file(R"({"revision":7})");
  auto m = manager();

  // Stored with the next revision even when no instance runs.
  NetworkConfig direct;
  direct.host = "left-over";
  direct.port = 9;
  direct.password = "p";
  // With no instance the record is still validated and stored, and the command returns its compact
  // text, the same text network_config then reports.
  auto alone = wait(rt, apply_network_config(m, {}, direct));
  ASSERT_TRUE(alone) << alone.error();
  auto alone_record = read_network_config(*alone);
  ASSERT_TRUE(alone_record);
  EXPECT_EQ(alone_record->revision, 8u);
  EXPECT_EQ(alone_record->host, "");
  EXPECT_EQ(alone_record->password, "");
  EXPECT_EQ(wait(rt, network_config(m)), *alone);

  // The second of three refuses: the setting is already stored and in force, the first keeps
  // what it got, the third hears nothing, and the command reports the refusal.
  Instance a, c;
  Instance b(reply(400, R"({"ok":false,"error":{"message":"unsupported proxy"}})"));
  NetworkConfig proxy = socks("127.0.0.1", 1080);
  proxy.updated_at_ms = 1234;
  // Pushes go to the ports in the order given and stop at the first refusal.
  auto refused = wait(rt, apply_network_config(
      m, {a.responder.port(), b.responder.port(), c.responder.port()}, proxy));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported proxy");
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_EQ(b.received().size(), 1u);
  EXPECT_EQ(c.responder.connections(), 0);
  auto in_force = read_network_config(wait(rt, network_config(m)));
  ASSERT_TRUE(in_force);
  EXPECT_EQ(in_force->revision, 9u);
  EXPECT_EQ(in_force->host, "127.0.0.1");
  EXPECT_EQ(file_text(), network_config_pretty(*in_force));
  // The first instance received the stored record, with revision 9, not the caller's argument.
  EXPECT_EQ(a.received()[0]["data"], network_config_to_json(*in_force));

  // All accept: each receives the stored record, with its new revision and time of the store.
  Instance d, e;
  auto applied = wait(rt, apply_network_config(m, {d.responder.port(), e.responder.port()}, proxy));
  ASSERT_TRUE(applied) << applied.error();
  auto stored = read_network_config(*applied);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 10u);
  // The store replaces the argument's updated_at_ms with its own time.
  EXPECT_NE(stored->updated_at_ms, 1234u);
  for (Instance* i : {&d, &e}) {
    auto got = i->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "applyNetworkConfig");
    EXPECT_EQ(got[0]["data"], network_config_to_json(*stored));
  }
  EXPECT_EQ(wait(rt, network_config(m)), *applied);
  EXPECT_EQ(file_text(), network_config_pretty(*stored));
}

TEST_F(NetworkRuntime, ReadinessPushReportsEveryFailureAsAnError) {
  auto m = manager();
  Instance ready;
  // The readiness push sends applyNetworkConfig to one port and returns the action name together
  // with the data the instance returned.
  auto ok = wait(rt, apply_network_config_action(m, NetworkConfig{}, ready.responder.port()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->action, "applyNetworkConfig");
  EXPECT_EQ(ok->data, nlohmann::json({{"applied", true}}));
  EXPECT_EQ(ready.received().at(0)["data"]["mode"], "direct");

  Instance mute(reply(200, R"({"ok":false})"));
  StderrCapture err;
  auto failed = wait(rt, apply_network_config_action(m, NetworkConfig{}, mute.responder.port()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kFailed);
  // A reply without ok true gives the failed key and exactly one HTTP status log line.
  EXPECT_EQ(err.text(), "[Quorbelin] Runtime action failed with HTTP 200\n");

  Instance unused;
  // An invalid record fails validation before any connection is made.
  EXPECT_EQ(wait(rt, apply_network_config_action(m, socks("a b", 1), unused.responder.port()))
                .error(),
            message_error("agent.network.hostInvalid"));
  EXPECT_EQ(unused.responder.connections(), 0);
}

}  // namespace
}  // namespace qb

// The one client for a Runtime's action endpoint, and the HTTP client the agent uses for every
// request to its Runtimes.
//
// A Runtime accepts commands as named actions: a POST to http://127.0.0.1:<port>/api/actions/
// execute carrying the access token in `x-quorbelin-agent-token` and the body
// {"action":..,"data":..,"request_id":"agent-<action>-<millis>"}; it answers with
// {"ok":..,"data":..,"error":..}. execute_runtime_action turns that exchange into the action's
// JSON result or an error text: a message string of one of the caller's two keys, or the
// Runtime's own error text passed on unchanged.
//
// Requests to Runtimes never go through a proxy, neither a configured one nor one from the
// system or the environment: the Runtimes are on loopback, and the proxy the user sets up is
// for the Runtimes' own traffic. libcurl's easy interface blocks, so every exchange runs on the
// blocking pool.
//
//   auto data = co_await execute_runtime_action(manager.client(), *manager.access_token(), port,
//       "getRuntimeDirectoryInfo", nlohmann::json::object(), "agent.runtime.unreachable",
//       "agent.operation.failed");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/result.hpp"

namespace qb {

inline constexpr std::string_view kAgentTokenHeader = "x-quorbelin-agent-token";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Set while the request is built when a part of it cannot be sent (for example a header
  // value with a line break); the exchange then fails before anything leaves the machine.
  std::optional<std::string> build_error;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  // True when the status line and headers had arrived and only the body failed.
  bool head_received = false;
  std::string text;
};

// The HTTP client for Runtimes: no proxy of any kind, a connect timeout and a timeout for the
// whole exchange (connecting, sending and reading the reply). Cheap to copy; safe to use from
// many threads at once.
class RuntimeHttpClient {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  static constexpr std::chrono::milliseconds kTotalTimeout{12000};

  // Fails with the library's error text when the HTTP library cannot be set up.
  [[nodiscard]] static Result<RuntimeHttpClient> create(
      std::chrono::milliseconds connect_timeout = kConnectTimeout,
      std::chrono::milliseconds total_timeout = kTotalTimeout);

  // One exchange; blocks the calling thread. Never call it on a worker thread.
  [[nodiscard]] Result<HttpReply, HttpFailure> send_blocking(const HttpRequest& request) const;
  // The same exchange on the blocking pool.
  Task<Result<HttpReply, HttpFailure>> send(HttpRequest request) const;

  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

 private:
  RuntimeHttpClient(std::chrono::milliseconds c, std::chrono::milliseconds t)
      : connect_timeout_(c), total_timeout_(t) {}
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds total_timeout_;
};

// Adds the token header. A token that is not a valid header value (a control character such as
// a line break) does not fail here: the request carries a build error that surfaces as a send
// failure, so a bad token can never smuggle extra header lines into the request.
void with_agent_token_header(HttpRequest& request, std::string_view token);

// The request body: members sorted by name, compact.
std::string runtime_action_body(std::string_view action, const nlohmann::json& data,
                                std::uint64_t millis);

// Reads a Runtime's reply: `data` (an empty object when missing) for a 2xx status with `ok`
// exactly true; else the text of `error` (or of `error.message`) unchanged; else the failed
// key's message string after the line "Runtime action failed with HTTP <status>". A body that
// is not JSON gives the failed key through network_error_message.
[[nodiscard]] Result<nlohmann::json> interpret_runtime_reply(long status, std::string_view body,
                                                             std::string_view failed_key);

// One action on the Runtime listening on 127.0.0.1:<port>. A request that cannot be delivered
// (refused, timed out, invalid token header) gives the unreachable key, an unusable reply the
// failed key, both through network_error_message. Holds no lock; may be abandoned at any wait.
Task<Result<nlohmann::json>> execute_runtime_action(RuntimeHttpClient client,
                                                    std::string token, std::uint16_t port,
                                                    std::string action, nlohmann::json data,
                                                    std::string unreachable_key,
                                                    std::string failed_key);

}  // namespace qb

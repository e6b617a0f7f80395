/*
 * Implements the Runtime HTTP client on libcurl's easy interface and the action exchange built on
 * it. execute_runtime_action builds a POST with the token header and a JSON body, send runs the
 * blocking send_blocking on the blocking pool, and interpret_runtime_reply turns status and body
 * into data or an error text. Each exchange uses its own fresh curl handle, so clients share no
 * per-request state; create only sets up the library once per process. The header callback records
 * whether the final reply head arrived, which picks between the caller's unreachable and failed
 * keys.
 */
#include "network/runtime_action_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/message.hpp"

namespace qb {

namespace {

// State of one exchange, reached by both callbacks through their user pointer; it lives on
// send_blocking's stack and so outlives curl_easy_perform. `handle` lets on_header read the status
// so far.
struct Exchange {
  std::string body;
  bool head_received = false;
  CURL* handle = nullptr;
};

// Returning the full byte count tells libcurl every byte was taken; any other count would abort
// the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Marks the end of the final reply head: the blank line after a status of 200 or more (an
// interim 1xx head is followed by another one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // libcurl passes each header line, the blank terminator included. For a 100 head followed by a
  // 200 head, the first blank line reads status 100 and is ignored; the second sets the flag.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) ex->head_received = true;
  }
  return size * count;
}

// Visible ASCII and tab only: anything else (a line break above all) could change the meaning
// of the request head.
bool valid_header_value(std::string_view v) {
  // Bytes 0x80 and above fail too, so a value with non-ASCII UTF-8 is refused.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  return true;
}

// One deleter type for both unique_ptrs below, chosen by overload.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<RuntimeHttpClient> RuntimeHttpClient::create(std::chrono::milliseconds connect_timeout,
                                                    std::chrono::milliseconds total_timeout) {
  // The init result is kept, so every later create fails the same way without retrying
  // curl_global_init.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail(std::string(curl_easy_strerror(init)));
  // The handle is made and freed at once only to show that the library can create one.
  std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
  if (!probe) return fail("the HTTP library could not create a request handle");
  return RuntimeHttpClient(connect_timeout, total_timeout);
}

Result<HttpReply, HttpFailure> RuntimeHttpClient::send_blocking(const HttpRequest& request) const {
  if (request.build_error) return fail(HttpFailure{false, *request.build_error});
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return fail(HttpFailure{false, "the HTTP library could not create a request handle"});
  CURL* h = handle.get();
  Exchange ex;
  ex.handle = h;
  // Zeroed so that an empty message can be told apart after a failed perform.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value) || !valid_header_value(name))
      return fail(HttpFailure{false, "invalid HTTP header value for " + name});
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail(HttpFailure{false, "out of memory while building the request"});
    // For a non-empty list, curl_slist_append returns the same head pointer, and reset with the
    // pointer already held would free the list; releasing first avoids that. On a failed append,
    // `headers` still owns the old list and frees it on return.
    headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise ask for "100 Continue" before larger bodies; Runtimes answer at once.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // No proxy of any kind: an empty proxy switches off the environment's, and "*" exempts every
  // host from any proxy that might still be found.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // CURLOPT_POSTFIELDS does not copy: the body stays in `request`, which outlives the perform. The
  // explicit size sends a body holding NUL bytes whole.
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  // GET is libcurl's default and POST with a body follows from POSTFIELDS; a POST without one is
  // made an explicit empty POST; any other method, such as PUT, is sent by name with its body, if
  // any.
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "POST" && !request.body)
    curl_easy_setopt(h, CURLOPT_POST, 1L), curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error_buffer[0]) text += std::string(": ") + error_buffer;
    // A timeout while reading the body after a 200 head gives true, which leads to the failed key;
    // a refused connection gives false and the unreachable key.
    return fail(HttpFailure{ex.head_received, text + " (" + request.url + ")"});
  }
  HttpReply reply;
  // Every completed exchange succeeds here, a 4xx or 5xx status included; judging the status is
  // left to interpret_runtime_reply.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(ex.body);
  return reply;
}

Task<Result<HttpReply, HttpFailure>> RuntimeHttpClient::send(HttpRequest request) const {
  // A named job, not a temporary, goes into the awaited call: GCC 12 destroys a temporary
  // argument of a call inside co_await twice.
  auto job = [self = *this, request = std::move(request)] { return self.send_blocking(request); };
  co_return co_await run_blocking(std::move(job));
}

void with_agent_token_header(HttpRequest& request, std::string_view token) {
  if (!valid_header_value(token)) {
    request.build_error = "invalid HTTP header value for " + std::string(kAgentTokenHeader);
    return;
  }
  request.headers.emplace_back(std::string(kAgentTokenHeader), std::string(token));
}

std::string runtime_action_body(std::string_view action, const nlohmann::json& data,
                                std::uint64_t millis) {
  nlohmann::json body = nlohmann::json::object();
  // For action "ping" and millis 1234 the id is "agent-ping-1234".
  body["request_id"] = "agent-" + std::string(action) + "-" + std::to_string(millis);
  body["action"] = std::string(action);
  body["data"] = data;
  // Invalid UTF-8 in the data is written as U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> interpret_runtime_reply(long status, std::string_view body,
                                               std::string_view failed_key) {
  // Depth-limited: the reply's data is copied and written on to a page, both recursively.
  auto parsed = json::parse_dom(body);
  if (!parsed)
    return fail(network_error_message(failed_key, "the reply is not JSON or nests too deeply"));
  nlohmann::json reply = std::move(*parsed);
  const bool object = reply.is_object();
  // For example, 200 with {"ok":true} gives {}; 200 with {"ok":"true"} is not a boolean and falls
  // through; 500 with {"error":{"message":"x"}} fails with "x".
  if (status >= 200 && status <= 299 && object) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = reply.find("data");
      if (data == reply.end()) return nlohmann::json::object();
      return *data;
    }
  }
  if (object) {
    auto error = reply.find("error");
    if (error != reply.end()) {
      if (error->is_string()) return fail(error->get<std::string>());
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string())
          return fail(message->get<std::string>());
      }
    }
  }
  log_line("Runtime action failed with HTTP " + std::to_string(status));
  return fail(message_error(failed_key));
}

Task<Result<nlohmann::json>> execute_runtime_action(RuntimeHttpClient client,
                                                    std::string token, std::uint16_t port,
                                                    std::string action, nlohmann::json data,
                                                    std::string unreachable_key,
                                                    std::string failed_key) {
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/actions/execute";
  with_agent_token_header(request, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = runtime_action_body(action, data, now_millis());

  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    const HttpFailure& f = sent.error();
    // A failure after the head arrived means the Runtime was reached, so it reports the failed key
    // instead of the unreachable one.
    co_return fail(network_error_message(f.head_received ? failed_key : unreachable_key, f.text));
  }
  co_return interpret_runtime_reply(sent->status, sent->body, failed_key);
}

}  // namespace qb

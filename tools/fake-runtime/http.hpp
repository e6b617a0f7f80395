// A small HTTP/1.1 server for the fake Runtime: one request per connection, routed by method
// and path through a table, so new endpoints are one more entry. Enough HTTP for the agent's
// client (Content-Length bodies, no chunked requests), not a general server.
#pragma once

#include <asio.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace fake {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

struct Response {
  Response() = default;
  Response(int s, std::string type, std::string b)
      : status(s), content_type(std::move(type)), body(std::move(b)) {}
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  void add(std::string method, std::string path, Handler h) {
    routes_[{std::move(method), std::move(path)}] = std::move(h);
  }
  Response dispatch(const Request& r) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

// Accepts connections on the acceptor until it is closed; each runs on the acceptor's executor.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, const Router& router);

}  // namespace fake

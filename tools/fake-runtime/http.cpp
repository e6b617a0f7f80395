/*
 * Serves HTTP over asio coroutines, one request per connection. serve accepts in a loop and spawns
 * a handle coroutine per socket, all of them sharing one Router by reference, so the router must
 * outlive them. handle reads the head up to the blank line, parses the request line and headers
 * into a Request, reads the rest of the body by Content-Length, and asks Router::dispatch for a
 * Response. It then writes that response with Connection: close and shuts the socket down.
 */
#include "http.hpp"

#include <algorithm>
#include <cctype>

namespace fake {

namespace {

// Unlisted codes get the word "Status", so the status line keeps three parts.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips spaces and tabs in front, plus spaces, tabs and CR at the end; an all-blank value gives
// an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

asio::awaitable<void> handle(asio::ip::tcp::socket sock, const Router& router) {
  std::string buf;
  std::error_code ec;
  // head_end is the index just past "\r\n\r\n"; buf may already hold body bytes beyond it.
  size_t head_end = co_await asio::async_read_until(
      sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  Request req;
  std::string head = buf.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  // Without two spaces in the request line, the connection closes with no response.
  if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is dropped for routing: "/health?x=1" routes as "/health".
  req.path = req.target.substr(0, req.target.find('?'));
  size_t pos = line_end + 2;
  // Stopping at head_end - 2 leaves out the empty line that ends the head.
  while (pos < head_end - 2) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // When a header name repeats, the later value replaces the earlier one.
    req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  size_t length = 0;
  if (req.has_header("content-length")) length = std::stoul(req.header("content-length"));
  // Body bytes that arrived with the head are kept, so only the missing count is read below.
  std::string body = buf.substr(head_end);
  if (body.size() < length) {
    size_t missing = length - body.size();
    std::string more(missing, '\0');
    co_await asio::async_read(sock, asio::buffer(more), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    body += more;
  }
  // Bytes beyond Content-Length are discarded.
  req.body = body.substr(0, length);

  Response res = router.dispatch(req);
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  for (auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer still states the body's length but sends no body.
  if (req.method != "HEAD") out += res.body;
  co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace

Response Router::dispatch(const Request& r) const {
  auto it = routes_.find({r.method, r.path});
  if (it != routes_.end()) return it->second(r);
  for (auto& [key, h] : routes_) {
    // When the path exists only under another method, the answer is 405 rather than 404.
    if (key.second == r.path) return Response{405, "application/json", R"({"ok":false,"error":"method not allowed"})"};
  }
  return Response{404, "application/json", R"({"ok":false,"error":"not found"})"};
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, const Router& router) {
  for (;;) {
    std::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the loop; any other accept error is skipped.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), handle(std::move(sock), router), asio::detached);
  }
}

}  // namespace fake

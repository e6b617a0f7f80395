/*
 * Downloads one package with resume. download_with_resume picks the URLs: one absolute URL, or a
 * signed path under each base URL in turn. attempt_loop gives each URL up to four attempts on the
 * blocking pool. Each attempt, run_download_attempt_blocking, streams through
 * UpdateClient::get_blocking's head and body callbacks into a DownloadSink and turns the answer
 * into an AttemptOutcome. The loop maps that outcome to a retry, a restart from byte zero, or an
 * end. The loop also sets the client's shared ipv6_first flag, which the client reads to order the
 * addresses from resolve_in_family_order or order_by_family.
 */
#include "updates/download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace qb {

namespace {

// Clamps to the maximum instead of wrapping, so a limit check stays true on overflow: max-1 plus 5
// gives max, which exceeds any limit, where wrapping would give 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Only tab and printable ASCII pass. A Content-Range with other bytes is not parsed, and the
// response is not refused for it.
bool is_header_text(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

// Loops over partial writes: after a write of n bytes, n bytes are dropped from the front and the
// rest is written. EINTR is retried; any other error returns with a prefix possibly already
// written.
Result<void, SysError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The absolute URL as the parser writes it, or nothing when it does not parse.
std::optional<std::string> parse_absolute_url(const std::string& text) {
  // CURLU_URLENCODE makes the parser percent-encode bytes such as spaces instead of rejecting the
  // text.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Fail and an exhausted Retry both end as Incomplete. storage is set only for Storage.
enum class LoopEnd { Success, Incomplete, TooLarge, Storage, Cancelled };
struct LoopResult {
  LoopEnd end = LoopEnd::Incomplete;
  SysError storage;
};

// Without a cancel flag the download is never cancelled.
bool cancelled(const DownloadOptions& o) { return o.cancel && o.cancel->load(); }

// Up to four attempts on one URL (made afresh for each attempt by make_url, which may fail).
Task<LoopResult> attempt_loop(const UpdateClient& client, const std::function<std::optional<std::string>()>& make_url,
                              DownloadSink& sink, const DownloadProgress& progress, std::uint64_t limit,
                              const DownloadOptions& options) {
  // Each URL starts with IPv4 first and an empty sink, so bytes from an earlier URL never join
  // this one.
  client.ipv6_first()->store(false);
  if (auto st = sink.reset(); !st) co_return LoopResult{LoopEnd::Storage, st.error()};
  for (int index = 0; index < 4; ++index) {
    if (cancelled(options)) co_return LoopResult{LoopEnd::Cancelled, {}};
    // Index 2 is the third attempt; the flag stays raised for the third and fourth.
    if (index == 2) {
      client.ipv6_first()->store(true);
      log_line("patch download trying IPv6 first");
    }
    // The URL is made again for each attempt, so a signed URL gets a fresh timestamp. When
    // make_url gives nothing, this URL ends as Incomplete.
    std::optional<std::string> url = make_url();
    if (!url) co_return LoopResult{LoopEnd::Incomplete, {}};
    const std::atomic<bool>* cancel = options.cancel.get();
    // The lambda captures this coroutine's locals by reference; the frame stays alive while the
    // task is awaited.
    AttemptResult r = co_await run_blocking([&client, &url, &sink, &progress, limit, cancel] {
      return run_download_attempt_blocking(client, *url, sink, progress, limit, cancel);
    });
    switch (r.outcome) {
      case AttemptOutcome::Complete: co_return LoopResult{LoopEnd::Success, {}};
      case AttemptOutcome::Storage: co_return LoopResult{LoopEnd::Storage, r.storage};
      case AttemptOutcome::Fail: co_return LoopResult{LoopEnd::Incomplete, {}};
      case AttemptOutcome::TooLarge: co_return LoopResult{LoopEnd::TooLarge, {}};
      case AttemptOutcome::Cancelled: co_return LoopResult{LoopEnd::Cancelled, {}};
      // Restart empties the sink and then takes the Retry path, so the next attempt sends no Range
      // header. A plain Retry keeps the bytes and resumes from sink.len().
      case AttemptOutcome::Restart:
        if (auto st = sink.reset(); !st) co_return LoopResult{LoopEnd::Storage, st.error()};
        [[fallthrough]];
      case AttemptOutcome::Retry:
        // The fourth attempt has no wait after it. Delays 0 to 2 follow attempts 1 to 3: 400, 800
        // and 1600 ms by default.
        if (index == 3) co_return LoopResult{LoopEnd::Incomplete, {}};
        log_line("patch download interrupted after " + std::to_string(sink.len()) + " bytes, retry " +
                 std::to_string(index + 1));
        co_await sleep_for(options.retry_delays[static_cast<std::size_t>(index)]);
        break;
    }
  }
  co_return LoopResult{LoopEnd::Incomplete, {}};
}

}  // namespace

Result<void, SysError> MemorySink::reset() {
  bytes_.clear();
  return {};
}

Result<void, SysError> MemorySink::append(std::string_view chunk) {
  bytes_.append(chunk);
  return {};
}

// Reserving once means appends that stay within kBufferSize never reallocate.
FileSink::FileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

Result<void, SysError> FileSink::flush() {
  if (buffer_.empty()) return {};
  auto st = write_all(fd_, buffer_);
  buffer_.clear();
  return st;
}

Result<void, SysError> FileSink::reset() {
  // What the buffer holds is about to be cut off with the rest of the file.
  buffer_.clear();
  while (::ftruncate(fd_, 0) != 0) {
    if (errno != EINTR) return fail(SysError::last());
  }
  // Without this seek the descriptor would keep its old offset after the truncate, and the next
  // write would leave a gap before it.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(SysError::last());
  count_ = 0;
  return {};
}

// A chunk that does not fit beside the buffered bytes forces a flush first, which keeps byte
// order. With 200 KiB buffered, a 100 KiB chunk flushes the 200 KiB and is then buffered; a 300
// KiB chunk flushes the buffer and is written directly.
Result<void, SysError> FileSink::append(std::string_view chunk) {
  if (buffer_.size() + chunk.size() > kBufferSize) {
    if (auto st = flush(); !st) return st;
  }
  if (chunk.size() >= kBufferSize) {
    if (auto st = write_all(fd_, chunk); !st) return st;
  } else {
    buffer_.append(chunk);
  }
  count_ += chunk.size();
  return {};
}

// The flush comes first so the buffered tail reaches the file before the full sync.
Result<void, SysError> FileSink::sync() {
  if (auto st = flush(); !st) return st;
  return platform::full_sync(fd_);
}

std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
  std::string_view v = trim_white_space(value);
  if (v.size() < 6 || v.substr(0, 6) != "bytes ") return std::nullopt;
  std::string_view rest = v.substr(6);
  rest = rest.substr(0, rest.find_first_of("-/"));
  rest = trim_white_space(rest);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses a value past 64 bits rather than wrapping it.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<std::vector<std::string>> resolve_in_family_order(const std::string& host, bool ipv6_first) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(std::string(::gai_strerror(rc)));
  std::vector<std::pair<int, std::string>> found;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    else continue;
    if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    std::pair<int, std::string> entry{a->ai_family, text};
    // An address already seen with the same family is dropped, and the first occurrence keeps its
    // place.
    if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(std::move(entry));
  }
  ::freeaddrinfo(list);
  const int first = ipv6_first ? AF_INET6 : AF_INET;
  // stable_partition moves the chosen family to the front and keeps the resolver's order within
  // each family.
  std::stable_partition(found.begin(), found.end(), [first](const auto& e) { return e.first == first; });
  std::vector<std::string> out;
  for (auto& e : found) out.push_back(std::move(e.second));
  return out;
}

std::vector<std::string> order_by_family(std::vector<std::string> addresses, bool ipv6_first) {
  std::stable_partition(addresses.begin(), addresses.end(), [ipv6_first](const std::string& a) {
    return (a.find(':') != std::string::npos) == ipv6_first;
  });
  return addresses;
}

AttemptResult run_download_attempt_blocking(const UpdateClient& client, const std::string& url,
                                            DownloadSink& sink, const DownloadProgress& progress,
                                            std::uint64_t limit, const std::atomic<bool>* cancel) {
  const std::uint64_t held = sink.len();
  // Identity encoding and no-transform keep the stored bytes equal to the file's bytes, so a Range
  // offset stays valid.
  std::vector<std::string> headers{"Accept-Encoding: identity", "Cache-Control: no-transform"};
  if (held > 0) headers.push_back("Range: bytes=" + std::to_string(held) + "-");

  std::optional<AttemptResult> decided;
  std::optional<std::uint64_t> declared;
  std::optional<std::uint64_t> total;
  std::uint64_t start = 0;

  UpdateClient::Stream stream;
  // The status is classified before any body is stored. Returning false stops the transfer, and
  // decided carries the outcome. 408, 429 and 5xx retry with the bytes kept; 416 restarts from
  // zero; any other non-2xx ends this URL.
  stream.on_head = [&](const UpdateResponse& r) {
    const long s = r.status;
    if (s == 408 || s == 429 || (s >= 500 && s <= 599)) {
      decided = AttemptResult{AttemptOutcome::Retry, {}};
      return false;
    }
    if (s == 416) {
      decided = AttemptResult{AttemptOutcome::Restart, {}};
      return false;
    }
    if (s < 200 || s > 299) {
      decided = AttemptResult{AttemptOutcome::Fail, {}};
      return false;
    }
    if (s == 200 && sink.len() > 0) {
      // The server ignored the range and sends the whole file again.
      if (auto st = sink.reset(); !st) {
        decided = AttemptResult{AttemptOutcome::Storage, st.error()};
        return false;
      }
    }
    // A 206 starting elsewhere than the held length restarts. A Content-Range that is missing or
    // cannot be read is accepted.
    if (s == 206 && r.content_range && is_header_text(*r.content_range)) {
      auto first = parse_content_range_start(*r.content_range);
      if (first && *first != sink.len()) {
        decided = AttemptResult{AttemptOutcome::Restart, {}};
        return false;
      }
    }
    if (r.content_length_unreadable) {
      // A length beyond 64 bits cannot be checked against the limit nor for completeness.
      decided = AttemptResult{AttemptOutcome::Fail, {}};
      return false;
    }
    declared = r.content_length;
    // The declared length of this answer, which is the remainder for a 206, is added to the bytes
    // held. With 60 MiB held, 8 MiB declared and the 64 MiB patch limit, the result is TooLarge
    // before any body arrives.
    if (declared && saturating_add(sink.len(), *declared) > limit) {
      decided = AttemptResult{AttemptOutcome::TooLarge, {}};
      return false;
    }
    // start marks where this answer's bytes begin, so the completeness check below counts only
    // this attempt's bytes.
    start = sink.len();
    if (declared) total = saturating_add(start, *declared);
    if (progress) progress(start, total);
    return true;
  };
  stream.on_body = [&](std::string_view chunk) {
    if (cancel && cancel->load()) {
      decided = AttemptResult{AttemptOutcome::Cancelled, {}};
      return false;
    }
    // The limit check comes before the append, so a chunk that would cross the limit is never
    // stored.
    if (saturating_add(sink.len(), chunk.size()) > limit) {
      decided = AttemptResult{AttemptOutcome::TooLarge, {}};
      return false;
    }
    if (auto st = sink.append(chunk); !st) {
      decided = AttemptResult{AttemptOutcome::Storage, st.error()};
      return false;
    }
    if (progress) progress(sink.len(), total);
    return true;
  };

  // This lets the client stop while waiting for data, not only when a chunk arrives.
  if (cancel) stream.cancelled = [cancel] { return cancel->load(); };

  auto response = client.get_blocking(url, headers, stream);
  // decided takes precedence, because a callback returning false makes get_blocking report a plain
  // abort.
  if (decided) return *decided;
  if (cancel && cancel->load()) return {AttemptOutcome::Cancelled, {}};
  if (!response) {
    // A failure after the head keeps the bytes for a ranged retry. A failure before the head
    // restarts when nothing is held and otherwise retries.
    if (response.error().kind == UpdateTransportError::Kind::body) return {AttemptOutcome::Retry, {}};
    return {sink.len() == 0 ? AttemptOutcome::Restart : AttemptOutcome::Retry, {}};
  }
  // A body shorter than declared is resumed. Without a declared length, a clean end counts as
  // complete.
  if (declared && sink.len() - start < *declared) return {AttemptOutcome::Retry, {}};
  return {AttemptOutcome::Complete, {}};
}

Task<Result<void, DownloadError>> download_with_resume(const UpdateClient& client, std::string download_path,
                                                       UpdateEndpoints endpoints, DownloadSink& sink,
                                                       DownloadProgress progress, std::uint64_t limit,
                                                       DownloadOptions options) {
  using Kind = DownloadError::Kind;
  auto to_error = [](const LoopResult& r) -> DownloadError {
    switch (r.end) {
      case LoopEnd::TooLarge: return {Kind::TooLarge, {}};
      case LoopEnd::Storage: return {Kind::Storage, r.storage};
      case LoopEnd::Cancelled: return {Kind::Cancelled, {}};
      default: return {Kind::Incomplete, {}};
    }
  };
  // An absolute http or https URL gets a single loop. A URL that does not parse ends as Incomplete
  // without any request.
  if (is_http_url(download_path)) {
    std::optional<std::string> url = parse_absolute_url(download_path);
    if (!url) co_return fail(DownloadError{Kind::Incomplete, {}});
    std::function<std::optional<std::string>()> make = [&url] { return url; };
    LoopResult r = co_await attempt_loop(client, make, sink, progress, limit, options);
    if (r.end == LoopEnd::Success) co_return Result<void, DownloadError>{};
    co_return fail(to_error(r));
  }
  bool any_too_large = false;
  // Storage and Cancelled end the download at once. TooLarge and Incomplete move on to the next
  // base URL.
  for (const std::string& base : update_base_urls(endpoints)) {
    std::function<std::optional<std::string>()> make = [&]() -> std::optional<std::string> {
      auto signed_url = update_url(base, download_path, endpoints.url_signing_key);
      if (!signed_url) return std::nullopt;
      return std::move(*signed_url);
    };
    LoopResult r = co_await attempt_loop(client, make, sink, progress, limit, options);
    switch (r.end) {
      case LoopEnd::Success: co_return Result<void, DownloadError>{};
      case LoopEnd::Storage:
      case LoopEnd::Cancelled: co_return fail(to_error(r));
      case LoopEnd::TooLarge: any_too_large = true; break;
      case LoopEnd::Incomplete: break;
    }
  }
  // TooLarge is reported if any base hit the limit, even when a later base ended Incomplete.
  co_return fail(DownloadError{any_too_large ? Kind::TooLarge : Kind::Incomplete, {}});
}

}  // namespace qb

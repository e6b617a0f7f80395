#include "updates/update_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/digest.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "instances/runtime_version.hpp"
#include "updates/download.hpp"

namespace qb {

namespace {

constexpr std::string_view kCheckFailed = "agent.update.checkFailed";

bool http_library_ready() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return init == CURLE_OK;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
UrlHandle new_url_handle() { return UrlHandle(curl_url(), curl_url_cleanup); }

std::optional<std::string> url_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(h, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return !host.empty();
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  UpdateClient::Stream* stream = nullptr;
  UpdateResponse head;
  bool head_delivered = false;
  bool stopped_by_caller = false;
  bool read_timed_out = false;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  curl_off_t last_dlnow = 0;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;
};

// The value of a header line when its name is `wanted` (lower case), blanks around it removed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view wanted) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon != wanted.size()) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// A decimal length that fits in 64 bits, or nothing.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

void fill_head(Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  ex.head.status = status;
  // libcurl drops a length too large for its signed 64-bit counter and reads the body to the
  // end of the connection instead; the header is read here so that such an answer is refused.
  if (ex.content_length) {
    ex.head.content_length = parse_length(*ex.content_length);
    ex.head.content_length_unreadable = !ex.head.content_length;
  } else {
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      ex.head.content_length = static_cast<std::uint64_t>(length);
    }
  }
  ex.head.content_range = ex.content_range;
}

bool deliver_head(Exchange& ex) {
  ex.head_delivered = true;
  fill_head(ex);
  if (ex.stream->on_head && !ex.stream->on_head(ex.head)) {
    ex.stopped_by_caller = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t bytes = size * n;
  ex.last_data = std::chrono::steady_clock::now();
  if (!ex.head_delivered && !deliver_head(ex)) return 0;
  if (bytes == 0) return 0;
  if (ex.stream->on_body && !ex.stream->on_body(std::string_view(data, bytes))) {
    ex.stopped_by_caller = true;
    return 0;
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t bytes = size * n;
  std::string_view line(data, bytes);
  ex.last_data = std::chrono::steady_clock::now();
  // Each answer of a redirect chain starts a new head; only the last one counts.
  if (line.substr(0, 5) == "HTTP/") {
    ex.content_range.reset();
    ex.content_length.reset();
    return bytes;
  }
  if (auto value = header_value(line, "content-range")) ex.content_range = std::string(*value);
  if (auto value = header_value(line, "content-length")) ex.content_length = std::string(*value);
  return bytes;
}

// Enforces the read time limit: the longest wait for the next data of the answer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.stream->cancelled && ex.stream->cancelled()) {
    ex.stopped_by_caller = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != ex.last_dlnow) {
    ex.last_dlnow = dlnow;
    ex.last_data = now;
    return 0;
  }
  if (ex.read_timeout && now - ex.last_data > *ex.read_timeout) {
    ex.read_timed_out = true;
    return 1;
  }
  return 0;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string update_user_agent() { return "Quorbelin/" + std::string(kAgentVersion); }

UpdateClientLimits UpdateClientLimits::summary() {
  UpdateClientLimits l;
  l.total_timeout = std::chrono::seconds(10);
  return l;
}

UpdateClientLimits UpdateClientLimits::patch_download() {
  UpdateClientLimits l;
  l.connect_timeout = std::chrono::seconds(15);
  l.read_timeout = std::chrono::seconds(20);
  l.total_timeout = std::chrono::seconds(180);
  return l;
}

UpdateClientLimits UpdateClientLimits::full_download() {
  UpdateClientLimits l;
  l.connect_timeout = std::chrono::seconds(15);
  l.tcp_keepalive = std::chrono::seconds(15);
  l.read_timeout = std::chrono::seconds(30);
  return l;
}

UpdateClientBuilder::UpdateClientBuilder(Ipv6FirstFlag ipv6_first, std::optional<std::filesystem::path> ca_file)
    : ipv6_first_(std::move(ipv6_first)), ca_file_(std::move(ca_file)) {}

UpdateClientBuilder& UpdateClientBuilder::limits(const UpdateClientLimits& l) {
  limits_ = l;
  return *this;
}

UpdateClientBuilder& UpdateClientBuilder::host_lookup(HostLookup lookup) {
  lookup_ = std::move(lookup);
  return *this;
}

Result<UpdateClient> UpdateClientBuilder::build() const {
  if (!http_library_ready()) return fail("the HTTP library could not be initialised");
  UpdateClient c;
  c.ipv6_first_ = ipv6_first_ ? ipv6_first_ : new_ipv6_first_flag();
  c.limits_ = limits_;
  c.ca_file_ = ca_file_;
  c.lookup_ = lookup_;
  return c;
}

UpdateClientBuilder new_update_client_builder(Ipv6FirstFlag ipv6_first, const UpdateEndpoints& endpoints) {
  return UpdateClientBuilder(std::move(ipv6_first), endpoints.ca_file);
}

Result<UpdateResponse, UpdateTransportError> UpdateClient::get_blocking(
    const std::string& url, const std::vector<std::string>& headers, Stream& stream) const {
  using Kind = UpdateTransportError::Kind;
  if (!http_library_ready()) return fail(UpdateTransportError{Kind::transport, "HTTP library unavailable"});
  CurlHandle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail(UpdateTransportError{Kind::transport, "cannot create a request"});
  CURL* c = h.get();

  Exchange ex;
  ex.handle = c;
  ex.stream = &stream;
  ex.read_timeout = limits_.read_timeout;

  CurlList header_list(nullptr, curl_slist_free_all);
  for (const std::string& line : headers) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return fail(UpdateTransportError{Kind::transport, "out of memory"});
    header_list.release();
    header_list.reset(next);
  }

  // Pin the host's addresses in the order the family flag asks for. When the lookup fails
  // here, libcurl is left to resolve (or to hand the name to a proxy) on its own.
  CurlList resolve(nullptr, curl_slist_free_all);
  {
    UrlHandle u = new_url_handle();
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      auto host = url_part(u.get(), CURLUPART_HOST);
      auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
      if (host && port && !is_ip_literal(*host)) {
        const bool v6 = ipv6_first_ && ipv6_first_->load();
        auto addresses = lookup_ ? lookup_(*host) : resolve_in_family_order(*host, v6);
        if (addresses && lookup_) addresses = order_by_family(std::move(*addresses), v6);
        if (addresses && !addresses->empty()) {
          std::string entry = *host + ":" + *port + ":";
          for (std::size_t i = 0; i < addresses->size(); ++i) {
            if (i > 0) entry += ",";
            const std::string& a = (*addresses)[i];
            entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
          }
          resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        }
      }
    }
  }

  const bool https = url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The path goes out byte for byte as given: a signed path must not be normalised on the way.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, update_user_agent().c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The summary is not signed, so a request that began on https never continues on http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
  if (limits_.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout->count()));
  }
  if (limits_.total_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout->count()));
  }
  if (limits_.tcp_keepalive) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.tcp_keepalive->count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.tcp_keepalive->count()));
  }
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    if (!ex.head_delivered && !deliver_head(ex)) {
      return fail(UpdateTransportError{Kind::aborted, "stopped by the caller"});
    }
    return ex.head;
  }
  if (ex.stopped_by_caller) return fail(UpdateTransportError{Kind::aborted, "stopped by the caller"});
  std::string text = ex.read_timed_out ? "no data within the read time limit" : curl_easy_strerror(rc);
  return fail(UpdateTransportError{ex.head_delivered ? Kind::body : Kind::transport, std::move(text)});
}

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_lowered(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_lowered(s, ".%2e") || equals_lowered(s, "%2e.") || equals_lowered(s, "%2e%2e");
}

// Appends a path segment with the bytes of the URL standard's path percent-encode set written
// as %XX in upper-case hex: controls, space, the quotation mark, "#", "<", ">", "?", "`", "{",
// "}" and every byte above 0x7E. A "%" stays as it is, so an escape already present is kept.
void append_encoded_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : segment) {
    auto b = static_cast<unsigned char>(ch);
    bool encode = b <= 0x20 || b >= 0x7F || ch == '"' || ch == '#' || ch == '<' || ch == '>' || ch == '?' ||
                  ch == '`' || ch == '{' || ch == '}';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// The path of an http or https URL as a URL parser of the URL standard writes it (the form the
// update server reads from the request line): "\" separates segments like "/", "." and ".."
// segments (also written with %2e) are resolved, and each segment is percent-encoded.
std::string url_path_as_parsed(std::string_view raw) {
  std::vector<std::string_view> segments;
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = raw.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    std::string_view seg = raw.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot_segment(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot_segment(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::string_view seg : segments) {
    out.push_back('/');
    append_encoded_segment(out, seg);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

Result<std::string> update_url_at(std::string_view base, std::string_view path,
                                  std::string_view signing_key, std::uint64_t unix_seconds) {
  std::string p = (!path.empty() && path.front() == '/') ? std::string(path) : "/" + std::string(path);
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!http_library_ready()) return fail(message_error(kCheckFailed));

  // The joined text as a URL parser reads it: blanks and controls at both ends go, tabs and line
  // breaks anywhere are ignored.
  std::string joined;
  for (char c : b + p) {
    if (c != '\t' && c != '\n' && c != '\r') joined.push_back(c);
  }
  std::string_view text = joined;
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);

  // Scheme and authority: libcurl checks them and writes the origin; the path is ours to write,
  // since libcurl leaves some bytes of the path percent-encode set as they are and writes
  // lower-case hex, and the signature must cover exactly the bytes the server reads.
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail(message_error(kCheckFailed));
  std::string_view scheme = text.substr(0, scheme_end);
  if (!equals_lowered(scheme, "http") && !equals_lowered(scheme, "https")) return fail(message_error(kCheckFailed));
  std::size_t authority_end = text.find_first_of("/\\?#", scheme_end + 3);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  UrlHandle u = new_url_handle();
  std::string origin_text(text.substr(0, authority_end));
  if (!u || curl_url_set(u.get(), CURLUPART_URL, origin_text.c_str(), 0) != CURLUE_OK) {
    return fail(message_error(kCheckFailed));
  }
  auto origin = url_part(u.get(), CURLUPART_URL);
  if (!origin) return fail(message_error(kCheckFailed));
  while (!origin->empty() && origin->back() == '/') origin->pop_back();

  // The path ends where the query or the fragment begins; both are dropped.
  std::string_view rest = text.substr(authority_end);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string signed_path = url_path_as_parsed(rest);

  const std::string seconds = std::to_string(unix_seconds);
  Sha256Digest mac = hmac_sha256(signing_key, signed_path + ":" + seconds);
  std::string signature = hex_lower(std::span<const std::uint8_t>(mac.data(), 8));
  return *origin + signed_path + "?_t=" + seconds + "&_s=" + signature;
}

Result<std::string> update_url(std::string_view base, std::string_view path, std::string_view signing_key) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(message_error(kCheckFailed));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return update_url_at(base, path, signing_key, static_cast<std::uint64_t>(seconds));
}

namespace {

// One base's summary, or nothing; every failure is silent.
std::optional<VersionSummaryFile> fetch_summary_from(const UpdateClient& client, const std::string& url,
                                                     std::uint64_t size_limit) {
  std::string body;
  bool too_large = false;
  UpdateClient::Stream stream;
  stream.on_head = [](const UpdateResponse& r) {
    return r.status >= 200 && r.status <= 299 && !r.content_length_unreadable;
  };
  stream.on_body = [&](std::string_view chunk) {
    // The limit is enforced while reading: a body never grows past it in memory.
    if (body.size() + chunk.size() > size_limit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = client.get_blocking(url, {}, stream);
  if (!response || too_large) return std::nullopt;
  if (response->status < 200 || response->status > 299) return std::nullopt;
  auto summary = read_version_summary(body);
  if (!summary) return std::nullopt;
  return std::move(*summary);
}

}  // namespace

Task<Result<VersionSummaryFile>> fetch_version_summary(UpdateEndpoints endpoints,
                                                       SummaryQueryOptions options) {
  auto client = new_update_client_builder(new_ipv6_first_flag(), endpoints).limits(options.limits).build();
  if (!client) co_return fail(message_error(kCheckFailed));
  for (const std::string& base : update_base_urls(endpoints)) {
    auto url = update_url(base, kSummaryPath, endpoints.url_signing_key);
    if (!url) continue;
    const UpdateClient& cl = *client;
    const std::uint64_t limit = options.size_limit;
    std::string signed_url = std::move(*url);
    auto summary = co_await run_blocking([&cl, &signed_url, limit] {
      return fetch_summary_from(cl, signed_url, limit);
    });
    if (summary) co_return std::move(*summary);
  }
  co_return fail(message_error(kCheckFailed));
}

Task<Result<UpdateOffer>> check_for_updates(UpdateEndpoints endpoints,
                                            std::filesystem::path runtime_root,
                                            SummaryQueryOptions options) {
  auto summary = co_await fetch_version_summary(endpoints, options);
  if (!summary) co_return fail(std::move(summary).error());
  RuntimeVersionRecord installed = installed_runtime_version(runtime_root);
  co_return make_update_offer(*summary, installed.display_version);
}

}  // namespace qb

// The update client and the signed requests every update operation makes.
//
// All traffic to the update server goes through an UpdateClient: libcurl with the user agent
// "Quorbelin/1.0.0", at most 5 redirects, HTTP/1.1 only, no connection kept for a later request,
// the system's and the environment's proxy settings, certificate checks, and a name resolution
// of our own that puts IPv4 or IPv6 addresses first as the shared `ipv6_first` flag says. A
// request that starts on https may only be redirected to https; one that starts on http may
// be redirected to http or https. Each caller sets its own time limits.
//
// Every file is requested under a signed URL (update_url): the path, a colon and the Unix time
// in seconds, signed with HMAC-SHA256 under the URL-signing key; the URL carries the time as
// `_t` and the first 8 MAC bytes in hexadecimal as `_s`. Signed URLs, like the key, are never
// logged.
//
// check_for_updates fetches the version summary from the base URLs in turn (10 s and 256 KiB
// per base, the size enforced while the body arrives) and turns it into the offer.
//
//   UpdateEndpoints ep = built_in_update_endpoints();
//   Result<UpdateOffer> offer = co_await check_for_updates(ep, runtime_root);
//   if (!offer) co_return fail(offer.error());   // message string agent.update.checkFailed
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"
#include "updates/update_endpoints.hpp"
#include "updates/update_offer.hpp"
#include "updates/version_summary.hpp"

namespace qb {

// "Quorbelin/1.0.0"
std::string update_user_agent();

// The flag that the download sets and the client's name resolution reads.
using Ipv6FirstFlag = std::shared_ptr<std::atomic<bool>>;
inline Ipv6FirstFlag new_ipv6_first_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Time settings of one client. An absent value sets no limit.
struct UpdateClientLimits {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for the next data of a response (from the request's start until its
  // first bytes, then between any two pieces).
  std::optional<std::chrono::milliseconds> read_timeout;
  // The whole request, from sending until the last body byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> tcp_keepalive;

  // 10 s for the whole summary request.
  static UpdateClientLimits summary();
  // Connect 15 s, read 20 s, whole request 180 s.
  static UpdateClientLimits patch_download();
  // Connect 15 s, keep-alive 15 s, read 30 s, no limit on the whole request.
  static UpdateClientLimits full_download();
};

// The answer to one request, as far as it came.
struct UpdateResponse {
  long status = 0;                          // final status after redirects; 0 when none
  std::optional<std::uint64_t> content_length;  // declared body length, when known exactly
  // A Content-Length header that is not a decimal number fitting in 64 bits. Such an answer
  // cannot be measured against any limit or checked for completeness, so callers refuse it.
  bool content_length_unreadable = false;
  std::optional<std::string> content_range;     // the Content-Range header, when present
};

// What went wrong with a request that got no (complete) answer.
struct UpdateTransportError {
  enum class Kind {
    transport,  // no connection, name lookup, TLS, too many redirects, time limit
    body,       // the answer's head arrived but its body broke off
    aborted,    // a body callback asked to stop
  };
  Kind kind = Kind::transport;
  std::string text;  // libcurl's description; never holds the URL
};

// A host-name lookup: the addresses of a host as texts, in the system's order.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

class UpdateClient {
 public:
  // Head and body callbacks of a streamed request; both run on the thread that sends it.
  // on_head sees the final answer's head before its first body byte and returns false to stop
  // without reading the body; on_body returns false to stop reading.
  struct Stream {
    std::function<bool(const UpdateResponse&)> on_head;
    std::function<bool(std::string_view)> on_body;
    // Polled while the request waits (at least once a second); true ends it as `aborted`.
    std::function<bool()> cancelled;
  };

  // One GET with the given extra headers; blocks the calling thread (call it on the blocking
  // pool). Returns the final answer's head once its body has ended, or why it failed.
  Result<UpdateResponse, UpdateTransportError> get_blocking(
      const std::string& url, const std::vector<std::string>& headers, Stream& stream) const;

  const Ipv6FirstFlag& ipv6_first() const { return ipv6_first_; }
  const UpdateClientLimits& limits() const { return limits_; }

 private:
  friend class UpdateClientBuilder;
  UpdateClient() = default;
  Ipv6FirstFlag ipv6_first_;
  HostLookup lookup_;
  UpdateClientLimits limits_;
  std::optional<std::filesystem::path> ca_file_;
};

class UpdateClientBuilder {
 public:
  UpdateClientBuilder(Ipv6FirstFlag ipv6_first, std::optional<std::filesystem::path> ca_file);
  UpdateClientBuilder& limits(const UpdateClientLimits& l);
  // Replaces the system resolver's lookup (tests give a name both an IPv4 and an IPv6
  // address); the family order is applied to its answer all the same.
  UpdateClientBuilder& host_lookup(HostLookup lookup);
  // Fails with the HTTP library's text when it cannot be set up.
  Result<UpdateClient> build() const;

 private:
  Ipv6FirstFlag ipv6_first_;
  std::optional<std::filesystem::path> ca_file_;
  UpdateClientLimits limits_;
  HostLookup lookup_;
};

// A builder with the settings every update client shares; the caller adds its time limits.
UpdateClientBuilder new_update_client_builder(Ipv6FirstFlag ipv6_first, const UpdateEndpoints& endpoints);

// The signed URL for path under base: the path with a "/" put in front when it lacks one, the
// base without trailing "/", parsed as an absolute URL; its own query is dropped and `_t` and
// `_s` are the only query pairs. Fails with the message string agent.update.checkFailed when the
// URL does not parse or the clock stands before the epoch. Reads the clock on every call.
Result<std::string> update_url(std::string_view base, std::string_view path, std::string_view signing_key);
// The same at a given time in whole seconds since the epoch.
Result<std::string> update_url_at(std::string_view base, std::string_view path,
                                  std::string_view signing_key, std::uint64_t unix_seconds);

inline constexpr std::string_view kSummaryPath = "/download/quorbelin/quorbelin_version_summary_1.json";
inline constexpr std::uint64_t kSummarySizeLimit = 262144;

struct SummaryQueryOptions {
  UpdateClientLimits limits = UpdateClientLimits::summary();
  std::uint64_t size_limit = kSummarySizeLimit;
};

// The first readable summary of the base URLs, tried in turn; every failure of a base is silent.
// Fails with the message string agent.update.checkFailed.
Task<Result<VersionSummaryFile>> fetch_version_summary(UpdateEndpoints endpoints,
                                                       SummaryQueryOptions options = {});

// The summary fetched and turned into the offer for the Runtime installed under runtime_root.
// Takes no lock; fails with the message string agent.update.checkFailed.
Task<Result<UpdateOffer>> check_for_updates(UpdateEndpoints endpoints,
                                            std::filesystem::path runtime_root,
                                            SummaryQueryOptions options = {});

}  // namespace qb

// The update query and the resumable download against the fake update server, a real process on
// loopback: bases tried in turn, time and size limits, malformed summaries, redirects and the
// refusal to leave https for http, certificate checks, and every download fault (cut bodies,
// ignored and wrong ranges, 416, runs of 408/429/5xx, 404, missing and wrong lengths, a slow drip
// and a stall, the size limit with lying lengths), storage failures and the IPv6-first switch.
// Time limits and back-off waits are shortened for the tests; the code's defaults are the
// product's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "common/async.hpp"
#include "common/message.hpp"
#include "update_server_fixture.hpp"
#include "updates/download.hpp"
#include "updates/update_client.hpp"
#include "updates/update_status.hpp"

namespace qb {
namespace {

using nlohmann::json;
using test_support::FakeUpdateServer;
using test_support::logged_header;
using test_support::ScopedEnv;
using test_support::TempDir;

const std::string kSummary = "/download/quorbelin/quorbelin_version_summary_1.json";
const std::string kFile = "/download/quorbelin/p.bin";
const std::string kCheckFailed = message_error("agent.update.checkFailed");

std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A port on loopback where nothing listens (bound, then closed).
int dead_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class UpdateFetch : public ::testing::Test {
 protected:
  static constexpr std::size_t kFileSize = 300000;

  void SetUp() override {
    content_ = pseudo_random_bytes(kFileSize, 7);
    json config = {
        {"files", {{kFile, {{"kind", "bytes"}, {"hex", hex_of(content_)}}},
                   {"/cdn/p.bin", {{"kind", "bytes"}, {"hex", hex_of(content_)}}}}},
        {"summary", {{"patch", {{"version", "1.0.1"}, {"base", "1.0.0"}, {"release_notes", "<p>Fixes</p>"},
                                {"files", {{"darwin-x64", {{"key", {"quorbelin/p.bin"}}, {"hash", "sha256:x"}}}}}}}}},
    };
    ASSERT_TRUE(server_.start(config)) << server_.error();
    endpoints_ = built_in_update_endpoints();
    endpoints_.base_urls = {server_.http_base()};
    endpoints_.ca_file = server_.ca_file();
  }

  void faults(const json& table) { ASSERT_TRUE(server_.control({{"faults", table}})); }

  // The server's count of signed requests for a path since the fault table was last set. The
  // server counts a request before it answers, so once a client's call has returned, every
  // request it made is in this count: no waiting is needed to see that none followed.
  int attempts(const std::string& rel) {
    auto http = RuntimeHttpClient::create(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000));
    EXPECT_TRUE(http);
    if (!http) return -1;
    HttpRequest r;
    r.url = server_.http_base() + "/__control";
    auto reply = http->send_blocking(r);
    EXPECT_TRUE(reply && reply->status == 200);
    if (!reply || reply->status != 200) return -1;
    json counts = json::parse(reply->body, nullptr, false);
    if (!counts.is_object() || !counts["attempts"].is_object()) return -1;
    return counts["attempts"].value(rel, 0);
  }

  SummaryQueryOptions quick_summary() {
    SummaryQueryOptions o;
    o.limits.total_timeout = std::chrono::milliseconds(3000);
    return o;
  }

  Result<UpdateOffer> check(SummaryQueryOptions o) {
    return rt_.block_on(check_for_updates(endpoints_, data_.path() / "runtime", o));
  }
  Result<UpdateOffer> check() { return check(quick_summary()); }

  UpdateClient client(UpdateClientLimits limits = quick_download()) {
    auto c = new_update_client_builder(new_ipv6_first_flag(), endpoints_).limits(limits).build();
    EXPECT_TRUE(c);
    return *c;
  }
  static UpdateClientLimits quick_download() {
    UpdateClientLimits l;
    l.connect_timeout = std::chrono::seconds(3);
    l.read_timeout = std::chrono::milliseconds(1500);
    l.total_timeout = std::chrono::seconds(30);
    return l;
  }
  static DownloadOptions quick_options() {
    DownloadOptions o;
    o.retry_delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(80)};
    return o;
  }

  struct Progress {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    DownloadProgress callback() {
      return [this](std::uint64_t r, std::optional<std::uint64_t> t) {
        std::lock_guard g(m);
        calls.emplace_back(r, t);
      };
    }
  };

  Result<void, DownloadError> download(DownloadSink& sink, const std::string& path, std::uint64_t limit,
                                       Progress* progress = nullptr, UpdateClientLimits limits = quick_download(),
                                       DownloadOptions options = quick_options()) {
    UpdateClient c = client(limits);
    return rt_.block_on(download_with_resume(c, path, endpoints_, sink, progress ? progress->callback() : nullptr,
                                             limit, options));
  }

  // Ranges asked by the logged requests of a path, "" for none.
  std::vector<std::string> ranges(const std::string& rel, std::size_t n) {
    std::vector<std::string> out;
    for (auto& r : server_.wait_requests_for(rel, n)) out.push_back(logged_header(r, "range"));
    return out;
  }

  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,::1,localhost"};
  ScopedEnv no_proxy_lower_{"no_proxy", "127.0.0.1,::1,localhost"};
  FakeUpdateServer server_;
  TempDir data_{"qb-update-fetch"};
  UpdateEndpoints endpoints_;
  AsyncRuntime rt_{2};
  std::string content_;
};

// --- the summary query ------------------------------------------------------------------------

TEST_F(UpdateFetch, SummaryQueryIsSignedAndSentTheAgreedWay) {
  auto offer = check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_NE(offer->patch(), nullptr);
  EXPECT_EQ(offer->patch()->version, "1.0.1");
  EXPECT_EQ(offer->patch()->release_notes, "Fixes");
  EXPECT_EQ(offer->patch()->files, (std::vector<PatchFile>{{kFile, "sha256:x"}}));
  auto log = server_.wait_requests_for(kSummary, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signature"], "ok");
  EXPECT_EQ(log[0]["version"], "HTTP/1.1");
  EXPECT_EQ(log[0]["conn_request"], 1);
  EXPECT_EQ(logged_header(log[0], "user-agent"), "Quorbelin/1.0.0");

  // The same over HTTPS, checked against the test authority.
  endpoints_.base_urls = {server_.https_base()};
  auto secure = check();
  ASSERT_TRUE(secure) << secure.error();
  EXPECT_EQ(server_.wait_requests_for(kSummary, 2).back()["listener"], "https");
}

TEST_F(UpdateFetch, BasesAreTriedInTurn) {
  // A dead port, a base whose path has no summary (404) and one that fails once (500) come
  // before the base that answers; each failure passes silently to the next base.
  faults({{kSummary, json::array({{{"fault", "status"}, {"status", 500}, {"on", 1}}})}});
  endpoints_.base_urls = {"http://127.0.0.1:" + std::to_string(dead_port()), server_.http_base() + "/elsewhere/",
                          server_.http_base(), server_.http_base()};
  auto offer = check();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_NE(offer->patch(), nullptr);
  auto log = server_.wait_requests_for(kSummary, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 500);
  EXPECT_EQ(log[1]["status"], 200);
  bool elsewhere = false;
  for (auto& r : server_.settled_requests()) elsewhere |= r.value("path", "").rfind("/elsewhere/download/", 0) == 0;
  EXPECT_TRUE(elsewhere);
}

TEST_F(UpdateFetch, EveryFailedBaseEndsInCheckFailed) {
  struct Case {
    const char* name;
    json fault;
  } cases[] = {
      {"404", {{"fault", "status"}, {"status", 404}}},
      {"500", {{"fault", "status"}, {"status", 500}}},
      {"empty body", {{"fault", "body"}, {"text", ""}}},
      {"malformed", {{"fault", "body"}, {"text", R"({"patch":{"version":null}})"}}},
      {"trailing text", {{"fault", "body"}, {"text", "{} x"}}},
      {"html", {{"fault", "html"}}},
      {"one byte over the limit", {{"fault", "pad_to"}, {"size", 262145}}},
      {"dropped", {{"fault", "drop"}}},
      {"stall before headers", {{"fault", "stall"}, {"before_headers", true}, {"seconds", 20}}},
      {"stall in the body", {{"fault", "stall"}, {"after", 2}, {"seconds", 20}}},
      {"slower than the time limit", {{"fault", "drip"}, {"chunk", 1}, {"interval_ms", 400}}},
      {"six redirects", {{"fault", "redirect"}, {"hops", 6}}},
      {"length beyond 64 bits", {{"fault", "wrong_length"}, {"length", "99999999999999999999999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults({{kSummary, json::array({c.fault})}});
    auto offer = check();
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error(), kCheckFailed);
  }
  // The status command fails with the same message string.
  auto status = rt_.block_on(check_runtime_update_status(endpoints_, data_.path() / "runtime", quick_summary()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kCheckFailed);
}

TEST_F(UpdateFetch, SummaryAtTheLimitAndRedirectsAtTheLimitAreRead) {
  faults({{kSummary, json::array({{{"fault", "pad_to"}, {"size", 262144}}})}});
  auto padded = check();
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_NE(padded->patch(), nullptr);

  // A summary far past the limit is refused while it arrives: the client hangs up long before
  // the server has sent it all.
  faults({{kSummary, json::array({{{"fault", "pad_to"}, {"size", 40000000}}})}});
  ASSERT_FALSE(check());
  auto huge = server_.wait_requests_for(kSummary, 2);
  ASSERT_EQ(huge.size(), 2u);
  EXPECT_TRUE(huge[1].value("aborted", false));
  EXPECT_LT(huge[1].value("body_bytes", 0), 20000000);

  faults({{kSummary, json::array({{{"fault", "redirect"}, {"hops", 5}}})}});
  ASSERT_TRUE(check());
  endpoints_.base_urls = {server_.https_base()};
  faults({{kSummary, json::array({{{"fault", "redirect"}, {"hops", 2}, {"scheme", "https"}}})}});
  ASSERT_TRUE(check());
}

TEST_F(UpdateFetch, HttpsNeverFallsBackToHttpNorToAnUncheckedPeer) {
  endpoints_.base_urls = {server_.https_base()};
  faults({{kSummary, json::array({{{"fault", "redirect"}, {"hops", 1}, {"scheme", "http"}}})}});
  auto downgraded = check();
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error(), kCheckFailed);
  for (auto& r : server_.settled_requests()) EXPECT_NE(r.value("listener", ""), "http") << r.dump();

  faults(json::object());
  for (const char* listener : {"https_wrong_host", "https_untrusted"}) {
    endpoints_.base_urls = {"https://127.0.0.1:" + std::to_string(server_.port(listener))};
    auto refused = check();
    EXPECT_FALSE(refused) << listener;
  }
  // Without the test authority the public roots do not know the server either.
  endpoints_.ca_file.reset();
  endpoints_.base_urls = {server_.https_base()};
  EXPECT_FALSE(check());
}

TEST_F(UpdateFetch, EnvironmentProxyIsHonoured) {
  // With the proxy variable pointing at the test server, the request for a host that does not
  // even resolve reaches it in the proxy form (the absolute URL as its target).
  ScopedEnv no_proxy("NO_PROXY", nullptr);
  ScopedEnv no_proxy_lower("no_proxy", nullptr);
  ScopedEnv proxy("http_proxy", server_.http_base().c_str());
  endpoints_.base_urls = {"http://update.invalid:81"};
  (void)check();
  bool proxied = false;
  for (auto& r : server_.settled_requests()) {
    proxied |= r.value("target", "").rfind("http://update.invalid:81/download/quorbelin/", 0) == 0;
  }
  EXPECT_TRUE(proxied);
  // A proxy that does not answer makes the check fail even for a base that would.
  ScopedEnv dead("http_proxy", ("http://127.0.0.1:" + std::to_string(dead_port())).c_str());
  endpoints_.base_urls = {server_.http_base()};
  auto offer = check();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), kCheckFailed);
}

TEST_F(UpdateFetch, StatusCommandAnswersCompactJson) {
  auto status = rt_.block_on(check_runtime_update_status(endpoints_, data_.path() / "runtime", quick_summary()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, R"({"kind":"patch","current_version":"1.0.0","display_version":"1.0.1","release_notes":"Fixes",)"
                     R"("force_update":false,"notice":"","installable":false,"download_size":null,"manual_download":true})");
}

// --- the download -----------------------------------------------------------------------------

TEST_F(UpdateFetch, PlainDownloadIsSignedAndReportsProgress) {
  MemorySink sink;
  Progress progress;
  auto done = download(sink, kFile, kPatchDownloadLimit, &progress);
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.bytes(), content_);
  auto log = server_.wait_requests_for(kFile, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signature"], "ok");
  EXPECT_EQ(logged_header(log[0], "accept-encoding"), "identity");
  EXPECT_EQ(logged_header(log[0], "cache-control"), "no-transform");
  EXPECT_EQ(logged_header(log[0], "range"), "");
  ASSERT_GE(progress.calls.size(), 2u);
  EXPECT_EQ(progress.calls.front(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{0, kFileSize}));
  EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{kFileSize, kFileSize}));
  for (std::size_t i = 1; i < progress.calls.size(); ++i) EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
}

TEST_F(UpdateFetch, CutBodyIsResumedWithARange) {
  faults({{kFile, json::array({{{"fault", "truncate"}, {"after", 1000}, {"on", 1}}})}});
  MemorySink sink;
  Progress progress;
  ASSERT_TRUE(download(sink, kFile, kPatchDownloadLimit, &progress));
  EXPECT_EQ(sink.bytes(), content_);
  EXPECT_EQ(ranges(kFile, 2), (std::vector<std::string>{"", "bytes=1000-"}));
  // The second attempt's progress starts from the 1,000 bytes held.
  bool resumed = false;
  for (auto& [r, t] : progress.calls) resumed |= (r == 1000 && t == kFileSize);
  EXPECT_TRUE(resumed);
}

TEST_F(UpdateFetch, ServersThatCannotResumeMakeTheDownloadStartAgain) {
  struct Case {
    const char* name;
    json second;  // the answer to the range request
    std::vector<std::string> ranges;
  } cases[] = {
      // 200 to a range request: the whole body replaces what was held.
      {"ignored range", {{"fault", "ignore_range"}}, {"", "bytes=1000-"}},
      // 206 from another position: emptied, asked again from zero.
      {"wrong content range", {{"fault", "content_range"}, {"start", 0}}, {"", "bytes=1000-", ""}},
      // 416: emptied, asked again from zero.
      {"416", {{"fault", "status"}, {"status", 416}}, {"", "bytes=1000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json second = c.second;
    second["on"] = 2;
    faults({{kFile, json::array({{{"fault", "truncate"}, {"after", 1000}, {"on", 1}}, second})}});
    MemorySink sink;
    auto before = server_.settled_requests_for(kFile).size();
    ASSERT_TRUE(download(sink, kFile, kPatchDownloadLimit));
    EXPECT_EQ(sink.bytes(), content_);
    auto log = server_.wait_requests_for(kFile, before + c.ranges.size());
    std::vector<std::string> got;
    for (std::size_t i = before; i < log.size(); ++i) got.push_back(logged_header(log[i], "range"));
    EXPECT_EQ(got, c.ranges);
  }
}

TEST_F(UpdateFetch, RetryableStatusesAreRetriedFourTimesAtMost) {
  json run = json::array({{{"fault", "status"}, {"status", 408}, {"on", 1}},
                          {{"fault", "status"}, {"status", 429}, {"on", 2}},
                          {{"fault", "status"}, {"status", 502}, {"on", 3}}});
  faults({{kFile, run}});
  MemorySink ok;
  ASSERT_TRUE(download(ok, kFile, kPatchDownloadLimit));
  EXPECT_EQ(ok.bytes(), content_);
  EXPECT_EQ(server_.wait_requests_for(kFile, 4).size(), 4u);

  faults({{kFile, json::array({{{"fault", "status"}, {"status", 503}}})}});
  MemorySink failed;
  auto done = download(failed, kFile, kPatchDownloadLimit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::Incomplete);
  EXPECT_EQ(attempts(kFile), 4);  // four, not five
}

TEST_F(UpdateFetch, NotFoundEndsTheBaseAtOnceAndTheNextStartsFromZero) {
  faults({{kFile, json::array({{{"fault", "status"}, {"status", 404}, {"on", 1}}})}});
  MemorySink sink;
  endpoints_.base_urls = {server_.http_base()};
  auto done = download(sink, kFile, kPatchDownloadLimit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::Incomplete);
  EXPECT_EQ(attempts(kFile), 1);

  // Two bases: the first cuts the body, then answers 404; the second starts from byte zero.
  faults({{kFile, json::array({{{"fault", "truncate"}, {"after", 5000}, {"on", 1}},
                               {{"fault", "status"}, {"status", 404}, {"on", 2}}})}});
  endpoints_.base_urls = {server_.http_base(), server_.https_base()};
  MemorySink second;
  ASSERT_TRUE(download(second, kFile, kPatchDownloadLimit));
  EXPECT_EQ(second.bytes(), content_);
  auto log = server_.wait_requests_for(kFile, 4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(logged_header(log[2], "range"), "bytes=5000-");
  EXPECT_EQ(log[3]["listener"], "https");
  EXPECT_EQ(logged_header(log[3], "range"), "");
}

TEST_F(UpdateFetch, LengthFaultsDripsAndStalls) {
  struct Case {
    const char* name;
    json fault;
    std::size_t requests;
  } cases[] = {
      {"no length", {{"fault", "no_length"}}, 1},
      {"chunked", {{"fault", "chunked"}}, 1},
      // The range asked after the whole file lies past its end: 416, then again from zero.
      {"declares more than it sends", {{"fault", "wrong_length"}, {"length", kFileSize + 500}, {"on", 1}}, 3},
      {"ends early", {{"fault", "wrong_length"}, {"length", kFileSize}, {"send", 7000}, {"on", 1}}, 2},
      {"slow drip within the read limit", {{"fault", "drip"}, {"chunk", 65536}, {"interval_ms", 150}}, 1},
      {"stall after 1,000 bytes", {{"fault", "stall"}, {"after", 1000}, {"seconds", 30}, {"on", 1}}, 2},
      {"stall before the headers", {{"fault", "stall"}, {"before_headers", true}, {"seconds", 30}, {"on", 1}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults({{kFile, json::array({c.fault})}});
    auto before = server_.settled_requests_for(kFile).size();
    MemorySink sink;
    auto done = download(sink, kFile, kPatchDownloadLimit);
    ASSERT_TRUE(done);
    EXPECT_EQ(sink.bytes(), content_);
    EXPECT_EQ(server_.wait_requests_for(kFile, before + c.requests).size(), before + c.requests);
  }
}

// A sink that remembers the most it ever held.
class WatchedSink : public DownloadSink {
 public:
  std::uint64_t len() const override { return inner.len(); }
  Result<void, SysError> reset() override { return inner.reset(); }
  Result<void, SysError> append(std::string_view chunk) override {
    auto st = inner.append(chunk);
    most = std::max(most, inner.len());
    ++appends;
    return st;
  }
  MemorySink inner;
  std::uint64_t most = 0;
  int appends = 0;
};

TEST_F(UpdateFetch, SizeLimitHoldsWhateverTheServerDeclares) {
  {
    WatchedSink exact;
    ASSERT_TRUE(download(exact, kFile, kFileSize));
    EXPECT_EQ(exact.inner.bytes(), content_);
  }
  {
    // A declared length past the limit: refused before any body byte is stored.
    WatchedSink sink;
    auto done = download(sink, kFile, kFileSize - 1);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, DownloadError::Kind::TooLarge);
    EXPECT_EQ(sink.appends, 0);
  }
  struct Case {
    const char* name;
    json fault;
  } lying[] = {
      {"no length", {{"fault", "no_length"}}},
      {"chunked", {{"fault", "chunked"}}},
      {"declares less than it sends", {{"fault", "wrong_length"}, {"length", 1000}, {"send", kFileSize}}},
  };
  for (const auto& c : lying) {
    SCOPED_TRACE(c.name);
    faults({{kFile, json::array({c.fault})}});
    WatchedSink sink;
    const std::uint64_t limit = 100000;
    auto done = download(sink, kFile, limit);
    EXPECT_LE(sink.most, limit);
    if (std::string(c.name) == "declares less than it sends") {
      // The client reads only the declared 1,000 bytes and stops there.
      ASSERT_TRUE(done);
      EXPECT_EQ(sink.inner.bytes(), content_.substr(0, 1000));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, DownloadError::Kind::TooLarge);
    }
  }
  // Two bases: one too large and none complete gives TooLarge.
  faults({{kFile, json::array({{{"fault", "no_length"}, {"on", 1}}, {{"fault", "status"}, {"status", 404}}})}});
  endpoints_.base_urls = {server_.http_base(), server_.http_base()};
  MemorySink two;
  auto done = download(two, kFile, 1000);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::TooLarge);
}

TEST_F(UpdateFetch, LengthThatDoesNotFitInSixtyFourBitsFailsTheDownload) {
  // The body arrives whole either way; only a length the client can hold is believed. One past
  // the largest 64-bit number and a far larger one end the base at once, nothing stored; the
  // largest 64-bit number itself is a length, and past the limit.
  struct Case {
    const char* length;
    DownloadError::Kind kind;
  } cases[] = {
      {"99999999999999999999999", DownloadError::Kind::Incomplete},
      {"18446744073709551616", DownloadError::Kind::Incomplete},
      {"18446744073709551615", DownloadError::Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    faults({{kFile, json::array({{{"fault", "wrong_length"}, {"length", c.length}}})}});
    WatchedSink sink;
    auto done = download(sink, kFile, kPatchDownloadLimit);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(sink.appends, 0);
    EXPECT_EQ(attempts(kFile), 1);
  }
}

TEST_F(UpdateFetch, SignedPathIsSentAsSignedWithEncodedBytes) {
  // A file name with a space, an accented letter and braces: the client encodes them the way a
  // URL parser of the URL standard does, signs that text and sends exactly it; the server reads
  // it from the request line and accepts the signature.
  const std::string encoded = "/download/quorbelin/a%20b%20%C3%A9%7B%7D.bin";
  ASSERT_TRUE(server_.control({{"files", {{encoded, {{"kind", "bytes"}, {"hex", hex_of(content_)}}}}}}));
  MemorySink sink;
  auto done = download(sink, "/download/quorbelin/a b \xC3\xA9{}.bin", kPatchDownloadLimit);
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.bytes(), content_);
  auto log = server_.wait_requests_for(encoded, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], encoded);
  EXPECT_EQ(log[0]["signature"], "ok");
  std::string target = log[0]["target"];
  EXPECT_EQ(target.substr(0, target.find('?')), encoded);
}

TEST_F(UpdateFetch, AbsoluteUrlsAreFetchedUnsignedAndBasesIgnored) {
  endpoints_.base_urls = {"http://127.0.0.1:" + std::to_string(dead_port())};
  MemorySink sink;
  ASSERT_TRUE(download(sink, server_.https_base() + "/cdn/p.bin", kPatchDownloadLimit));
  EXPECT_EQ(sink.bytes(), content_);
  auto log = server_.wait_requests_for("/cdn/p.bin", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["signature"], "unsigned");
  EXPECT_EQ(log[0]["query"], json::array());

  auto before = server_.settled_requests().size();
  MemorySink bad;
  auto done = download(bad, "http://[::1", kPatchDownloadLimit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::Incomplete);
  EXPECT_EQ(server_.settled_requests().size(), before);
}

// A sink whose storage fills up after some bytes.
class FullDiskSink : public DownloadSink {
 public:
  std::uint64_t len() const override { return held; }
  Result<void, SysError> reset() override {
    held = 0;
    return {};
  }
  Result<void, SysError> append(std::string_view chunk) override {
    if (held + chunk.size() > 50000) return fail(SysError(ENOSPC));
    held += chunk.size();
    return {};
  }
  std::uint64_t held = 0;
};

TEST_F(UpdateFetch, StorageFailureEndsTheWholeDownload) {
  endpoints_.base_urls = {server_.http_base(), server_.http_base()};
  FullDiskSink sink;
  auto done = download(sink, kFile, kPatchDownloadLimit);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::Storage);
  EXPECT_TRUE(done.error().storage_full());
  EXPECT_EQ(attempts(kFile), 1);
}

TEST_F(UpdateFetch, FileSinkResumesAndRestartsOnDisk) {
  faults({{kFile, json::array({{{"fault", "truncate"}, {"after", 100000}, {"on", 1}},
                               {{"fault", "status"}, {"status", 416}, {"on", 2}}})}});
  TempDir dir("qb-file-sink");
  auto path = dir.path() / "p.partial";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  FileSink sink(fd);
  ASSERT_TRUE(download(sink, kFile, kFullDownloadLimit));
  ASSERT_TRUE(sink.sync());
  ::close(fd);
  EXPECT_EQ(sink.len(), kFileSize);
  EXPECT_EQ(test_support::read_file(path), content_);
}

TEST_F(UpdateFetch, CancelFlagEndsTheDownload) {
  faults({{kFile, json::array({{{"fault", "drip"}, {"chunk", 1000}, {"interval_ms", 20}}})}});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadOptions options = quick_options();
  options.cancel = cancel;
  MemorySink sink;
  UpdateClient c = client();
  auto done = rt_.block_on(download_with_resume(
      c, kFile, endpoints_, sink,
      [&](std::uint64_t received, std::optional<std::uint64_t>) {
        if (received >= 5000) cancel->store(true);
      },
      kPatchDownloadLimit, options));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, DownloadError::Kind::Cancelled);
  EXPECT_LT(sink.len(), kFileSize);

  // A download that waits on a silent server ends at the raised flag. The client has no read or
  // total limit here and the server stays silent for an hour, so nothing but the flag can end
  // the attempt; it is raised once the last byte before the silence has arrived.
  faults({{kFile, json::array({{{"fault", "stall"}, {"after", 1000}, {"seconds", 3600}}})}});
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  options.cancel = waiting;
  UpdateClientLimits patient = quick_download();
  patient.read_timeout.reset();
  patient.total_timeout.reset();
  UpdateClient slow = client(patient);
  MemorySink stalled;
  auto ended = rt_.block_on(download_with_resume(
      slow, kFile, endpoints_, stalled,
      [&](std::uint64_t received, std::optional<std::uint64_t>) {
        if (received >= 1000) waiting->store(true);
      },
      kPatchDownloadLimit, options));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, DownloadError::Kind::Cancelled);
  EXPECT_EQ(stalled.len(), 1000u);
  EXPECT_EQ(attempts(kFile), 1);
}

TEST_F(UpdateFetch, ThirdAttemptPutsIpv6First) {
  if (!server_.has_ipv6()) GTEST_SKIP() << "this machine has no ::1; the IPv6 order is not observable";
  // No name on this machine need have both an IPv4 and an IPv6 address, so the test gives one
  // to "update.test"; the client orders the answer and connects as for any name.
  std::string host = "http://update.test:" + std::to_string(server_.port("http"));
  auto c = new_update_client_builder(new_ipv6_first_flag(), endpoints_)
               .limits(quick_download())
               .host_lookup([](const std::string& name) -> Result<std::vector<std::string>> {
                 if (name != "update.test") return fail("unknown host");
                 return std::vector<std::string>{"127.0.0.1", "::1"};
               })
               .build();
  ASSERT_TRUE(c);
  // First base: four 503 answers; second base (the same host): answered at once.
  faults({{kFile, json::array({{{"fault", "status"}, {"status", 503}, {"on", {1, 2, 3, 4}}}})}});
  endpoints_.base_urls = {host, host};
  MemorySink sink;
  ::testing::internal::CaptureStderr();
  auto done = rt_.block_on(download_with_resume(*c, kFile, endpoints_, sink, nullptr, kPatchDownloadLimit,
                                                quick_options()));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(sink.bytes(), content_);
  auto log = server_.wait_requests_for(kFile, 5);
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::string> families;
  for (auto& r : log) families.push_back(r["family"]);
  EXPECT_EQ(families, (std::vector<std::string>{"ipv4", "ipv4", "ipv6", "ipv6", "ipv4"}));
  EXPECT_EQ(err,
            "[Quorbelin] patch download interrupted after 0 bytes, retry 1\n"
            "[Quorbelin] patch download interrupted after 0 bytes, retry 2\n"
            "[Quorbelin] patch download trying IPv6 first\n"
            "[Quorbelin] patch download interrupted after 0 bytes, retry 3\n");
}

TEST(UpdateFamilyOrder, ResolverSortsStablyByFamily) {
  auto v4 = resolve_in_family_order("127.0.0.1", true);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(resolve_in_family_order("no-such-host.invalid", false));
  std::vector<std::string> mixed{"10.0.0.1", "::1", "10.0.0.2", "fe80::2"};
  EXPECT_EQ(order_by_family(mixed, false), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1", "fe80::2"}));
  EXPECT_EQ(order_by_family(mixed, true), (std::vector<std::string>{"::1", "fe80::2", "10.0.0.1", "10.0.0.2"}));
}

TEST(UpdateContentRange, StartPosition) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"bytes 100-199/1000", 100}, {"  bytes 100-199/1000  ", 100}, {"bytes +100-199/1000", 100},
      {"bytes 100 -199/1000", 100}, {"bytes 7", 7}, {"bytes 5/10", 5},
      {"bytes */1000", std::nullopt}, {"Bytes 100-199/1000", std::nullopt}, {"bytes=100-199", std::nullopt},
      {"bytes -5/10", std::nullopt}, {"bytes ", std::nullopt}, {"bytes 18446744073709551616-", std::nullopt},
      {"bytes 1a-2/3", std::nullopt}, {"byte", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range_start(c.value), c.start) << c.value;
}

}  // namespace
}  // namespace qb

// How the texts of the three proxy sources become candidates, and how candidates are ordered,
// de-duplicated and written. Pure parsing: nothing here opens a connection, so addresses
// outside loopback appear only as text.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "network/proxy_candidate.hpp"

namespace qb {
namespace {

struct PieceCase {
  std::string piece;
  std::optional<std::string> host;  // nothing: the piece gives no candidate
  std::uint16_t port = 0;
};

TEST(ProxyEnvPiece, EachRuleOfThePieceGrammar) {
  const std::vector<PieceCase> cases = {
      {"socks5://user:secret@localhost:1080", "127.0.0.1", 1080},
      {"http://10.0.0.5:3128/", "10.0.0.5", 3128},
      {"http://10.0.0.5:3128/path", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {":3128", std::nullopt},
      {"10.0.0.5:0", std::nullopt},
      {"10.0.0.5:65536", std::nullopt},
      {"10.0.0.5:65535", "10.0.0.5", 65535},
      {"10.0.0.5:+3128", "10.0.0.5", 3128},
      {"10.0.0.5:03128", "10.0.0.5", 3128},
      {"10.0.0.5:0000000000003128", "10.0.0.5", 3128},
      {"10.0.0.5:++3128", std::nullopt},
      {"10.0.0.5:-3128", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"[::1]:7890", "127.0.0.1", 7890},
      {"[0:0:0:0:0:0:0:1]:7890", "127.0.0.1", 7890},
      {"127.8.9.10:7890", "127.0.0.1", 7890},
      {"LocalHost:7890", "127.0.0.1", 7890},
      {"128.0.0.1:7890", "128.0.0.1", 7890},
      {"[fe80::2]:7890", "fe80::2", 7890},
      {"[[]]proxy.example]]:80", "proxy.example", 80},
      {"MyProxy:8080", "MyProxy", 8080},
      {"none", std::nullopt},
      {"NoNe", std::nullopt},
      {"\"',,'\"", std::nullopt},
      {"\"socks5h://proxy.example:1086\",", "proxy.example", 1086},
      {"\u00a0\u3000proxy.example:1086\u2003", "proxy.example", 1086},
      {"proxy=socks5://a=b@proxy.example:1086", "proxy.example", 1086},
      {"a@b@proxy.example:99", "proxy.example", 99},
      {"socks5://proxy.example:1086///", "proxy.example", 1086},
      {"proxy.example:/1086", "proxy.example", 1086},
      {"[ ]:1086", std::nullopt},
      {"@:1086", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    auto got = env_piece_candidate(c.piece);
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, *c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->type, "socks5");
    EXPECT_EQ(got->source, NetworkSource::environment);
    EXPECT_FALSE(got->reachable);
  }
}

TEST(ProxyEnvValue, SplitsAtSeparatorsButNotAtCommas) {
  auto two = env_value_candidates("127.0.0.1:1080;proxy.example:3128 \t\r\nother.example:1");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].port, 1080);
  EXPECT_EQ(two[1].host, "proxy.example");
  EXPECT_EQ(two[2].host, "other.example");

  // With only a comma between them, two endpoints are one piece: its host is everything
  // before the last ':' (and that candidate will fail its probe).
  auto one = env_value_candidates("127.0.0.1:1080,127.0.0.1:1081");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].host, "127.0.0.1:1080,127.0.0.1");
  EXPECT_EQ(one[0].port, 1081);

  EXPECT_TRUE(env_value_candidates("").empty());
  EXPECT_TRUE(env_value_candidates(";;  ;").empty());
  EXPECT_TRUE(env_value_candidates("proxy\xff.example:1080").empty()) << "not UTF-8";
}

TEST(ProxyEnvCollect, ReadsTheSixVariablesInOrder) {
  std::map<std::string, std::string, std::less<>> env = {
      {"http_proxy", "myproxy:8080"},
      {"HTTPS_PROXY", "MyProxy:8080"},
      {"ALL_PROXY", "socks5://localhost:1080 none"},
      {"all_proxy", "'  '"},
      {"NO_PROXY", "ignored.example:1"},
      {"SOCKS_PROXY", "ignored.example:2"},
  };
  auto got = collect_env_proxy_candidates([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].host, "127.0.0.1");
  EXPECT_EQ(got[1].host, "MyProxy");
  EXPECT_EQ(got[2].host, "myproxy");
}

// Recorded in the shape the system configuration tool prints: a nested dictionary, one
// "key : value" per line, indentation by nesting.
constexpr const char* kRecordedSettings =
    "<dictionary> {\n"
    "  ExceptionsList : <array> {\n"
    "    0 : *.local\n"
    "    1 : 169.254/16\n"
    "  }\n"
    "  FTPPassive : 1\n"
    "  HTTPEnable : 1\n"
    "  HTTPPort : 3128\n"
    "  HTTPProxy : 10.0.0.5\n"
    "  HTTPSEnable : 0\n"
    "  HTTPSPort : 3129\r\n"
    "  HTTPSProxy : 10.0.0.6\r\n"
    "  SOCKSEnable : 1\n"
    "  SOCKSPort : 1080\n"
    "  SOCKSProxy : localhost\n"
    "}\n";

TEST(ScutilValue, FirstLineWhoseTrimmedKeyMatches) {
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "SOCKSProxy"), "localhost");
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "HTTPSPort"), "3129") << "CR before LF removed";
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "0"), "*.local") << "nesting plays no part";
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "ExceptionsList"), "<array> {");
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "socksproxy"), std::nullopt) << "case matters";
  EXPECT_EQ(find_scutil_value(kRecordedSettings, "SOCKS"), std::nullopt);
  EXPECT_EQ(find_scutil_value("A : 1\nA : 2\n", "A"), "1");
  EXPECT_EQ(find_scutil_value("A :\n", "A"), "");
  EXPECT_EQ(find_scutil_value("A: b: c", "A"), "b: c") << "split at the first ':' only";
  EXPECT_EQ(find_scutil_value("no colon here\nB:1", "no colon here"), std::nullopt);
  EXPECT_EQ(find_scutil_value("", "A"), std::nullopt);
}

TEST(ScutilCandidates, KeyPairsInOrderWithHostsUnmapped) {
  auto got = system_candidates_from_output(kRecordedSettings);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ProxyCandidate{"socks5", "localhost", 1080, NetworkSource::system, false}));
  EXPECT_EQ(got[1], (ProxyCandidate{"socks5", "10.0.0.5", 3128, NetworkSource::system, false}));
  EXPECT_EQ(got[2], (ProxyCandidate{"socks5", "10.0.0.6", 3129, NetworkSource::system, false}));

  struct Case {
    const char* output;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"SOCKSPort : 1080\n", 0},                          // port without host
      {"SOCKSProxy : proxy.example\n", 0},                // host without port
      {"SOCKSProxy :\nSOCKSPort : 1080\n", 0},            // empty host
      {"SOCKSProxy : p\nSOCKSPort : 0\n", 0},             // port 0
      {"SOCKSProxy : p\nSOCKSPort : 70000\n", 0},         // too large
      {"SOCKSProxy : p\nSOCKSPort : /1080/\n", 0},        // no '/' removed here
      {"SOCKSProxy : p\nSOCKSPort : +01080\n", 1},
      {"SOCKSProxy : 12\xCB.0.1.0\nSOCKSPort : 1080\n", 0},  // host not UTF-8 (found by fuzzing)
      {"HTTPProxy : p\nHTTPPort : 80\nHTTPSProxy : q\nHTTPSPort : 443\n", 2},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(system_candidates_from_output(c.output).size(), c.count);
  }
}

TEST(ProxyMerge, OrdersBySourceAndKeepsTheFirstOfEachHostAndPort) {
  auto env = [](std::string host, std::uint16_t port) {
    return ProxyCandidate{"socks5", std::move(host), port, NetworkSource::environment, false};
  };
  auto sys = [](std::string host, std::uint16_t port) {
    return ProxyCandidate{"socks5", std::move(host), port, NetworkSource::system, false};
  };
  const std::uint16_t ports[] = {1080, 7890, 9050};
  auto merged = merge_proxy_candidates(
      {env("MyProxy", 8080), env("myproxy", 8080), env("127.0.0.1", 1080), env("Proxy.Lan", 3128)},
      {sys("localhost", 1080), sys("proxy.lan", 3128)}, common_port_candidates(ports));

  std::vector<std::pair<std::string, NetworkSource>> got;
  for (const auto& c : merged) got.emplace_back(c.host + ":" + std::to_string(c.port), c.source);
  const std::vector<std::pair<std::string, NetworkSource>> want = {
      {"localhost:1080", NetworkSource::system},  // text only: not the same as 127.0.0.1
      {"proxy.lan:3128", NetworkSource::system},  // wins over the environment's Proxy.Lan
      {"MyProxy:8080", NetworkSource::environment},
      {"127.0.0.1:1080", NetworkSource::environment},  // wins over the common port 1080
      {"127.0.0.1:7890", NetworkSource::common_port},
      {"127.0.0.1:9050", NetworkSource::common_port},
  };
  EXPECT_EQ(got, want);
}

TEST(ProxyResults, SortedBySourceThenPortAndWrittenCompactly) {
  std::vector<ProxyCandidate> results = {
      {"socks5", "127.0.0.1", 9050, NetworkSource::common_port, true},
      {"socks5", "b", 2, NetworkSource::environment, true},
      {"socks5", "127.0.0.1", 1080, NetworkSource::common_port, true},
      {"socks5", "a\"\\", 2, NetworkSource::environment, true},
      {"socks5", "localhost", 7890, NetworkSource::system, true},
  };
  sort_probe_results(results);
  EXPECT_EQ(serialize_proxy_detection(results),
            R"({"platform":"macos","candidates":[)"
            R"({"type":"socks5","host":"localhost","port":7890,"source":"system","reachable":true},)"
            R"({"type":"socks5","host":"b","port":2,"source":"environment","reachable":true},)"
            R"({"type":"socks5","host":"a\"\\","port":2,"source":"environment","reachable":true},)"
            R"({"type":"socks5","host":"127.0.0.1","port":1080,"source":"common_port","reachable":true},)"
            R"({"type":"socks5","host":"127.0.0.1","port":9050,"source":"common_port","reachable":true}]})");
  EXPECT_EQ(serialize_proxy_detection({}), R"({"platform":"macos","candidates":[]})");
}

TEST(ProxyParsers, ArbitraryBytesNeverBreakTheRules) {
  // Outside text of any shape: the parsers must not crash, and whatever they return must still
  // be a well-formed candidate.
  std::mt19937 random(20261213);
  const std::string alphabet = "0123456789:;/@=[]\"', \t\r\nabcLOCALHOSTnone+-\xff\xc2\xa0\xe3\x80";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = random() % 48;
    for (size_t i = 0; i < length; ++i)
      text.push_back(round % 3 == 0 ? static_cast<char>(random() % 256)
                                    : alphabet[random() % alphabet.size()]);
    for (const auto& c : env_value_candidates(text)) {
      EXPECT_NE(c.port, 0);
      EXPECT_FALSE(c.host.empty());
      EXPECT_EQ(c.source, NetworkSource::environment);
    }
    for (const auto& c : system_candidates_from_output(text)) {
      EXPECT_NE(c.port, 0);
      EXPECT_FALSE(c.host.empty());
    }
    (void)find_scutil_value(text, "SOCKSProxy");
    (void)parse_proxy_port(text);
  }
}

}  // namespace
}  // namespace qb

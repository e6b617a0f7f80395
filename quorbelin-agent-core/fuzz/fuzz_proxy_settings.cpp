// libFuzzer target for the proxy-setting parsers: a proxy variable's value, the system
// configuration tool's output and a port text, then the merge and the reply written from what
// they found. Every candidate must be usable as it stands (a host without white space or a
// separator, a port other than 0), and the reply must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "network/proxy_candidate.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

void check_candidates(const std::vector<qb::ProxyCandidate>& list) {
  for (const auto& c : list) {
    check(c.port != 0, "a candidate on port 0");
    check(!c.host.empty(), "a candidate without a host");
    check(c.type == "socks5", "a candidate that is not socks5");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto port = qb::parse_proxy_port(text)) check(*port != 0, "port 0 accepted");

  auto env = qb::env_value_candidates(text);
  check_candidates(env);
  for (const auto& c : env)
    check(c.host.find_first_of(" \t\r\n;") == std::string::npos, "a split character in a host");

  auto system = qb::system_candidates_from_output(text);
  check_candidates(system);
  (void)qb::find_scutil_value(text, "SOCKSProxy");

  const std::uint16_t common[] = {1080, 7890};
  auto merged = qb::merge_proxy_candidates(env, system, qb::common_port_candidates(common));
  check(merged.size() <= env.size() + system.size() + 2, "the merge invented candidates");
  std::string reply = qb::serialize_proxy_detection(merged);
  check(qb::json::parse_dom(reply).has_value(), "the detection reply is not JSON");
  return 0;
}

#include "network/network_validation.hpp"

#include "common/message.hpp"
#include "common/text.hpp"

namespace qb {

namespace {

// True when any character of s is Unicode white space, not only at its ends: a host with a
// space, tab, no-break or ideographic space inside it is refused. Bytes that are not UTF-8
// read as U+FFFD, which is not white space.
bool contains_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (is_unicode_white_space(next_code_point(s, i))) return true;
  }
  return false;
}

}  // namespace

Result<void, std::string> validate_proxy_endpoint(std::string_view host, std::uint16_t port) {
  if (trim_white_space(host).empty()) return fail(message_error("agent.network.hostRequired"));
  if (port == 0) return fail(message_error("agent.network.portInvalid"));
  if (host.find('/') != std::string_view::npos || host.find('\\') != std::string_view::npos)
    return fail(message_error("agent.network.hostInvalid"));
  if (contains_white_space(host)) return fail(message_error("agent.network.hostInvalid"));
  return {};
}

Result<NetworkConfig> validate_network_config(const NetworkConfig& config) {
  NetworkConfig out = config;
  out.host = std::string(trim_white_space(out.host));
  out.username = std::string(trim_white_space(out.username));
  out.secret = std::string(trim_white_space(out.secret));
  switch (out.mode) {
    case NetworkMode::direct:
      out.host.clear();
      out.username.clear();
      out.password.clear();
      out.secret.clear();
      out.port = 0;
      break;
    case NetworkMode::socks5:
      QB_TRY(validate_proxy_endpoint(out.host, out.port));
      out.secret.clear();
      break;
    case NetworkMode::mtproto:
      QB_TRY(validate_proxy_endpoint(out.host, out.port));
      if (out.secret.empty()) return fail(message_error("agent.network.secretRequired"));
      out.username.clear();
      out.password.clear();
      break;
  }
  return out;
}

}  // namespace qb

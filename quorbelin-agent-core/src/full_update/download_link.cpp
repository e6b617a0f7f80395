/*
 * Finds an address the user's browser can open for an offered update. It queries the offer and
 * collects the download paths of the asked kind: the full update's links, or each patch file's
 * path. It returns the first path that libcurl's URL parser accepts with a non-empty last path
 * segment. An absolute HTTP address is checked as given, while any other path is first signed on
 * the first update base URL.
 */
#include "full_update/download_link.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/message.hpp"
#include "updates/update_offer.hpp"

namespace qb {

namespace {

// The URL as the parser writes it, when it parses and its path's last segment is not empty.
std::optional<std::string> acceptable_link(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) return std::nullopt;
  std::string p(path);
  curl_free(path);
  if (p.empty() || p.back() == '/') return std::nullopt;
  char* url = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &url, 0) != CURLUE_OK || !url) return std::nullopt;
  std::string out(url);
  curl_free(url);
  return out;
}

}  // namespace

Task<Result<std::string>> update_download_link(UpdateEndpoints endpoints, std::filesystem::path runtime_root,
                                               UpdateKind kind, SummaryQueryOptions options) {
  auto offer = co_await check_for_updates(endpoints, runtime_root, options);
  if (!offer) co_return fail(offer.error());
  std::vector<std::string> paths;
  if (kind == UpdateKind::full) {
    if (const auto* full = offer->full()) paths = full->links;
  } else if (const auto* patch = offer->patch()) {
    for (const auto& f : patch->files) paths.push_back(f.download_path);
  }
  const auto bases = update_base_urls(endpoints);
  const std::string base = bases.empty() ? std::string() : bases.front();
  for (const auto& path : paths) {
    std::optional<std::string> link;
    if (is_http_url(path)) {
      link = acceptable_link(path);
    } else if (auto signed_url = update_url(base, path, endpoints.url_signing_key)) {
      link = acceptable_link(*signed_url);
    }
    if (link) co_return *link;
  }
  // Also reached when the offer has paths of the asked kind but none of them gave an acceptable
  // link.
  co_return fail(message_error("agent.update.noUpdate"));
}

}  // namespace qb

/*
 * Serves the embedded web interface and builds the desktop's app context. The generated tables
 * hold each asset as a Brotli stream. AssetTable finds an asset by key and decompresses it on
 * every get. serve_app_asset maps a request path to a key, falls back to the entry page, and gives
 * pages a Content-Security-Policy with the script hashes spliced in. build_app_context gathers
 * identity, policy, assets, the decoded default icon, command grants and bridge scripts into one
 * context, and fails when the icon does not decode.
 */
#include "main/app_context.hpp"

#include <brotli/decode.h>

#include <random>

#include "main/bridge_scripts.hpp"
#include "main/embedded_assets.hpp"
#include "paths/paths.hpp"

namespace qb::desktop {
namespace {

// Decodes into a buffer of exactly the recorded plain size; a stream that fails, or that decodes
// to a different length, yields nullopt instead of a truncated body.
std::optional<std::string> brotli_decode(const unsigned char* data, size_t size, size_t plain_size) {
  std::string out(plain_size, '\0');
  size_t decoded = plain_size;
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != plain_size)
    return std::nullopt;
  return out;
}

// Linear scan comparing whole keys, so "/app" never matches "/app.html"; nullptr when absent.
const embedded::EmbeddedAsset* find_asset(std::string_view key) {
  for (size_t i = 0; i < embedded::kAssetCount; ++i)
    if (embedded::kAssets[i].key == key) return &embedded::kAssets[i];
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr unsigned kIconSide = 512;

}  // namespace

std::string configured_csp() {
  return "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
         "connect-src 'self' ipc: " +
         std::string(kIpcHttpOrigin) + " ws://127.0.0.1:1420";
}

// Script hashes from the generated table apply to every page; page_hashes_ adds per-page entries
// on top.
AssetTable::AssetTable() {
  for (size_t i = 0; i < embedded::kScriptHashCount; ++i)
    global_hashes_.push_back({CspHash::Kind::Script, std::string(embedded::kScriptHashes[i])});
  // The entry page holds no inline script or style, so its own list is empty.
  page_hashes_["/index.html"] = {};
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto* a = find_asset(key);
  if (!a) return std::nullopt;
  return brotli_decode(a->data, a->stored_size, a->plain_size);
}

bool AssetTable::contains(std::string_view key) const { return find_asset(key) != nullptr; }

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < embedded::kAssetCount; ++i) out.push_back(embedded::kAssets[i].key);
  return out;
}

// Global hashes come first, then the page's own, and a page without an entry gets only the global
// ones.
std::vector<CspHash> AssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out = global_hashes_;
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string PackageIdentity::version_text() const {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

Result<AppContext> build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.identifier = std::string(qb::kBundleIdentifier);
  ctx.csp = configured_csp();
  ctx.dev_server_url = std::string(kDevServerUrl);
  ctx.package = PackageIdentity{std::string(kProductName), {1, 0, 0}, "", "", std::string(kPackageName)};
  ctx.assets = std::move(assets);
  // The expected size is 512 * 512 * 4 = 1048576 bytes of RGBA; any other decoded length counts as
  // damage.
  auto icon = brotli_decode(embedded::kIconBrotli, embedded::kIconBrotliSize,
                            size_t{kIconSide} * kIconSide * 4);
  if (!icon) return fail("the embedded default icon is damaged");
  ctx.icon_rgba = std::move(*icon);
  ctx.icon_width = ctx.icon_height = kIconSide;
  ctx.grants = QB_TRY(CommandGrantTable::build());
  ctx.bridge_scripts = {std::string(kCoreBridgeScript), std::string(kClipboardBridgeScript),
                        std::string(kDialogBridgeScript)};
  return ctx;
}

std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  for (auto& [ext, type] : kTypes)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_app_asset(const AppContext& ctx, std::string_view path) {
  std::string key(path);
  // Resolution order: for "/settings", try "/settings.html", then "/settings/index.html", else
  // "/index.html", so unknown paths reach the entry page.
  if (!ctx.assets.contains(key)) {
    if (ctx.assets.contains(key + ".html")) key += ".html";
    else if (ctx.assets.contains(key + "/index.html")) key += "/index.html";
    else key = "/index.html";
  }
  auto body = ctx.assets.get(key);
  // Only a stored asset that fails to decompress yields nullopt here, since the fallback key is
  // checked only by get.
  if (!body) return std::nullopt;
  ServedAsset out{key, std::move(*body), content_type_for(key), {}};
  // Non-page assets go out with an empty csp.
  if (!ends_with(key, ".html")) return out;

  // Pages carry the configured policy; script-src gains the script hashes after 'self'. The
  // stored pages hold no nonce placeholder, so no nonce is made.
  std::vector<std::string> script_hashes, style_hashes;
  for (auto& h : ctx.assets.csp_hashes(key))
    (h.kind == CspHash::Kind::Script ? script_hashes : style_hashes).push_back(h.source);
  std::string csp;
  size_t start = 0;
  std::string_view policy = ctx.csp;
  // Walks the policy directive by directive, split on "; ", rebuilding it in the same order with
  // the same separators.
  while (start <= policy.size()) {
    size_t end = policy.find("; ", start);
    std::string directive(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    auto extend = [&](std::string_view name, const std::vector<std::string>& hashes) {
      // Matches only a directive whose name is followed by a space, so "script-src-elem" is left
      // alone, and an empty hash list leaves the directive unchanged.
      if (hashes.empty() || directive.rfind(std::string(name) + " ", 0) != 0) return;
      // Hash sources would otherwise replace 'self' as the only allowed scripts. For example,
      // "script-src 'self'" with hash h becomes "script-src 'self' h".
      if (directive.find(" 'self'") == std::string::npos) directive += " 'self'";
      for (auto& h : hashes) directive += " " + h;
    };
    extend("script-src", script_hashes);
    extend("style-src", style_hashes);
    if (!csp.empty()) csp += "; ";
    csp += directive;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  out.csp = std::move(csp);
  return out;
}

}  // namespace qb::desktop

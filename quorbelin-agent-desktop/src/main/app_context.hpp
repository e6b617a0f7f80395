// The application context: the fixed description of the desktop program that start-up hands to
// the window shell. It carries the product identity, the content security policy of the pages
// the program serves itself, the embedded web interface (AssetTable), the default window icon,
// the command permissions and the bridge scripts placed in every page. Everything in it is a
// constant of the program; building it reads no file and no environment variable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/permissions.hpp"

namespace qb::desktop {

inline constexpr std::string_view kProductName = "Quorbelin";
inline constexpr std::string_view kAgentVersion = "1.0.0";
inline constexpr std::string_view kPackageName = "quorbelin-agent-desktop";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kFrontendFolder = "ui/dist";

// The page scheme the shell serves the embedded interface from, and the http origin that
// stands for the shell's IPC channel in connect-src.
inline constexpr std::string_view kAppScheme = "quorbelin";
inline constexpr std::string_view kAppOrigin = "quorbelin://app";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// The configured policy: five directives joined by "; ".
std::string configured_csp();

struct CspHash {
  enum class Kind { Script, Style } kind;
  std::string source;  // "'sha256-<44 Base64 characters>'"
};

// The embedded web interface: Brotli entries keyed by path, decompressed on every request.
class AssetTable {
 public:
  AssetTable();
  void setup() const {}
  // The plain bytes of an entry, or nothing when the key is not in the table.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  // The hashes for every page, followed by those listed for that page.
  std::vector<CspHash> csp_hashes(std::string_view page_key) const;

 private:
  std::vector<CspHash> global_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

struct PackageIdentity {
  std::string name;
  struct { unsigned major, minor, patch; } version;
  std::string authors, description, package_name;
  std::string version_text() const;
};

struct AppContext {
  std::string identifier;
  std::string csp;
  std::string dev_server_url;
  PackageIdentity package;
  AssetTable assets;
  std::string icon_rgba;  // 512 x 512 x 4 bytes, not premultiplied
  unsigned icon_width = 0, icon_height = 0;
  CommandGrantTable grants;
  std::vector<std::string> bridge_scripts;  // core bridge, clipboard, dialog, in this order
};

// Builds the context around the asset table start-up prepared. Fails only when one of the
// fixed constants does not parse or the stored icon is damaged; start-up treats that as fatal.
Result<AppContext> build_app_context(AssetTable assets);

// One response of the page scheme.
struct ServedAsset {
  std::string key;           // the table entry that answered
  std::string body;
  std::string content_type;
  std::string csp;           // empty for non-page entries
};

// The serving rule: the path itself, then path + ".html", then path + "/index.html", and last
// "/index.html"; pages get the configured policy with the script hashes under script-src.
std::optional<ServedAsset> serve_app_asset(const AppContext& ctx, std::string_view path);

std::string content_type_for(std::string_view key);

}  // namespace qb::desktop

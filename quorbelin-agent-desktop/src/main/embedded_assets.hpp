// The web interface and the default icon as the build stored them in the program: raw Brotli
// streams keyed by path, the CSP hash sources of the page scripts, and the compressed icon
// pixels. The generated source that defines these is written by build_tools/embed_assets.
#pragma once

#include <cstddef>
#include <string_view>

namespace qb::desktop::embedded {

struct EmbeddedAsset {
  std::string_view key;        // path below the front-end folder, with a leading "/"
  const unsigned char* data;   // one raw Brotli stream
  size_t stored_size;
  size_t plain_size;
};

extern const EmbeddedAsset kAssets[];
extern const size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const size_t kScriptHashCount;
extern const unsigned char* const kIconBrotli;
extern const size_t kIconBrotliSize;

}  // namespace qb::desktop::embedded

// Build step that turns the built web interface into a C++ source: every file below the
// front-end folder becomes one raw Brotli stream keyed by its path with a leading "/", the
// SHA-256 of each page script becomes a CSP hash source, and the default window icon is drawn
// here (512 x 512 RGBA) and stored compressed as well. A front-end folder without its entry
// page fails the build: a program without its page would start and show nothing.
//
// Usage: embed_assets <front-end folder> <output .cpp>
// The output is rewritten only when its content changes, so an unchanged page costs no rebuild.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& plain) {
  size_t out_size = BrotliEncoderMaxCompressedSize(plain.size());
  if (out_size == 0) out_size = plain.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                             &out_size, reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli compression failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string csp_sha256(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

void append_bytes(std::ostringstream& o, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) o << '\n';
  }
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The product icon: a rounded teal square, two pale upright bars and a diagonal band. Each
// pixel is sampled 4 x 4 times so the edges are smooth; the corners stay fully transparent.
struct Rgba { double r, g, b; };

bool in_round_rect(double x, double y, double x0, double y0, double w, double h, double r) {
  if (x < x0 || y < y0 || x > x0 + w || y > y0 + h) return false;
  double cx = std::clamp(x, x0 + r, x0 + w - r);
  double cy = std::clamp(y, y0 + r, y0 + h - r);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

bool in_band(double x, double y) {
  const double px[4] = {138, 174, 374, 338}, py[4] = {196, 154, 324, 366};
  bool inside = false;
  for (int i = 0, j = 3; i < 4; j = i++) {
    if ((py[i] > y) != (py[j] > y) && x < (px[j] - px[i]) * (y - py[i]) / (py[j] - py[i]) + px[i])
      inside = !inside;
  }
  return inside;
}

std::string draw_icon() {
  const int size = 512, ss = 4;
  const Rgba square{0x0f, 0x76, 0x6e}, bar{0xf4, 0xff, 0xfc}, band{0x5e, 0xea, 0xd4};
  std::string px(static_cast<size_t>(size) * size * 4, '\0');
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          double fx = x + (sx + 0.5) / ss, fy = y + (sy + 0.5) / ss;
          if (!in_round_rect(fx, fy, 0, 0, 512, 512, 112)) continue;
          Rgba c = square;
          if (in_round_rect(fx, fy, 118, 112, 76, 288, 38) ||
              in_round_rect(fx, fy, 318, 112, 76, 288, 38))
            c = bar;
          if (in_band(fx, fy)) c = band;
          r += c.r; g += c.g; b += c.b; a += 1;
        }
      }
      size_t i = (static_cast<size_t>(y) * size + x) * 4;
      if (a > 0) {
        px[i] = static_cast<char>(std::lround(r / a));
        px[i + 1] = static_cast<char>(std::lround(g / a));
        px[i + 2] = static_cast<char>(std::lround(b / a));
      }
      px[i + 3] = static_cast<char>(std::lround(255.0 * a / (ss * ss)));
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <front-end folder> <output.cpp>\n";
    return 2;
  }
  fs::path dist = argv[1], out_path = argv[2];
  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    // The page's own build target runs only when its sources change, so a removed folder is
    // not rebuilt by itself: say how to make it again.
    fs::path ui = dist.parent_path();
    std::cerr << "embed_assets: the web page is not built: " << (dist / "index.html").string()
              << " is missing.\nBuild it with\n  cd " << ui.string() << " && npm ci && npm run build\n"
              << "and build again (the build's ui-dist target does the same, but only when the "
                 "page's sources change).\n";
    return 1;
  }

  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(it->path());
  std::sort(files.begin(), files.end());

  std::ostringstream o;
  o << "// Generated by embed_assets from " << dist.string() << "; do not edit.\n"
    << "#include \"main/embedded_assets.hpp\"\n\nnamespace qb::desktop::embedded {\nnamespace {\n";
  std::vector<std::string> keys, hashes;
  std::vector<size_t> plain_sizes, stored_sizes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string plain = read_all(files[i]);
    std::string packed = brotli(plain);
    std::string key = "/" + fs::relative(files[i], dist).generic_string();
    keys.push_back(key);
    plain_sizes.push_back(plain.size());
    stored_sizes.push_back(packed.size());
    // Only the page scripts earn a hash: the entry page loads them, and the served policy
    // names each one so that nothing else can run under script-src.
    if (key.rfind("/assets/", 0) == 0 && key.size() > 3 && key.substr(key.size() - 3) == ".js")
      hashes.push_back(csp_sha256(plain));
    o << "const unsigned char kAsset" << i << "[] = {\n";
    append_bytes(o, packed);
    o << "};\n";
  }
  std::string icon = brotli(draw_icon());
  o << "const unsigned char kIcon[] = {\n";
  append_bytes(o, icon);
  o << "};\n}  // namespace\n\nconst EmbeddedAsset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    o << "  {" << cpp_string(keys[i]) << ", kAsset" << i << ", " << stored_sizes[i] << ", "
      << plain_sizes[i] << "},\n";
  if (files.empty()) o << "  {\"\", nullptr, 0, 0},\n";
  o << "};\nconst size_t kAssetCount = " << files.size() << ";\n\n";
  o << "const std::string_view kScriptHashes[] = {";
  for (auto& h : hashes) o << cpp_string(h) << ", ";
  if (hashes.empty()) o << "\"\"";
  o << "};\nconst size_t kScriptHashCount = " << hashes.size() << ";\n\n";
  o << "const unsigned char* const kIconBrotli = kIcon;\nconst size_t kIconBrotliSize = "
    << icon.size() << ";\n}  // namespace qb::desktop::embedded\n";

  std::string text = o.str();
  if (fs::exists(out_path) && read_all(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path());
  std::ofstream(out_path, std::ios::binary) << text;
  return 0;
}

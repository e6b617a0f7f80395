// Pictures for documents: decodes PNG, JPEG, GIF, BMP and TIFF, recognised by their leading
// bytes and never by a file name, into 8-bit pixels, and encodes pixels as PNG. These functions
// read bytes that come from outside, so every size is checked before anything is allocated:
// a picture whose decoded pixels would need more than 512 MiB is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo::docx {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// A fuzzer finds tiny files that claim pictures of hundreds of megabytes; decoding those is
// allowed but slow, and would only hide the inputs that matter behind time-outs.
inline constexpr std::uint64_t kMaxDecodedBytes = 16ull * 1024 * 1024;
#else
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;
#endif

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 4;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
};

struct DecodeResult {
  std::optional<Image> image;
  std::string error;  // when no image: why the bytes did not decode
};

DecodeResult decode_image(const std::uint8_t* data, std::size_t size);

// PNG bytes of the image, or nothing when encoding failed.
std::optional<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace kavo::docx

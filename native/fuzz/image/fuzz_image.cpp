// Fuzz target for the picture decoders: any bytes go through content sniffing, decoding and, when
// they decode, PNG encoding, as convertDocx does with a user's picture file.
#include <cstddef>
#include <cstdint>

#include "docx/image_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = kavo::docx::decode_image(data, size);
  if (result.image) {
    const auto& image = *result.image;
    if (image.pixels.size() != std::size_t(image.width) * image.height * image.channels) __builtin_trap();
    // Encoding large pictures teaches the fuzzer nothing new and only costs time.
    if (image.pixels.size() <= (1u << 22)) {
      if (!kavo::docx::encode_png(image)) __builtin_trap();
    }
  }
  return 0;
}

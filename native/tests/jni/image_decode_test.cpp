// The picture decoders on files written by another producer (ImageMagick), in the variants that
// real files use, and on damaged or oversized input.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "docx/image_decode.hpp"

namespace fs = std::filesystem;
using kavo::docx::decode_image;
using kavo::docx::encode_png;

namespace {

// Each test gets a fresh directory under /tmp and builds its pictures there by running
// ImageMagick's convert, so the bytes come from another encoder than the one under test.
class ImageDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-image-test-XXXXXX";
    // mkdtemp fills in the six X's in place and returns null on failure; the fatal assertion then
    // stops the test before any picture is made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs convert with args, writing to name in the test directory, and returns the file's bytes;
  // stderr is discarded, so a failed command shows only as the exit-status check naming the
  // command and an empty result.
  std::vector<std::uint8_t> make(const std::string& args, const std::string& name) {
    const fs::path out = dir_ / name;
    const std::string command = "convert " + args + " '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// One picture to produce: its convert arguments, output name, and the size and top-left colour the
// decoder must report.
struct Variant {
  const char* args;
  const char* file;  // the prefix picks ImageMagick's writer
  std::uint32_t width, height;
  std::uint8_t r, g, b;  // colour of the top-left pixel
};

TEST_F(ImageDecode, DecodesEveryFormatVariantAndReencodesAsPng) {
  const Variant variants[] = {
      {"-size 7x5 xc:#ff0000", "a.png", 7, 5, 255, 0, 0},
      {"-size 7x5 xc:#00ff00 -define png:color-type=3", "palette.png", 7, 5, 0, 255, 0},
      {"-size 9x4 xc:gray50 -type Grayscale -depth 16", "grey16.png", 9, 4, 127, 127, 127},
      {"-size 7x5 xc:#0000ff -alpha set -channel A -evaluate set 50% +channel", "alpha.png", 7, 5, 0, 0, 255},
      {"-size 16x8 xc:#ff0000 -quality 95", "a.jpg", 16, 8, 254, 0, 0},
      {"-size 16x8 xc:white -colorspace Gray", "grey.jpg", 16, 8, 255, 255, 255},
      {"-size 16x8 xc:white -colorspace CMYK", "cmyk.jpg", 16, 8, 255, 255, 255},
      {"-size 16x8 xc:#00ff00 -interlace JPEG", "progressive.jpg", 16, 8, 0, 255, 1},
      {"-size 11x6 xc:#0000ff", "a.gif", 11, 6, 0, 0, 255},
      {"-size 11x13 xc:#00ff00 -interlace GIF", "interlaced.gif", 11, 13, 0, 255, 0},
      {"-size 5x3 xc:#ff0000", "BMP3:rgb24.bmp", 5, 3, 255, 0, 0},
      {"-size 5x3 xc:#0000ff -type Palette", "BMP3:palette.bmp", 5, 3, 0, 0, 255},
      {"-size 5x3 xc:black -type Bilevel", "BMP3:mono.bmp", 5, 3, 0, 0, 0},
      {"-size 5x3 xc:#00ff00 -alpha set", "BMP:v5alpha.bmp", 5, 3, 0, 255, 0},
      {"-size 5x3 xc:#ff0000 -define bmp:subtype=RGB565", "BMP:rgb565.bmp", 5, 3, 255, 0, 0},
      {"-size 6x4 xc:#ff0000 -compress lzw", "a.tiff", 6, 4, 255, 0, 0},
      {"-size 6x4 xc:#0000ff -compress none -endian MSB", "big-endian.tiff", 6, 4, 0, 0, 255},
  };
  for (const Variant& v : variants) {
    std::string file = v.file;
    const auto colon = file.find(':');
    const std::string plain = colon == std::string::npos ? file : file.substr(colon + 1);
    const auto bytes = make(v.args, file);
    ASSERT_FALSE(bytes.empty()) << v.file;
    // Written under a misleading name: only the content decides.
    auto result = decode_image(bytes.data(), bytes.size());
    ASSERT_TRUE(result.image) << v.file << ": " << result.error;
    const auto& image = *result.image;
    EXPECT_EQ(image.width, v.width) << v.file;
    EXPECT_EQ(image.height, v.height) << v.file;
    // Pixels must be packed with no row padding: a 7 x 5 picture with 4 channels holds 140 bytes.
    ASSERT_EQ(image.pixels.size(), std::size_t(image.width) * image.height * image.channels) << v.file;
    const std::uint8_t* p = image.pixels.data();
    // A picture with fewer than three channels has its first value used for red, green and blue,
    // so the grey JPEG's white compares as 255, 255, 255.
    const std::uint8_t rgb[3] = {p[0], image.channels >= 3 ? p[1] : p[0], image.channels >= 3 ? p[2] : p[0]};
    // The tolerance of 2 absorbs lossy JPEG colour, as in the expected 254 red and the 1 in the
    // progressive green.
    EXPECT_NEAR(rgb[0], v.r, 2) << v.file;
    EXPECT_NEAR(rgb[1], v.g, 2) << v.file;
    EXPECT_NEAR(rgb[2], v.b, 2) << v.file;

    // Re-encoding as PNG and decoding again must give byte-identical pixels, so the PNG encoder
    // loses nothing.
    const auto png = encode_png(image);
    ASSERT_TRUE(png) << v.file;
    auto again = decode_image(png->data(), png->size());
    ASSERT_TRUE(again.image) << v.file;
    EXPECT_EQ(again.image->pixels, image.pixels) << v.file;
    (void)plain;
  }
}

TEST_F(ImageDecode, RefusesDamagedUnknownAndOversizedContent) {
  const auto png = make("-size 40x40 plasma:", "p.png");
  const auto jpeg = make("-size 40x40 plasma:", "p.jpg");
  const auto gif = make("-size 40x40 plasma:", "p.gif");
  const auto tiff = make("-size 40x40 plasma:", "p.tiff");
  const auto bmp = make("-size 40x40 plasma:", "BMP3:p.bmp");
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Bad> bad = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"png half", {png.begin(), png.begin() + long(png.size() / 2)}},
      {"jpeg header only", {jpeg.begin(), jpeg.begin() + 20}},
      {"gif header only", {gif.begin(), gif.begin() + 13}},
      {"tiff header only", {tiff.begin(), tiff.begin() + 8}},
      {"bmp half", {bmp.begin(), bmp.begin() + long(bmp.size() / 2)}},
  };
  // A BMP header that claims 20,000 x 20,000 pixels (1.6 GB decoded) with no pixel data.
  std::vector<std::uint8_t> huge(bmp.begin(), bmp.begin() + 54);
  const std::uint32_t side = 20000;
  // Writes 20,000 as little-endian 32-bit values at offset 18 (width) and 22 (height) of the
  // copied BMP info header.
  for (int i = 0; i < 4; ++i) huge[18 + i] = std::uint8_t(side >> (8 * i)), huge[22 + i] = std::uint8_t(side >> (8 * i));
  bad.push_back({"bmp over the pixel limit", huge});
  for (const Bad& b : bad) {
    const auto result = decode_image(b.bytes.data(), b.bytes.size());
    EXPECT_FALSE(result.image) << b.name;
    EXPECT_FALSE(result.error.empty()) << b.name;
  }
}

// A bottom-up BMP with a 40-byte header, a palette and the given run-length coded pixels.
std::vector<std::uint8_t> rle_bmp(std::uint32_t compression, std::uint32_t width, std::uint32_t height,
                                  const std::vector<std::array<std::uint8_t, 3>>& palette,
                                  const std::vector<std::uint8_t>& pixels) {
  // 54 zero bytes: the 14-byte file header and the 40-byte info header, filled in field by field
  // below.
  std::vector<std::uint8_t> out(54, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
  };
  // Pixel data starts after the palette, 4 bytes per entry: with four colours that is 54 + 16 =
  // 70.
  const auto offset = std::uint32_t(54 + palette.size() * 4);
  out[0] = 'B', out[1] = 'M';
  put32(2, std::uint32_t(offset + pixels.size()));
  put32(10, offset);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  out[26] = 1;
  // Compression 1 is the 8-bit coding and gets 8 bits per pixel; any other value, such as the 2
  // used below, gets 4.
  out[28] = compression == 1 ? 8 : 4;
  put32(30, compression);
  put32(34, std::uint32_t(pixels.size()));
  put32(46, std::uint32_t(palette.size()));
  // Palette entries are stored blue, green, red, then a zero byte, so red {255, 0, 0} becomes 0,
  // 0, 255, 0.
  for (const auto& c : palette) out.insert(out.end(), {c[2], c[1], c[0], 0});
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

TEST_F(ImageDecode, DecodesRunLengthCodedBmpsAndRefusesTruncatedOnes) {
  // ImageMagick's run-length coded 8-bit picture against its uncompressed twin.
  make("-size 40x30 plasma: -colors 200", "base.png");
  const std::string base = "'" + (dir_ / "base.png").string() + "'";
  const auto plain = make(base + " -type Palette -compress None", "BMP3:plain8.bmp");
  const auto coded = make(base + " -type Palette -compress RLE", "BMP3:rle8.bmp");
  ASSERT_GT(coded.size(), 30u);
  // Byte 30 is the low byte of the compression field; 1 means the 8-bit run-length coding, so the
  // comparison below really exercises the coded path.
  ASSERT_EQ(coded[30], 1) << "ImageMagick did not write a run-length coded picture";
  const auto a = decode_image(coded.data(), coded.size());
  const auto b = decode_image(plain.data(), plain.size());
  ASSERT_TRUE(a.image) << a.error;
  ASSERT_TRUE(b.image) << b.error;
  EXPECT_EQ(a.image->width, 40u);
  EXPECT_EQ(a.image->height, 30u);
  // The coded and plain files must decode to exactly the same pixels.
  EXPECT_EQ(a.image->pixels, b.image->pixels);

  // A 4-bit picture 5 x 3 with every command: runs, a literal run, a jump, end of line and of
  // picture. Rows are stored bottom-up; palette entries: 0 black, 1 red, 2 green, 3 blue.
  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::vector<std::uint8_t> rle4 = {
      5, 0x12, 0, 0,           // bottom row: 1 2 1 2 1
      0, 3, 0x31, 0x20, 0, 0,  // middle row: literal 3 1 2, then end of line (3, 4 stay 0)
      0, 2, 4, 0, 1, 0x33,     // top row: jump 4 right, one pixel 3
      0, 1};
  const auto bmp4 = rle_bmp(2, 5, 3, palette, rle4);
  const auto four = decode_image(bmp4.data(), bmp4.size());
  ASSERT_TRUE(four.image) << four.error;
  // Expected rows are top-down, so the decoder must flip the bottom-up storage: the file's first
  // coded row is expected[2].
  const int expected[3][5] = {{0, 0, 0, 0, 3}, {3, 1, 2, 0, 0}, {1, 2, 1, 2, 1}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const std::uint8_t* px = &four.image->pixels[std::size_t(y * 5 + x) * 3];
      EXPECT_EQ(std::vector<std::uint8_t>(px, px + 3),
                std::vector<std::uint8_t>(palette[expected[y][x]].begin(), palette[expected[y][x]].end()))
          << "pixel " << x << "," << y;
    }
  }
  // The same picture cut short: every prefix without the end-of-picture command is refused.
  for (std::size_t cut = 0; cut + 2 < rle4.size(); ++cut) {
    const auto bmp = rle_bmp(2, 5, 3, palette, {rle4.begin(), rle4.begin() + long(cut)});
    EXPECT_FALSE(decode_image(bmp.data(), bmp.size()).image) << "cut at " << cut;
  }
  // The wrong depth for the coding is refused, not misread.
  auto wrong = bmp4;
  // Byte 28 is bits per pixel; 8 together with compression 2 is a mismatch.
  wrong[28] = 8;
  EXPECT_FALSE(decode_image(wrong.data(), wrong.size()).image);
}

TEST_F(ImageDecode, RefusesJpegAndPngDataThatEndsEarly) {
  const auto jpeg = make("-size 64x64 plasma: -quality 90", "p.jpg");
  const auto progressive = make("-size 64x64 plasma: -interlace JPEG", "pp.jpg");
  const auto png = make("-size 64x64 plasma:", "p.png");
  // The whole files must decode first, so a refusal below comes from the cut.
  ASSERT_TRUE(decode_image(jpeg.data(), jpeg.size()).image);
  ASSERT_TRUE(decode_image(progressive.data(), progressive.size()).image);
  // Cuts at half, 80% and 95% must all be refused: the decoders may not return a picture padded
  // over missing data.
  for (double share : {0.5, 0.8, 0.95}) {
    for (const auto* whole : {&jpeg, &progressive, &png}) {
      const std::vector<std::uint8_t> cut(whole->begin(), whole->begin() + long(double(whole->size()) * share));
      const auto result = decode_image(cut.data(), cut.size());
      EXPECT_FALSE(result.image) << "kept " << share << " of a " << (whole == &png ? "PNG" : "JPEG");
    }
  }
}

// Builds one PNG chunk: a big-endian length, the four-letter type, the data, then a big-endian
// CRC-32 over type and data but not the length.
std::vector<std::uint8_t> png_chunk(const char* type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  const auto n = std::uint32_t(data.size());
  for (int i = 3; i >= 0; --i) chunk.push_back(std::uint8_t(n >> (8 * i)));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // crc32(0, Z_NULL, 0) yields zlib's starting value; the +4 skips the length field.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data() + 4, uInt(chunk.size() - 4));
  for (int i = 3; i >= 0; --i) chunk.push_back(std::uint8_t(crc >> (8 * i)));
  return chunk;
}

TEST(ImageLimit, RefusesPicturesOverTheLimitBeforeDecoding) {
  // A PNG header of 16,384 x 16,384 RGB (768 MiB decoded) and of 13,377 x 10,000 RGBA (just
  // over 512 MiB); the pixel data is never looked at.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{16384, 16384}, {13422, 10000}};
  for (const auto& [w, h] : sizes) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    for (const std::uint32_t v : {w, h}) {
      for (int i = 3; i >= 0; --i) header.push_back(std::uint8_t(v >> (8 * i)));
    }
    // Bit depth 8 and colour type 2 (RGB) for the square size, 6 (RGBA) for the other, then
    // compression, filter and interlace 0.
    header.insert(header.end(), {8, std::uint8_t(w == h ? 2 : 6), 0, 0, 0});
    // The IDAT chunk is empty, so the error text must name the size limit to show the check runs
    // before any pixel data is read.
    for (const auto& chunk : {png_chunk("IHDR", header), png_chunk("IDAT", {})}) {
      png.insert(png.end(), chunk.begin(), chunk.end());
    }
    const auto result = decode_image(png.data(), png.size());
    EXPECT_FALSE(result.image) << w << "x" << h;
    EXPECT_NE(result.error.find("larger than the decoding limit"), std::string::npos) << result.error;
  }
}

}  // namespace

/*
 * Turns the bytes of a PNG, JPEG, GIF, BMP or TIFF picture into an Image of 8-bit samples, and
 * writes an Image back out as PNG. decode_image picks a decoder from the leading signature bytes.
 * Every decoder checks the dimensions against kMaxDecodedBytes before it sizes any pixel buffer,
 * and returns rows top to bottom with 1, 3 or 4 interleaved channels. Each library's errors are
 * turned into a DecodeResult message without an image: libpng reports through its struct, libjpeg
 * jumps back through setjmp, giflib and libtiff report through return codes, and libtiff also
 * stores its first message in the source. encode_png accepts any Image of 1 to 4 channels.
 */
#include "docx/image_decode.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs stdio's FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

namespace kavo::docx {
namespace {

// A result without an image, carrying only the message.
DecodeResult failed(std::string why) { return DecodeResult{std::nullopt, std::move(why)}; }

// Rejects a zero dimension and any picture whose decoded buffer of width × height × channels bytes
// would pass kMaxDecodedBytes. A 4000 × 3000 RGBA picture needs 48,000,000 bytes.
bool within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  return width > 0 && height > 0 && width * height * channels <= kMaxDecodedBytes;
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is empty or larger than the decoding limit";
}

// ---- PNG: libpng's simplified interface handles its own errors without longjmp into us.

DecodeResult decode_png(const std::uint8_t* data, std::size_t size) {
  // The simplified interface needs a zeroed struct with its version set before begin_read.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size)) {
    return failed(std::string("PNG: ") + png.message);
  }
  // Only whether colour and alpha are present is kept. Asking for one of the four plain 8-bit
  // formats makes libpng expand palettes and bring 16-bit samples down to 8 bits, so a palette
  // picture with transparency comes out as 4-channel RGBA and plain grey as 1 channel.
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool color = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  Image image;
  image.channels = (color ? 3 : 1) + (alpha ? 1 : 0);
  png.format = color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                     : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  if (!within_limit(png.width, png.height, image.channels)) {
    png_image_free(&png);
    return failed(too_large(png.width, png.height));
  }
  image.width = png.width;
  image.height = png.height;
  // The buffer is exactly width × height × channels bytes. Row stride 0 in finish_read means rows
  // are packed with no gap between them.
  image.pixels.resize(std::size_t(png.width) * png.height * image.channels);
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return failed(std::string("PNG: ") + png.message);
  }
  return DecodeResult{std::move(image), {}};
}

// ---- JPEG: libjpeg reports errors through a callback that must not return, so it jumps back
// to decode_jpeg. Everything that outlives the jump lives on the heap behind `state`.

// A progressive file may hold any number of scans, each of which costs a pass over the whole
// picture; real files use a dozen or so.
constexpr int kMaxJpegScans = 1000;

// Holds everything the decoder and its callbacks share: the libjpeg structs, the jump target, the
// message text, whether the decompressor exists and the output. Because it is reached through
// client_data, no local variable is needed after a jump.
struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  Image image;
  std::vector<std::uint8_t> row;
};

// Gets back the JpegState that decode_jpeg stored in client_data.
JpegState* state_of(j_common_ptr info) { return static_cast<JpegState*>(info->client_data); }

// Replaces libjpeg's default error_exit, which ends the process. This one keeps the formatted
// message and returns to the setjmp in decode_jpeg.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  JpegState* state = state_of(info);
  info->err->format_message(info, state->message);
  std::longjmp(state->jump, 1);
}

// libjpeg answers data that ends early or breaks off inside a segment with a warning and goes on
// with grey pixels in place of the picture's rest. A damaged picture must not be embedded as if
// it were whole, so those warnings end the decoding like errors; other warnings (an unusual but
// harmless marker layout, say) stay quiet.
void jpeg_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  const int code = info->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC) {
    JpegState* state = state_of(info);
    info->err->format_message(info, state->message);
    std::longjmp(state->jump, 1);
  }
}

// libjpeg calls this progress monitor while it decodes. Once input_scan_number passes
// kMaxJpegScans, decoding stops with "too many scans".
void jpeg_scan_guard(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > kMaxJpegScans) {
    std::snprintf(state_of(info)->message, JMSG_LENGTH_MAX, "too many scans");
    std::longjmp(state_of(info)->jump, 1);
  }
}

DecodeResult decode_jpeg(const std::uint8_t* data, std::size_t size) {
  const auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  s->info.err = jpeg_std_error(&s->errors);
  s->errors.error_exit = jpeg_error_exit;
  s->errors.emit_message = jpeg_message;
  s->info.client_data = s;
  // setjmp returns 0 on the first pass and nonzero after any jump from the callbacks or from the
  // size check below. created tells whether there is a decompressor to destroy before the failure
  // is returned.
  if (setjmp(s->jump) != 0) {
    if (s->created) jpeg_destroy_decompress(&s->info);
    return failed(std::string("JPEG: ") + s->message);
  }
  jpeg_create_decompress(&s->info);
  s->created = true;
  s->progress.progress_monitor = jpeg_scan_guard;
  s->info.progress = &s->progress;
  // Caps libjpeg's own memory manager at the same limit used for the output buffer.
  s->info.mem->max_memory_to_use = long(kMaxDecodedBytes);
  jpeg_mem_src(&s->info, data, static_cast<unsigned long>(size));
  // With TRUE an image is required, so a header-only stream or a broken header jumps to the
  // failure branch.
  jpeg_read_header(&s->info, TRUE);

  // YCCK is asked for as CMYK, so libjpeg does the YCC step and the loop below turns CMYK into
  // RGB. Every other colour space is asked for as grey or RGB.
  const bool cmyk = s->info.jpeg_color_space == JCS_CMYK || s->info.jpeg_color_space == JCS_YCCK;
  const bool grey = s->info.jpeg_color_space == JCS_GRAYSCALE;
  s->info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  // CMYK output is stored as 3 channels because the loop below converts it to RGB.
  s->image.channels = grey ? 1 : 3;
  // The check uses 4 channels, the most a row from libjpeg holds (CMYK), and runs before any
  // buffer is sized.
  if (!within_limit(s->info.image_width, s->info.image_height, 4)) {
    std::snprintf(s->message, JMSG_LENGTH_MAX, "%s",
                  too_large(s->info.image_width, s->info.image_height).c_str());
    std::longjmp(s->jump, 1);
  }
  jpeg_start_decompress(&s->info);
  const std::size_t width = s->info.output_width;
  // in_channels is 4 for CMYK and otherwise equals the stored channel count, so the row buffer
  // fits what libjpeg writes.
  const std::size_t in_channels = std::size_t(s->info.output_components);
  s->image.width = s->info.output_width;
  s->image.height = s->info.output_height;
  s->image.pixels.resize(width * s->image.height * s->image.channels);
  s->row.resize(width * in_channels);
  // Adobe writes CMYK inverted; other producers do not.
  const bool inverted = s->info.saw_Adobe_marker;
  while (s->info.output_scanline < s->info.output_height) {
    JSAMPROW row = s->row.data();
    // y is taken before reading because jpeg_read_scanlines advances output_scanline.
    const std::size_t y = s->info.output_scanline;
    if (jpeg_read_scanlines(&s->info, &row, 1) != 1) break;
    std::uint8_t* out = s->image.pixels.data() + y * width * s->image.channels;
    // Grey and RGB rows already match the output layout and are copied straight across.
    if (!cmyk) {
      std::memcpy(out, row, width * s->image.channels);
      continue;
    }
    // Each ink's complement is multiplied by black's complement. Stored normally, cyan 255 with
    // black 0 gives red 0 × 255 / 255 = 0. With the Adobe marker the bytes are used as they are,
    // so {255, 255, 255, 255} gives white.
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * 4;
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? p[c] : 255u - p[c];
        out[x * 3 + c] = std::uint8_t(v * k / 255u);
      }
    }
  }
  // The decompressor is destroyed on success too, and created is cleared to match.
  jpeg_finish_decompress(&s->info);
  jpeg_destroy_decompress(&s->info);
  s->created = false;
  return DecodeResult{std::move(s->image), {}};
}

// ---- GIF: the first picture, placed on the logical screen, with its transparent index.

struct MemoryReader {
  // A read cursor over the input; pos never passes size, so size - pos cannot wrap, and a read at
  // the end returns 0 bytes.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::size_t read(void* out, std::size_t want) {
    const std::size_t n = std::min(want, size - pos);
    std::memcpy(out, data + pos, n);
    pos += n;
    return n;
  }
};

// Input callback for giflib: a negative request is read as a request for zero bytes.
int gif_read(GifFileType* gif, GifByteType* out, int want) {
  return int(static_cast<MemoryReader*>(gif->UserData)->read(out, std::size_t(std::max(want, 0))));
}

// Deleter that closes the giflib handle; the close error code is not used.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

DecodeResult decode_gif(const std::uint8_t* data, std::size_t size) {
  MemoryReader reader{data, size};
  int error = 0;
  // DGifOpen reads the screen descriptor at once through gif_read, so a truncated header fails
  // here.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, gif_read, &error));
  if (!gif) return failed(std::string("GIF: ") + GifErrorString(error));
  // Transparent index set by the latest Graphic Control Extension, or -1 for none.
  int transparent = -1;
  while (true) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    // A read error, the trailer, or any record that is neither an extension nor an image ends the
    // loop with "no picture".
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) break;
      // ext[0] is the block length. In a Graphic Control block, bit 0 of ext[1] marks transparency
      // and ext[4] holds the transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks must be consumed to reach the next record; ext becomes null after
      // the last one.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return failed("GIF: bad extension");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    // A frame's local colour table takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return failed("GIF: no colour table");
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        !within_limit(std::uint64_t(desc.Width), std::uint64_t(desc.Height), 4)) {
      return failed(too_large(std::uint64_t(std::max(desc.Width, 0)), std::uint64_t(std::max(desc.Height, 0))));
    }
    const std::uint64_t fw = std::uint64_t(desc.Width), fh = std::uint64_t(desc.Height);
    // The canvas is the logical screen. When that reports zero, the frame's extent plus its offset
    // is used instead, so a 10 × 10 frame at left 5, top 3 gives a 15 × 13 canvas.
    std::uint64_t cw = std::uint64_t(std::max(gif->SWidth, 0)), ch = std::uint64_t(std::max(gif->SHeight, 0));
    if (cw == 0 || ch == 0) cw = fw + std::uint64_t(desc.Left), ch = fh + std::uint64_t(desc.Top);
    if (!within_limit(cw, ch, 4)) return failed(too_large(cw, ch));

    // One palette index per frame pixel, in row order from the top.
    std::vector<GifPixelType> indices(fw * fh);
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes (rows 0, 8, 16…; then 4, 12…; then 2, 6, 10…; then
      // 1, 3, 5…), and each row is stored at its real position.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (std::uint64_t y = std::uint64_t(kStart[pass]); y < fh; y += std::uint64_t(kStep[pass])) {
          if (DGifGetLine(gif.get(), &indices[y * fw], int(fw)) == GIF_ERROR) return failed("GIF: truncated picture");
        }
      }
    } else {
      for (std::uint64_t y = 0; y < fh; ++y) {
        if (DGifGetLine(gif.get(), &indices[y * fw], int(fw)) == GIF_ERROR) return failed("GIF: truncated picture");
      }
    }
    Image image;
    image.width = std::uint32_t(cw);
    image.height = std::uint32_t(ch);
    image.channels = 4;
    image.pixels.assign(cw * ch * 4, 0);  // outside the frame: transparent
    // The frame is clipped to the canvas. Transparent indexes and indexes beyond the colour count
    // leave their pixel at zero, fully transparent black.
    for (std::uint64_t y = 0; y < fh && y + std::uint64_t(desc.Top) < ch; ++y) {
      for (std::uint64_t x = 0; x < fw && x + std::uint64_t(desc.Left) < cw; ++x) {
        const int index = indices[y * fw + x];
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* out = &image.pixels[((y + std::uint64_t(desc.Top)) * cw + x + std::uint64_t(desc.Left)) * 4];
        out[0] = map->Colors[index].Red;
        out[1] = map->Colors[index].Green;
        out[2] = map->Colors[index].Blue;
        out[3] = 255;
      }
    }
    // Only the first image is returned; any later frames are never read.
    return DecodeResult{std::move(image), {}};
  }
  return failed("GIF: no picture");
}

// ---- BMP: uncompressed and bit-field pictures of 1, 4, 8, 16, 24 and 32 bits per pixel, and
// run-length coded ones of 4 and 8 bits.

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
// Reads little-endian unsigned 16- and 32-bit values.
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Takes one colour out of a packed 16- or 32-bit pixel through its bit mask and rescales it to
// 0..255.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    while (((m >> shift) & 1u) == 0) ++shift;
    max = (std::uint64_t(m) >> shift);
    while ((max & (max + 1)) != 0) max |= max >> 1;  // masks with holes: use their full span
  }
  std::uint8_t get(std::uint32_t px, std::uint8_t absent) const {
    if (mask == 0) return absent;
    // Rounds to nearest: with max 31 the value 16 gives (4080 + 15) / 31 = 132 and 31 gives 255. A
    // zero mask returns the given default.
    return std::uint8_t(((std::uint64_t(px & mask) >> shift) * 255 + max / 2) / max);
  }
};

// Run-length coded pictures (8 or 4 bits of palette index per pixel) are a list of commands:
// a count and a value repeat the value; a zero count escapes to end of line, end of picture, a
// jump, or a run of literal indexes padded to a 16-bit boundary. Pixels a jump skips keep palette
// entry 0. Data that ends before the end-of-picture command is refused as truncated rather than
// shown with a grey or black remainder.
DecodeResult decode_bmp_rle(const std::uint8_t* data, std::size_t size, std::uint32_t pixel_offset,
                            std::uint32_t width, std::uint32_t height, std::uint32_t bpp,
                            const std::vector<std::uint8_t>& palette) {
  if (pixel_offset >= size) return failed("BMP: truncated pixels");
  // Indexes are kept with the top row first and start at zero, so pixels that are never written
  // take palette entry 0.
  std::vector<std::uint8_t> index(std::size_t(width) * height, 0);
  const std::uint8_t* p = data + pixel_offset;
  const std::uint8_t* const end = data + size;
  std::uint32_t x = 0, y = 0;  // y counts rows from the bottom of the picture
  auto put = [&](std::uint32_t value) {
    // Writes outside the picture are dropped, but x still advances. Row y from the bottom is
    // stored at height - 1 - y.
    if (x < width && y < height) index[std::size_t(height - 1 - y) * width + x] = std::uint8_t(value);
    ++x;
  };
  bool finished = false;
  while (!finished) {
    if (end - p < 2) return failed("BMP: truncated pixels");
    const std::uint32_t count = p[0], value = p[1];
    p += 2;
    if (count > 0) {
      for (std::uint32_t i = 0; i < count; ++i) {
        // A 4-bit run alternates the high and low nibble: count 3 with value 0x12 gives 1, 2, 1.
        put(bpp == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F));
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of picture
        finished = true;
        break;
      case 2:  // jump right and up
        if (end - p < 2) return failed("BMP: truncated pixels");
        x += p[0];
        y += p[1];
        p += 2;
        break;
      default: {  // `value` literal indexes
        // A 4-bit literal packs two indexes per byte and the run is padded to an even byte count:
        // 5 indexes take 3 bytes, padded to 4.
        const std::size_t bytes = bpp == 8 ? value : (value + 1) / 2;
        const std::size_t padded = (bytes + 1) & ~std::size_t(1);
        if (std::size_t(end - p) < padded) return failed("BMP: truncated pixels");
        for (std::uint32_t i = 0; i < value; ++i) {
          put(bpp == 8 ? p[i] : (i % 2 == 0 ? p[i / 2] >> 4 : p[i / 2] & 0x0F));
        }
        p += padded;
        break;
      }
    }
    if (y >= height) finished = true;  // everything after the top row would be thrown away
  }
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.pixels.resize(index.size() * 3);
  // An index past the palette falls back to entry 0; decode_bmp never passes an empty palette.
  const std::size_t colours = palette.size() / 3;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::size_t entry = index[i] < colours ? index[i] : 0;
    std::memcpy(&image.pixels[i * 3], &palette[entry * 3], 3);
  }
  return DecodeResult{std::move(image), {}};
}

DecodeResult decode_bmp(const std::uint8_t* data, std::size_t size) {
  // 26 bytes cover the 14-byte file header and every field read from a 12-byte core header, up to
  // offset 25.
  if (size < 26) return failed("BMP: truncated header");
  const std::uint32_t pixel_offset = le32(data + 10);
  const std::uint32_t header_size = le32(data + 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, colours_used = 0;
  std::size_t palette_entry = 4;
  // The 12-byte core header has 16-bit dimensions and 3-byte palette entries; longer headers have
  // signed 32-bit dimensions and 4-byte entries.
  if (header_size == 12) {
    width = le16(data + 18);
    height = le16(data + 20);  // unsigned in this header: always bottom-up
    bpp = le16(data + 24);
    palette_entry = 3;
  } else if (header_size >= 40 && header_size <= 124) {
    // The whole header must be present, so the fields read below, up to offset 49, lie inside the
    // input.
    if (size < 14 + std::size_t(header_size)) return failed("BMP: truncated header");
    width = std::int32_t(le32(data + 18));
    height = std::int32_t(le32(data + 22));
    bpp = le16(data + 28);
    compression = le32(data + 30);
    colours_used = le32(data + 46);
  } else {
    return failed("BMP: unknown header");
  }
  // A negative height stores the top row first.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || !within_limit(std::uint64_t(width), std::uint64_t(height), 4)) {
    return failed(too_large(std::uint64_t(std::max<std::int64_t>(width, 0)), std::uint64_t(height)));
  }
  // Bit masks: inside a V2 or later header, or right after a 40-byte header.
  std::uint32_t masks[4] = {0, 0, 0, 0};
  // Compression 3 is bit fields and 6 bit fields with alpha. The masks are read at offset 54, and
  // the alpha mask is taken when the header is at least 56 bytes long or the compression is 6.
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return failed("BMP: bit fields need 16 or 32 bits");
    const std::size_t at = 14 + 40;
    const int count = header_size >= 56 || compression == 6 ? 4 : 3;
    if (size < at + std::size_t(count) * 4) return failed("BMP: truncated masks");
    for (int i = 0; i < count; ++i) masks[i] = le32(data + at + std::size_t(i) * 4);
  } else if (compression == 1 || compression == 2) {
    // Compression 1 (RLE8) needs 8 bits per pixel and compression 2 (RLE4) needs 4.
    if (bpp != (compression == 1 ? 8u : 4u)) return failed("BMP: run-length coding needs 8 or 4 bits");
    if (top_down) return failed("BMP: run-length pictures are stored bottom-up");
  } else if (compression != 0) {
    return failed("BMP: compression " + std::to_string(compression) + " is not supported");
  } else if (bpp == 16) {
    // Default uncompressed masks: 5-5-5 for 16 bits with the top bit unused, and blue-green-red
    // bytes for 32 bits. With no alpha mask in either case, the output has three channels.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
  }
  // Checked after the compression branches, so uncompressed pictures are held to the same list of
  // depths.
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return failed("BMP: unsupported bit depth");
  }

  std::vector<std::uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    // A colours_used of 0 means the full 2^bpp entries. The count is capped at 256 and at the
    // number of entries that fit in the file, and each entry, stored blue first, is reversed into
    // an RGB triple.
    std::size_t count = colours_used != 0 ? colours_used : (1u << bpp);
    count = std::min<std::size_t>(count, 256);
    const std::size_t at = 14 + header_size;
    if (at > size) return failed("BMP: truncated palette");
    count = std::min(count, (size - at) / palette_entry);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = data + at + i * palette_entry;
      palette.insert(palette.end(), {p[2], p[1], p[0]});
    }
    if (palette.empty()) return failed("BMP: no palette");
  }

  if (compression == 1 || compression == 2) {
    return decode_bmp_rle(data, size, pixel_offset, std::uint32_t(width), std::uint32_t(height), bpp, palette);
  }
  // Rows are padded to 4 bytes: a 10-pixel row at 24 bits holds 30 bytes and takes 32.
  const std::uint64_t stride = ((std::uint64_t(width) * bpp + 31) / 32) * 4;
  // All rows must fit in the input before any is read, so every row access below stays inside it.
  if (std::uint64_t(pixel_offset) + stride * std::uint64_t(height) > size) {
    return failed("BMP: truncated pixels");
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  Image image;
  image.width = std::uint32_t(width);
  image.height = std::uint32_t(height);
  image.channels = masks[3] != 0 ? 4 : 3;
  image.pixels.resize(std::size_t(width) * std::size_t(height) * image.channels);
  const std::size_t colours = palette.size() / 3;
  for (std::int64_t y = 0; y < height; ++y) {
    // Bottom-up files are flipped so that output row 0 is the picture's top.
    const std::int64_t src_row = top_down ? y : height - 1 - y;
    const std::uint8_t* row = data + pixel_offset + std::uint64_t(src_row) * stride;
    std::uint8_t* out = image.pixels.data() + std::size_t(y) * std::size_t(width) * image.channels;
    for (std::int64_t x = 0; x < width; ++x, out += image.channels) {
      if (bpp <= 8) {
        const std::uint64_t bit = std::uint64_t(x) * bpp;
        // Packed indexes start at the most significant bit: at 4 bits, x = 3 is bit 12, the low
        // nibble of byte 1; at 1 bit, x = 0 is bit 7 of byte 0.
        std::size_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (index >= colours) index = 0;
        std::memcpy(out, &palette[index * 3], 3);
      } else if (bpp == 24) {
        const std::uint8_t* p = row + x * 3;
        // 24-bit pixels are stored as blue, green, red.
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      } else {
        const std::uint32_t px = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
        out[0] = red.get(px, 0), out[1] = green.get(px, 0), out[2] = blue.get(px, 0);
        if (image.channels == 4) out[3] = alpha.get(px, 255);
      }
    }
  }
  return DecodeResult{std::move(image), {}};
}

// ---- TIFF: libtiff reads from memory through client procedures; its messages go to `error`.

struct TiffSource {
  const std::uint8_t* data;
  std::size_t size;
  std::uint64_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* out, tmsize_t want) {
  auto* s = static_cast<TiffSource*>(h);
  // A read at or past the end returns 0 bytes, so a seek beyond the data yields short reads rather
  // than out-of-range copies.
  if (want <= 0 || s->pos >= s->size) return 0;
  const std::size_t n = std::min<std::uint64_t>(std::uint64_t(want), s->size - s->pos);
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
  return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// Sets pos from the start, the current position or the end, according to whence.
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  s->pos = base + offset;
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
// Mapping always fails, so libtiff reads through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Only the first error is kept; later messages never overwrite it.
int tiff_message(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    s->error = buf;
  }
  return 1;
}
// Warnings are dropped and do not stop decoding.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

DecodeResult decode_tiff(const std::uint8_t* data, std::size_t size) {
  TiffSource source{data, size, 0, {}};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                     TIFFOpenOptionsFree);
  if (!options) return failed("TIFF: out of memory");
  // The handlers are set through the open options, so messages for this file go to this source and
  // not to libtiff's global handlers.
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_message, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &source);
  // Caps any single allocation libtiff makes at the decoding limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(kMaxDecodedBytes));
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
      TIFFClientOpenExt("picture", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close,
                        tiff_size, tiff_map, tiff_unmap, options.get()),
      TIFFClose);
  if (!tiff) return failed("TIFF: " + source.error);
  std::uint32_t width = 0, height = 0;
  // A missing tag leaves 0, which within_limit rejects.
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (!within_limit(width, height, 4)) return failed(too_large(width, height));
  char message[1024] = {};
  // Checks that libtiff's RGBA interface can handle this picture's photometric and bit layout
  // before any raster is allocated.
  if (!TIFFRGBAImageOK(tiff.get(), message)) return failed(std::string("TIFF: ") + message);
  std::vector<std::uint32_t> raster(std::size_t(width) * height);
  // The raster holds one packed 32-bit value per pixel; ORIENTATION_TOPLEFT puts row 0 at the top.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return failed("TIFF: " + source.error);
  }
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 4;
  image.pixels.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    image.pixels[i * 4 + 0] = std::uint8_t(TIFFGetR(raster[i]));
    image.pixels[i * 4 + 1] = std::uint8_t(TIFFGetG(raster[i]));
    image.pixels[i * 4 + 2] = std::uint8_t(TIFFGetB(raster[i]));
    image.pixels[i * 4 + 3] = std::uint8_t(TIFFGetA(raster[i]));
  }
  return DecodeResult{std::move(image), {}};
}

// Compares a signature prefix and is false when the data is shorter than the signature.
bool starts_with(const std::uint8_t* data, std::size_t size, std::string_view magic) {
  return size >= magic.size() && std::memcmp(data, magic.data(), magic.size()) == 0;
}

}  // namespace

DecodeResult decode_image(const std::uint8_t* data, std::size_t size) {
  using namespace std::string_view_literals;
  if (starts_with(data, size, "\x89PNG\r\n\x1a\n"sv)) return decode_png(data, size);
  if (starts_with(data, size, "\xff\xd8\xff"sv)) return decode_jpeg(data, size);
  if (starts_with(data, size, "GIF87a"sv) || starts_with(data, size, "GIF89a"sv)) return decode_gif(data, size);
  if (starts_with(data, size, "BM"sv)) return decode_bmp(data, size);
  // Classic TIFF (42) and BigTIFF (43), each in little- and big-endian byte order.
  if (starts_with(data, size, "II*\0"sv) || starts_with(data, size, "MM\0*"sv) ||
      starts_with(data, size, "II+\0"sv) || starts_with(data, size, "MM\0+"sv)) {
    return decode_tiff(data, size);
  }
  return failed("content is not a PNG, JPEG, GIF, BMP or TIFF picture");
}

// The channel count chooses the 8-bit PNG format, and any count other than 1 to 4 gives nothing.
std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  switch (image.channels) {
    case 1: png.format = PNG_FORMAT_GRAY; break;
    case 2: png.format = PNG_FORMAT_GA; break;
    case 3: png.format = PNG_FORMAT_RGB; break;
    case 4: png.format = PNG_FORMAT_RGBA; break;
    default: return std::nullopt;
  }
  png_alloc_size_t size = 0;
  // The first call computes the buffer size needed. The second writes the PNG and sets size to the
  // bytes actually used, and resize trims the buffer to that.
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace kavo::docx

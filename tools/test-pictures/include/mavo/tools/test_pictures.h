#pragma once
// Pictures made with the codec libraries, for the tests of everything that takes
// pictures from outside: every format large and small, and the ways files go wrong
// (truncated, damaged, lying about their size).
#include <cstdint>
#include <string_view>
#include <vector>

namespace mavo::tools::pictures {

using Bytes = std::vector<uint8_t>;

struct Colour {
  uint8_t r, g, b, a;
};
inline constexpr Colour kRose{200, 40, 90, 255};

Bytes png(uint32_t w, uint32_t h, Colour c = kRose, bool sixteen_bit_grey = false);
// A PNG whose header claims w x h, with a valid header checksum.
Bytes png_claiming(uint32_t w, uint32_t h);

struct JpegOptions {
  bool progressive = false;
  bool metadata = false;  // an EXIF orientation and an ICC profile
  bool cmyk = false;      // inverted CMYK with an Adobe marker, as photo editors write it
  bool scan_per_coefficient = false;  // progressive, 192 valid scans: one per component and coefficient
  bool arithmetic = false;            // arithmetic coding in place of Huffman
  int restart_rows = 0;               // a restart marker every this many rows of blocks
};
Bytes jpeg(uint32_t w, uint32_t h, Colour c = kRose, JpegOptions opt = {});
// A JPEG whose frame header claims w x h.
Bytes jpeg_claiming(uint16_t w, uint16_t h, JpegOptions opt = {});

// Frames of w x h; the first is colour 1 (rose), the rest colour 2, index 0 transparent.
Bytes gif(int w, int h, int frames, bool interlace = false);
Bytes gif_claiming(uint16_t w, uint16_t h);
// A GIF whose first frame claims w x h on a 2 x 2 canvas.
Bytes gif_frame_claiming(uint16_t w, uint16_t h);

Bytes webp(int w, int h, bool lossless, Colour c = kRose);
// A lossless WebP whose header claims 16384 x 16384.
Bytes webp_claiming_huge();
// An animated WebP of w x h: a rose frame, then a green one.
Bytes animated_webp(int w, int h);

Bytes truncated(Bytes b);  // the first half
Bytes damaged(Bytes b);    // every seventh byte of the last two thirds flipped
Bytes text(std::string_view s);

// What a JPEG holds, read back with libjpeg.
struct Decoded {
  uint32_t w = 0, h = 0;
  int components = 0;
  bool subsampled = true;
  bool progressive = true;
  Colour centre{};
  std::vector<int> app_markers;
  int luma_q0 = 0;
};
Decoded read_back(const Bytes& b);

}  // namespace mavo::tools::pictures

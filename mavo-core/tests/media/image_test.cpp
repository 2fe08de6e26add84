// The picture worker against pictures made here with the same codec libraries: every
// format large and small, damaged, truncated and lying about its size.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <random>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include "mavo/core/media/image.h"

namespace {

using mavo::core::media::EncodedImage;
using mavo::core::media::reencode_image;
using Bytes = std::vector<uint8_t>;

struct Colour {
  uint8_t r, g, b, a;
};
constexpr Colour kRose{200, 40, 90, 255};

Bytes png(uint32_t w, uint32_t h, Colour c = kRose, bool sixteen_bit_grey = false) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  Bytes px;
  if (sixteen_bit_grey) {
    img.format = PNG_FORMAT_LINEAR_Y;
    std::vector<uint16_t> grey(static_cast<size_t>(w) * h, static_cast<uint16_t>(c.g * 257));
    px.resize(grey.size() * 2);
    std::memcpy(px.data(), grey.data(), px.size());
  } else {
    img.format = PNG_FORMAT_RGBA;
    px.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = c.r;
      px[i + 1] = c.g;
      px[i + 2] = c.b;
      px[i + 3] = c.a;
    }
  }
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// A PNG whose header claims w x h, with a valid header checksum.
Bytes png_claiming(uint32_t w, uint32_t h) {
  Bytes b = png(1, 1);
  auto put32 = [&](size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  };
  put32(16, w);
  put32(20, h);
  put32(29, static_cast<uint32_t>(crc32(0, b.data() + 12, 17)));
  return b;
}

struct JpegOptions {
  bool progressive = false;
  bool metadata = false;  // an EXIF orientation and an ICC profile
  bool cmyk = false;      // inverted CMYK with an Adobe marker, as photo editors write it
};

Bytes jpeg(uint32_t w, uint32_t h, Colour c = kRose, JpegOptions opt = {}) {
  jpeg_compress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &buf, &size);
  ci.image_width = w;
  ci.image_height = h;
  const int n = opt.cmyk ? 4 : 3;
  ci.input_components = n;
  ci.in_color_space = opt.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, 90, TRUE);
  if (opt.progressive) jpeg_simple_progression(&ci);
  jpeg_start_compress(&ci, TRUE);
  if (opt.metadata) {
    // Orientation 6 (rotate 90) in a minimal big-endian TIFF block.
    const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&ci, JPEG_APP0 + 1, exif, sizeof exif);
    Bytes icc(200, 0x11);
    jpeg_write_icc_profile(&ci, icc.data(), static_cast<unsigned>(icc.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(w) * n);
  for (uint32_t x = 0; x < w; ++x) {
    if (opt.cmyk) {
      // Inverted: k' = max channel, the others scaled against it.
      const int k = std::max({c.r, c.g, c.b});
      row[x * 4] = static_cast<uint8_t>((c.r * 255 + k / 2) / k);
      row[x * 4 + 1] = static_cast<uint8_t>((c.g * 255 + k / 2) / k);
      row[x * 4 + 2] = static_cast<uint8_t>((c.b * 255 + k / 2) / k);
      row[x * 4 + 3] = static_cast<uint8_t>(k);
    } else {
      row[x * 3] = c.r;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.b;
    }
  }
  while (ci.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  Bytes out(buf, buf + size);
  jpeg_destroy_compress(&ci);
  std::free(buf);
  return out;
}

// A JPEG whose frame header claims w x h.
Bytes jpeg_claiming(uint16_t w, uint16_t h) {
  Bytes b = jpeg(8, 8);
  for (size_t i = 2; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      b[i + 5] = static_cast<uint8_t>(h >> 8);
      b[i + 6] = static_cast<uint8_t>(h);
      b[i + 7] = static_cast<uint8_t>(w >> 8);
      b[i + 8] = static_cast<uint8_t>(w);
      return b;
    }
  }
  ADD_FAILURE() << "no frame header";
  return b;
}

int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Frames of w x h; the first is colour 1 (rose), the rest colour 2, index 0 transparent.
Bytes gif(int w, int h, int frames, bool interlace = false) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  GifColorType colours[4] = {{0, 0, 0}, {kRose.r, kRose.g, kRose.b}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(g, true);
  EXPECT_EQ(EGifPutScreenDesc(g, w, h, 2, 0, map), GIF_OK);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int f = 0; f < frames; ++f) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = 1;
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EXPECT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr), GIF_OK);
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f == 0 ? 1 : 2));
    for (int y = 0; y < h; ++y) EXPECT_EQ(EGifPutLine(g, line.data(), w), GIF_OK);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

Bytes gif_claiming(uint16_t w, uint16_t h) {
  Bytes b = gif(2, 2, 1);
  b[6] = static_cast<uint8_t>(w);
  b[7] = static_cast<uint8_t>(w >> 8);
  b[8] = static_cast<uint8_t>(h);
  b[9] = static_cast<uint8_t>(h >> 8);
  return b;
}

Bytes webp(int w, int h, bool lossless, Colour c = kRose) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = c.a;
  }
  uint8_t* out = nullptr;
  size_t size = lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out)
                         : WebPEncodeRGBA(px.data(), w, h, w * 4, 90, &out);
  Bytes b(out, out + size);
  WebPFree(out);
  return b;
}

// A lossless WebP whose header claims 16384 x 16384.
Bytes webp_claiming_huge() {
  Bytes b = webp(4, 4, true);
  // Simple-format file: RIFF header, "VP8L", chunk size, then 0x2F and 14+14 bits of size.
  EXPECT_EQ(std::memcmp(b.data() + 12, "VP8L", 4), 0);
  const uint32_t bits = 16383u | (16383u << 14);
  const size_t at = 21;
  b[at] = static_cast<uint8_t>(bits);
  b[at + 1] = static_cast<uint8_t>(bits >> 8);
  b[at + 2] = static_cast<uint8_t>(bits >> 16);
  b[at + 3] = static_cast<uint8_t>((b[at + 3] & 0xF0) | ((bits >> 24) & 0x0F));
  return b;
}

// A GIF whose first frame claims w x h on a 2 x 2 canvas.
Bytes gif_frame_claiming(uint16_t w, uint16_t h) {
  Bytes b = gif(2, 2, 1);
  EXPECT_EQ(b[33], 0x2C);
  b[38] = static_cast<uint8_t>(w);
  b[39] = static_cast<uint8_t>(w >> 8);
  b[40] = static_cast<uint8_t>(h);
  b[41] = static_cast<uint8_t>(h >> 8);
  return b;
}

void put_le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_chunk(Bytes& b, std::string_view tag, const Bytes& payload) {
  b.insert(b.end(), tag.begin(), tag.end());
  put_le(b, static_cast<uint32_t>(payload.size()), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) b.push_back(0);
}

// An animated WebP of w x h: a rose frame, then a green one.
Bytes animated_webp(int w, int h) {
  Bytes body = {'W', 'E', 'B', 'P'};
  Bytes vp8x;
  put_le(vp8x, 0x02 | 0x10, 1);  // animation, alpha
  put_le(vp8x, 0, 3);
  put_le(vp8x, static_cast<uint32_t>(w - 1), 3);
  put_le(vp8x, static_cast<uint32_t>(h - 1), 3);
  put_chunk(body, "VP8X", vp8x);
  Bytes anim;
  put_le(anim, 0, 4);
  put_le(anim, 0, 2);
  put_chunk(body, "ANIM", anim);
  for (Colour c : {kRose, Colour{0, 255, 0, 255}}) {
    const Bytes still = webp(w, h, true, c);
    Bytes frame;
    put_le(frame, 0, 3);
    put_le(frame, 0, 3);
    put_le(frame, static_cast<uint32_t>(w - 1), 3);
    put_le(frame, static_cast<uint32_t>(h - 1), 3);
    put_le(frame, 100, 3);
    put_le(frame, 0, 1);
    frame.insert(frame.end(), still.begin() + 12, still.end());
    put_chunk(body, "ANMF", frame);
  }
  Bytes out = {'R', 'I', 'F', 'F'};
  put_le(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes truncated(Bytes b) {
  b.resize(b.size() / 2);
  return b;
}

Bytes damaged(Bytes b) {
  for (size_t i = b.size() / 3; i < b.size() - 4; i += 7) b[i] ^= 0x5A;
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a produced JPEG must be, read back with libjpeg.
struct Decoded {
  uint32_t w = 0, h = 0;
  int components = 0;
  bool subsampled = true;
  bool progressive = true;
  Colour centre{};
  std::vector<int> app_markers;
  int luma_q0 = 0;
};

Decoded read_back(const Bytes& b) {
  jpeg_decompress_struct ci{};
  jpeg_error_mgr err{};
  ci.err = jpeg_std_error(&err);
  jpeg_create_decompress(&ci);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&ci, JPEG_APP0 + m, 0xFFFF);
  jpeg_mem_src(&ci, b.data(), b.size());
  jpeg_read_header(&ci, TRUE);
  Decoded d;
  d.components = ci.num_components;
  d.progressive = ci.progressive_mode;
  d.subsampled = false;
  for (int c = 0; c < ci.num_components; ++c)
    if (ci.comp_info[c].h_samp_factor != 1 || ci.comp_info[c].v_samp_factor != 1) d.subsampled = true;
  for (auto* m = ci.marker_list; m != nullptr; m = m->next) d.app_markers.push_back(m->marker);
  d.luma_q0 = ci.quant_tbl_ptrs[0] != nullptr ? ci.quant_tbl_ptrs[0]->quantval[0] : -1;
  ci.out_color_space = JCS_RGB;
  jpeg_start_decompress(&ci);
  d.w = ci.output_width;
  d.h = ci.output_height;
  std::vector<uint8_t> row(static_cast<size_t>(d.w) * 3);
  while (ci.output_scanline < ci.output_height) {
    const bool middle = ci.output_scanline == d.h / 2;
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&ci, &r, 1);
    if (middle) d.centre = {row[d.w / 2 * 3], row[d.w / 2 * 3 + 1], row[d.w / 2 * 3 + 2], 255};
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return d;
}

void expect_plain_jfif(const Bytes& b) {
  ASSERT_GT(b.size(), 20u);
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
  EXPECT_EQ(b[b.size() - 2], 0xFF);
  EXPECT_EQ(b[b.size() - 1], 0xD9);
  const Decoded d = read_back(b);
  EXPECT_EQ(d.components, 3);
  EXPECT_FALSE(d.subsampled);
  EXPECT_FALSE(d.progressive);
  EXPECT_EQ(d.app_markers, std::vector<int>{JPEG_APP0});  // no EXIF, no ICC
  EXPECT_EQ(d.luma_q0, (16 * 44 + 50) / 100);             // quality 78
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  uint32_t w = 0, h = 0;                // expected size on success
  std::optional<Colour> colour;         // the centre pixel, when the picture is one colour
  std::string error_contains;           // non-empty: expect a failure with this text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Colour kPngTransparentRose{200, 40, 90, 0};
constexpr Colour kGreyPng{90, 90, 90, 255};

std::vector<Case> cases() {
  const std::string open = std::string(mavo::core::media::kOpenFailed);
  return {
      {"png_small_transparent", [] { return png(100, 100, kPngTransparentRose); }, 100, 100, kRose, {}},
      {"png_exactly_1280", [] { return png(1280, 1280); }, 1280, 1280, kRose, {}},
      {"png_1281x10", [] { return png(1281, 10); }, 1280, 10, kRose, {}},
      {"png_4000x3000", [] { return png(4000, 3000); }, 1280, 960, kRose, {}},
      {"png_3000x2_never_zero", [] { return png(3000, 2); }, 1280, 1, kRose, {}},
      {"png_16_bit_grey", [] { return png(300, 200, {0, 90, 0, 255}, true); }, 300, 200, std::nullopt, {}},
      {"png_1x1", [] { return png(1, 1); }, 1, 1, kRose, {}},
      {"jpeg_800x600_still_reencoded", [] { return jpeg(800, 600); }, 800, 600, kRose, {}},
      {"jpeg_with_exif_and_icc", [] { return jpeg(300, 100, kRose, {.metadata = true}); }, 300, 100, kRose, {}},
      {"jpeg_progressive_2000x1000", [] { return jpeg(2000, 1000, kRose, {.progressive = true}); }, 1280, 640,
       kRose, {}},
      {"gif_one_frame", [] { return gif(64, 48, 1); }, 64, 48, kRose, {}},
      {"gif_3000_frames_first_only", [] { return gif(16, 16, 3000); }, 16, 16, kRose, {}},
      {"gif_interlaced", [] { return gif(40, 30, 1, true); }, 40, 30, kRose, {}},
      {"gif_wide_1500x20", [] { return gif(1500, 20, 2); }, 1280, 17, kRose, {}},
      {"webp_lossy", [] { return webp(300, 200, false); }, 300, 200, kRose, {}},
      {"webp_lossless_2000x100", [] { return webp(2000, 100, true); }, 1280, 64, kRose, {}},

      {"webp_animated_first_frame", [] { return animated_webp(40, 30); }, 40, 30, kRose, {}},
      {"jpeg_cmyk", [] { return jpeg(64, 32, kRose, {.cmyk = true}); }, 64, 32, kRose, {}},

      {"empty", [] { return Bytes{}; }, 0, 0, {}, open},
      {"text", [] { return text("hello, this is not a picture at all"); }, 0, 0, {}, open + "unrecognised"},
      {"bmp", [] { return text("BM\x46\0\0\0\0\0\0\0\x36\0\0\0"); }, 0, 0, {}, open + "unsupported image format: BMP"},
      {"tiff", [] { return text(std::string_view("II*\0\x08\0\0\0", 8)); }, 0, 0, {}, open + "unsupported"},
      {"signature_only_png", [] { return text("\x89PNG\r\n\x1a\n"); }, 0, 0, {}, open},
      {"signature_only_jpeg", [] { return text("\xff\xd8\xff"); }, 0, 0, {}, open},
      {"signature_only_gif", [] { return text("GIF89a"); }, 0, 0, {}, open},
      {"signature_only_webp", [] { return text("RIFF\0\0\0\0WEBP"); }, 0, 0, {}, open},
      {"png_truncated", [] { return truncated(png(300, 300)); }, 0, 0, {}, open},
      {"png_damaged", [] { return damaged(png(300, 300)); }, 0, 0, {}, open},
      {"jpeg_truncated", [] { return truncated(jpeg(300, 300)); }, 0, 0, {}, open},
      {"jpeg_damaged_header", [] { Bytes b = jpeg(64, 64); b.resize(40); b.push_back(0xFF); b.push_back(0xC0); return b; },
       0, 0, {}, open},
      {"gif_truncated", [] { return truncated(gif(200, 200, 1)); }, 0, 0, {}, open},
      {"gif_header_only", [] { Bytes b = gif(8, 8, 1); b.resize(13 + 12); b.push_back(0x3B); return b; }, 0, 0, {},
       open + "GIF without a picture"},
      {"webp_truncated", [] { return truncated(webp(300, 300, false)); }, 0, 0, {}, open},
      {"webp_damaged", [] { return damaged(webp(300, 300, true)); }, 0, 0, {}, open},
      {"png_claims_100000_square", [] { return png_claiming(100000, 100000); }, 0, 0, {}, open + "decoding 100000x100000"},
      {"png_claims_zero_width", [] { return png_claiming(0, 10); }, 0, 0, {}, open},
      {"jpeg_claims_60000_square", [] { return jpeg_claiming(60000, 60000); }, 0, 0, {}, open + "decoding 60000x60000"},
      {"gif_claims_65535_square", [] { return gif_claiming(65535, 65535); }, 0, 0, {}, open + "decoding 65535x65535"},
      {"png_claims_just_over_budget", [] { return png_claiming(11586, 11586); }, 0, 0, {}, "needs 536941584 bytes, more than the budget of 536870912"},
      {"png_claims_side_over_limit", [] { return png_claiming(2000000, 1); }, 0, 0, {}, open},
      {"gif_frame_claims_65535_square", [] { return gif_frame_claiming(65535, 65535); }, 0, 0, {},
       open + "decoding 65535x65535"},
      {"gif_frame_beyond_canvas", [] { return gif_frame_claiming(300, 300); }, 0, 0, {}, open},
      {"webp_animated_truncated", [] { return truncated(animated_webp(40, 30)); }, 0, 0, {}, open},
      {"webp_claims_16384_square", webp_claiming_huge, 0, 0, {}, open + "decoding 16384x16384"},
  };
}

class Reencode : public testing::TestWithParam<Case> {};

TEST_P(Reencode, SizeFormatOrErrorText) {
  const Case& c = GetParam();
  const Bytes input = c.make();
  const auto r = reencode_image(input);
  if (!c.error_contains.empty()) {
    ASSERT_FALSE(r) << "expected a failure";
    EXPECT_TRUE(r.error().starts_with(mavo::core::media::kOpenFailed)) << r.error();
    EXPECT_NE(r.error().find(c.error_contains), std::string::npos) << r.error();
    return;
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, c.w);
  EXPECT_EQ(r->height, c.h);
  expect_plain_jfif(r->jpeg);
  const Decoded d = read_back(r->jpeg);
  EXPECT_EQ(d.w, c.w);
  EXPECT_EQ(d.h, c.h);
  if (c.colour) {
    EXPECT_NEAR(d.centre.r, c.colour->r, 8);
    EXPECT_NEAR(d.centre.g, c.colour->g, 8);
    EXPECT_NEAR(d.centre.b, c.colour->b, 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Reencode, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Reencode, BoundedSizes) {
  using mavo::core::media::bounded_size;
  const std::pair<uint32_t, uint32_t> table[][2] = {
      {{1280, 1280}, {1280, 1280}}, {{1281, 10}, {1280, 10}}, {{4000, 3000}, {1280, 960}},
      {{3000, 2}, {1280, 1}},       {{2, 3000}, {1, 1280}},   {{1, 1}, {1, 1}},
      {{65535, 65535}, {1280, 1280}}, {{1920, 1080}, {1280, 720}}, {{1000, 1281}, {999, 1280}},
  };
  for (const auto& [in, want] : table)
    EXPECT_EQ(bounded_size(in.first, in.second), want) << in.first << "x" << in.second;
}

// Every prefix of a real file fails cleanly or decodes; none crashes.
TEST(Reencode, EveryTruncationOfSmallFilesIsSafe) {
  for (const Bytes& full : {png(20, 20), jpeg(20, 20, kRose, {.progressive = true}), gif(20, 20, 3), webp(20, 20, false),
                            webp(20, 20, true)}) {
    for (size_t n = 0; n < full.size(); ++n) {
      const auto r = reencode_image(std::span(full.data(), n));
      if (!r) {
        EXPECT_TRUE(r.error().starts_with(mavo::core::media::kOpenFailed)) << r.error();
      }
    }
  }
}

// Random damage anywhere in small files of every kind: an error or a picture, never a
// crash (the sanitizers watch the decoders' use of our buffers).
TEST(Reencode, RandomDamageIsSafe) {
  std::mt19937 rng(1234);
  const std::vector<Bytes> files = {png(24, 24), jpeg(24, 24), jpeg(24, 24, kRose, {.progressive = true}),
                                    gif(24, 24, 3, true), webp(24, 24, false), webp(24, 24, true),
                                    animated_webp(24, 24)};
  for (const Bytes& full : files) {
    for (int round = 0; round < 150; ++round) {
      Bytes b = full;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      const auto r = reencode_image(b);
      if (r) {
        EXPECT_LE(r->width, 1280u);
        EXPECT_LE(r->height, 1280u);
      } else {
        EXPECT_TRUE(r.error().starts_with(mavo::core::media::kOpenFailed)) << r.error();
      }
    }
  }
}

TEST(Reencode, RunsOnTheBlockingPool) {
  boost::asio::io_context io;
  std::vector<std::optional<std::expected<EncodedImage, std::string>>> results(3);
  const std::vector<Bytes> inputs = {png(2000, 500), text("nope"), gif(10, 10, 2)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i].emplace(co_await mavo::core::media::reencode_image_async(inputs[i]));
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_TRUE(results[0] && *results[0]);
  EXPECT_EQ((*results[0])->width, 1280u);
  EXPECT_EQ((*results[0])->height, 320u);
  ASSERT_TRUE(results[1] && !*results[1]);
  EXPECT_TRUE(results[1]->error().starts_with(mavo::core::media::kOpenFailed));
  ASSERT_TRUE(results[2] && *results[2]);
  EXPECT_EQ((*results[2])->width, 10u);
}

}  // namespace

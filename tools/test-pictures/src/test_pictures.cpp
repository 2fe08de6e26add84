// Test pictures, written with the same codec libraries the program reads them with.
#include "mavo/tools/test_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace mavo::tools::pictures {

Bytes png(uint32_t w, uint32_t h, Colour c, bool sixteen_bit_grey) {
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


Bytes jpeg(uint32_t w, uint32_t h, Colour c, JpegOptions opt) {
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
  ci.arith_code = opt.arithmetic ? TRUE : FALSE;
  ci.restart_in_rows = opt.restart_rows;
  std::vector<jpeg_scan_info> scans;
  if (opt.scan_per_coefficient) {
    for (int comp = 0; comp < n; ++comp)
      for (int k = 0; k < 64; ++k) scans.push_back(jpeg_scan_info{1, {comp}, k, k, 0, 0});
    ci.scan_info = scans.data();
    ci.num_scans = static_cast<int>(scans.size());
  }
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
Bytes jpeg_claiming(uint16_t w, uint16_t h, JpegOptions opt) {
  Bytes b = jpeg(8, 8, kRose, opt);
  for (size_t i = 2; i + 8 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2 || b[i + 1] == 0xC9 || b[i + 1] == 0xCA)) {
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

static int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Frames of w x h; the first is colour 1 (rose), the rest colour 2, index 0 transparent.
Bytes gif(int w, int h, int frames, bool interlace) {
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

Bytes webp(int w, int h, bool lossless, Colour c) {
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

static void put_le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

static void put_chunk(Bytes& b, std::string_view tag, const Bytes& payload) {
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

}  // namespace mavo::tools::pictures

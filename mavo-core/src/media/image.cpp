/*
 * Turns picture bytes into a baseline JPEG whose sides stay within a limit. reencode_image passes
 * the input to decode, which picks a JPEG, PNG, WebP or GIF decoder by the leading bytes; each
 * decoder fills an Rgba and returns an error text that is empty on success. Sizes read from a
 * header go through check_size before the pixel buffer is allocated. The picture is then shrunk by
 * resample if bounded_size asks for it, and handed to encode_jpeg. Alpha is dropped on that path,
 * not blended. libjpeg reports failure by a jump back into the calling function, the other
 * libraries by return values.
 */
#include "mavo/core/media/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

#include "mavo/core/runtime/blocking.h"

namespace mavo::core::media {
namespace {

// Decoded pixels, always 8-bit RGBA, rows packed.
struct Rgba {
  // After a failed decode these fields may not agree with each other, so the error text has to be
  // looked at first. After success px holds w * h * 4 bytes.
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> px;
};

// No decoder here goes past this on a side; it also keeps the resampling tables small.
constexpr uint64_t kMaxDecodeSide = 1'000'000;
// A progressive JPEG with more scans than this is a decoding-time bomb, not a photo
// (encoders write about ten).
constexpr int kMaxJpegScans = 100;
// Every scan goes over the whole picture again, so a large picture gets fewer of them.
constexpr uint64_t kMaxJpegScanPixels = 32 * (kDecodeBudget / 4);
// Whatever the file holds, decoding one JPEG stops after this much CPU time.
constexpr double kMaxJpegSeconds = 30;

// Counts CPU time of the calling thread, so waiting or being scheduled out is not charged to a
// picture. A deadline made from it means something on that same thread alone.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Returns an empty string when the size is acceptable. buffers is how many full RGBA canvases the
// decoder holds at once: 1000x1000 with two of them counts as 8,000,000 bytes.
std::string check_size(uint64_t w, uint64_t h, uint64_t buffers = 1) {
  if (w == 0 || h == 0) return "the picture has no pixels (" + std::to_string(w) + "x" + std::to_string(h) + ")";
  if (w > kMaxDecodeSide || h > kMaxDecodeSide)
    return "the picture is " + std::to_string(w) + "x" + std::to_string(h) + " pixels, more than " +
           std::to_string(kMaxDecodeSide) + " on a side";
  // The side check above has to come first: it keeps this product small enough for 64 bits. At the
  // limit, 1,000,000 x 1,000,000 x 4 x 2 is 8e12.
  const uint64_t need = w * h * 4 * buffers;
  if (need > kDecodeBudget)
    return "decoding " + std::to_string(w) + "x" + std::to_string(h) + " pixels needs " + std::to_string(need) +
           " bytes, more than the budget of " + std::to_string(kDecodeBudget);
  return {};
}

// ---- JPEG (decoding and encoding share the error handling) ----

struct JpegErr {
  // Must stay the first member: libjpeg hands back a pointer to pub, and the callbacks cast it to
  // JpegErr to reach the fields below.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
  double deadline = 0;  // thread CPU seconds; decoding only
};

// libjpeg requires that error_exit does not return. The text is formatted into msg before the
// jump, because the setjmp branch in decode_jpeg or encode_jpeg builds its result from it.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jump, 1);
}

// Warnings that leave every pixel as the file meant it: bytes skipped between markers
// (common in camera files) and metadata that is not used here. Every other warning means
// that pixels are missing or made up (data cut short by a marker or the end of the file,
// bad codes, a broken progression), and libjpeg would go on filling the picture with
// grey: that is damage.
bool harmless_jpeg_warning(int code) {
  return code == JWRN_EXTRANEOUS_DATA || code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR ||
         code == JWRN_BOGUS_ICC;
}

// libjpeg passes a negative level for a warning and zero or more for trace messages, which are
// dropped here. A harmful warning takes the same way out as a fatal error, so a damaged picture is
// refused rather than returned partly grey.
void jpeg_warn(j_common_ptr c, int level) {
  if (level < 0 && !harmless_jpeg_warning(c->err->msg_code)) jpeg_fail(c);
}

// Called at least once per row of blocks, whichever pass is running. Nothing here may
// own memory: the jump skips destructors.
void jpeg_progress(j_common_ptr c) {
  // The cast below is valid for a decompressor alone; the error manager type is shared with the
  // encoder.
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  // The scan number is widened to 64 bits so that the product with width and height cannot wrap. A
  // picture of kDecodeBudget / 4 pixels may have 32 scans; one with a quarter of those pixels
  // would get 128, so the plain limit of 100 stops it first.
  const auto scans = static_cast<uint64_t>(std::max(d->input_scan_number, 0));
  if (scans > kMaxJpegScans) {
    std::snprintf(e->msg, sizeof e->msg, "more than %d scans in the JPEG", kMaxJpegScans);
  } else if (scans * d->image_width * d->image_height > kMaxJpegScanPixels) {
    std::snprintf(e->msg, sizeof e->msg, "%llu scans of %ux%u pixels are too much work",
                  static_cast<unsigned long long>(scans), d->image_width, d->image_height);
  } else if (thread_cpu_seconds() > e->deadline) {
    std::snprintf(e->msg, sizeof e->msg, "decoding the JPEG took too long");
  } else {
    // The normal case. The branches above have each written a message, and fall out to the jump
    // below.
    return;
  }
  std::longjmp(e->jump, 1);
}

// Every block of every component costs at least one bit of Huffman-coded data (a DC
// code), so a file shorter than that cannot hold the picture its header claims: it is
// refused before anything is allocated for the pixels. Arithmetic coding has no such floor.
std::string check_jpeg_data(const jpeg_decompress_struct& cinfo, size_t bytes) {
  // The block counts used below are filled in by jpeg_read_header, so this can be called only
  // after it.
  if (cinfo.arith_code) return {};
  uint64_t blocks = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci)
    blocks += static_cast<uint64_t>(cinfo.comp_info[ci].width_in_blocks) * cinfo.comp_info[ci].height_in_blocks;
  // Compares blocks with bits. A 1000x1000 picture with three full-size components has 125 * 125 *
  // 3 = 46875 blocks, so 5860 bytes pass (46880 bits) and 5859 do not (46872 bits).
  if (blocks <= 8 * static_cast<uint64_t>(bytes)) return {};
  return std::to_string(bytes) + " bytes of JPEG cannot hold " + std::to_string(cinfo.image_width) + "x" +
         std::to_string(cinfo.image_height) + " pixels: the data is cut short";
}

// Converts in place, reading the fourth byte of each pixel as K and leaving it as opaque alpha.
// With inverted set, 255 means no ink: v = 200 and k = 128 give 200 * 128 / 255 = 100. Otherwise 0
// means no ink, and v = 55 with k = 127 gives the same 100.
void cmyk_to_rgba(Rgba& img, bool inverted) {
  for (size_t i = 0; i + 3 < img.px.size(); i += 4) {
    // Read once before the loop, since all three channels need K and its byte is overwritten
    // afterwards.
    unsigned k = img.px[i + 3];
    for (size_t ch = 0; ch < 3; ++ch) {
      unsigned v = img.px[i + ch];
      img.px[i + ch] = static_cast<uint8_t>(inverted ? v * k / 255 : (255 - v) * (255 - k) / 255);
    }
    img.px[i + 3] = 255;
  }
}

std::string decode_jpeg(std::span<const uint8_t> in, Rgba& out) {
  // Zeroed so that jpeg_destroy_decompress in the error branch finds a null memory manager, and
  // does nothing, if the failure comes before creation has finished.
  jpeg_decompress_struct cinfo{};
  JpegErr err{};
  jpeg_progress_mgr progress{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_warn;
  progress.progress_monitor = jpeg_progress;
  // Returns 0 when first called, and nonzero when a callback jumps here. It must come before the
  // first libjpeg call that can fail, and this function must not return while the library may
  // still jump to it.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return err.msg;
  }
  // An absolute point on the thread's CPU clock: a thread that has already used 12 seconds gets a
  // deadline of 42.
  err.deadline = thread_cpu_seconds() + kMaxJpegSeconds;
  jpeg_create_decompress(&cinfo);
  // Set after creation, because jpeg_create_decompress makes the memory manager and clears most of
  // the struct, including progress. The limit concerns libjpeg's own arrays, such as the
  // coefficients of a progressive picture, not the pixel buffer below.
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeBudget);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, in.data(), static_cast<unsigned long>(in.size()));
  jpeg_read_header(&cinfo, TRUE);
  {
    // The enclosing block ends the life of this string before decoding goes on; a later jump over
    // a live string would skip its destructor.
    std::string e = check_size(cinfo.image_width, cinfo.image_height);
    if (e.empty()) e = check_jpeg_data(cinfo, in.size());
    if (!e.empty()) {
      jpeg_destroy_decompress(&cinfo);
      return e;
    }
  }
  // libjpeg can turn YCCK into CMYK but neither of them into RGB, so those files come out as CMYK
  // and are converted at the end. Both output forms take four bytes per pixel, so one buffer size
  // and one row stride serve both.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // For a file with several scans this call reads them all before it returns, with the progress
  // callback watching the limits.
  jpeg_start_decompress(&cinfo);
  out.w = cinfo.output_width;
  out.h = cinfo.output_height;
  try {
    // Caught here rather than left to reencode_image, because the decompressor has to be destroyed
    // on the way out.
    out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return "out of memory";
  }
  // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
  // from it on each turn.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.px.data() + static_cast<size_t>(cinfo.output_scanline) * out.w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // CMYK files that carry an Adobe marker store their ink values inverted.
  const bool inverted = cinfo.saw_Adobe_marker;
  // Whatever follows the last scan does not matter to the picture.
  jpeg_destroy_decompress(&cinfo);
  if (cmyk) cmyk_to_rgba(out, inverted);
  return {};
}

// Holds what the encoder shares with libjpeg. The library allocates buf with malloc, so it is
// released with free and not with delete.
struct JpegSink {
  JpegErr err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

// Stands in for libjpeg's default handler, which prints to stderr. Encoder warnings are dropped;
// real errors still go through jpeg_fail.
void jpeg_quiet(j_common_ptr, int) {}

// Baseline, quality 78, no chroma subsampling, the standard Huffman tables, a JFIF 1.02
// header and nothing else: no EXIF, no ICC.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const uint8_t* rgbx, uint32_t w, uint32_t h) {
  // JPEG stores each side in 16 bits. Checking this first also means there is no library state to
  // clean up on this return.
  if (w == 0 || h == 0 || w > 65535 || h > 65535)
    return std::unexpected(std::string(kEncodeFailed) + "a JPEG cannot be " + std::to_string(w) + "x" +
                           std::to_string(h) + " pixels");
  jpeg_compress_struct c{};
  JpegSink sink;
  c.err = jpeg_std_error(&sink.err.pub);
  sink.err.pub.error_exit = jpeg_fail;
  sink.err.pub.emit_message = jpeg_quiet;
  if (setjmp(sink.err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(sink.buf);
    return std::unexpected(std::string(kEncodeFailed) + sink.err.msg);
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &sink.buf, &sink.size);
  c.image_width = w;
  c.image_height = h;
  // Four bytes are read per pixel and the fourth is ignored. The input colour space has to be
  // known before jpeg_set_defaults, which picks its settings from it.
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  // jpeg_set_colorspace chooses subsampled chroma for YCbCr, so the factors are overwritten after
  // that call and not before it. With 1x1 everywhere, each component keeps the full resolution.
  for (int ci = 0; ci < c.num_components; ++ci) {
    c.comp_info[ci].h_samp_factor = 1;
    c.comp_info[ci].v_samp_factor = 1;
  }
  // TRUE keeps the quantisation values within 8 bits, as baseline JPEG demands.
  jpeg_set_quality(&c, 78, TRUE);
  c.optimize_coding = FALSE;
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  // Unit 0 with 1 and 1 gives no resolution, just an aspect ratio: square pixels.
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The cast only satisfies the library's signature; the compressor reads from the row and does
    // not write to it.
    auto row = const_cast<JSAMPROW>(rgbx + static_cast<size_t>(c.next_scanline) * w * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Flushes the last data and stores the final address and length in the sink, so both are read
  // after this call.
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(sink.buf, sink.buf + sink.size);
  jpeg_destroy_compress(&c);
  std::free(sink.buf);
  return out;
}

// ---- PNG ----

std::string decode_png(std::span<const uint8_t> in, Rgba& out) {
  // Uses libpng's simplified interface, which reports errors through return values and
  // img.message. Beginning the read yields the width and height, so the size is checked before any
  // pixels are decoded.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, in.data(), in.size())) return img.message;
  if (std::string e = check_size(img.width, img.height); !e.empty()) {
    png_image_free(&img);
    return e;
  }
  // Replaces the format found in the file. It is set between the two read calls so that
  // finish_read converts any colour type or bit depth to 8-bit RGBA. The row stride of 0 passed
  // there means packed rows.
  img.format = PNG_FORMAT_RGBA;
  out.w = img.width;
  out.h = img.height;
  out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  // finish_read releases the image on success and on failure.
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) return img.message;
  return {};
}

// ---- WebP ----

std::string webp_status(VP8StatusCode s) {
  // There is no default label, so a code outside this list drops to the numbered text below.
  switch (s) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged WebP data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP data";
  }
  return "WebP error " + std::to_string(static_cast<int>(s));
}

// Reads the header first, then takes one of two ways: an animation goes through the animation
// decoder for its first composed frame, a still picture is decoded straight into out.
std::string decode_webp(std::span<const uint8_t> in, Rgba& out) {
  WebPBitstreamFeatures f{};
  if (VP8StatusCode s = WebPGetFeatures(in.data(), in.size(), &f); s != VP8_STATUS_OK) return webp_status(s);
  if (f.has_animation) {
    // The animation decoder keeps two canvases.
    if (std::string e = check_size(static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height), 2); !e.empty())
      return e;
    // Points at the input without copying it, so the input has to outlive the decoder.
    WebPData data{in.data(), in.size()};
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return "WebP library mismatch";
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opt);
    if (dec == nullptr) return "damaged animated WebP data";
    WebPAnimInfo info{};
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // Errors found once the decoder exists are collected here instead of being returned at once,
    // so that they pass the delete below.
    std::string e;
    // The canvas size is checked again as the animation decoder reports it, since the copy below
    // is sized from these numbers.
    if (!WebPAnimDecoderGetInfo(dec, &info) || info.frame_count == 0) {
      e = "animated WebP without frames";
    } else if (e = check_size(info.canvas_width, info.canvas_height, 2); e.empty()) {
      // Called once, so later frames are not decoded. frame then points into memory owned by the
      // decoder and has to be copied before the decoder is deleted.
      if (!WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
        e = "damaged animated WebP data";
      } else {
        out.w = info.canvas_width;
        out.h = info.canvas_height;
        out.px.assign(frame, frame + static_cast<size_t>(out.w) * out.h * 4);
      }
    }
    WebPAnimDecoderDelete(dec);
    return e;
  }
  if (std::string e = check_size(static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height)); !e.empty())
    return e;
  out.w = static_cast<uint32_t>(f.width);
  out.h = static_cast<uint32_t>(f.height);
  out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  WebPDecoderConfig cfg;
  if (!WebPInitDecoderConfig(&cfg)) return "WebP library mismatch";
  cfg.output.colorspace = MODE_RGBA;
  // Makes libwebp write directly into out.px. The stride and size given below tell it how far it
  // may write, and WebPFreeDecBuffer leaves such memory to its owner.
  cfg.output.is_external_memory = 1;
  cfg.output.u.RGBA.rgba = out.px.data();
  cfg.output.u.RGBA.stride = static_cast<int>(out.w * 4);
  cfg.output.u.RGBA.size = out.px.size();
  VP8StatusCode s = WebPDecode(in.data(), in.size(), &cfg);
  WebPFreeDecBuffer(&cfg.output);
  return s == VP8_STATUS_OK ? std::string{} : webp_status(s);
}

// ---- GIF: only the first frame is read, however many follow ----

struct GifSource {
  // A cursor over the input that owns nothing. giflib carries its address in UserData, so it has
  // to live until the file is closed.
  const uint8_t* p;
  size_t left;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  // Near the end fewer bytes are handed over than asked for: with 5 left and 8 wanted it returns
  // 5. giflib takes a short count as a read error, which is how truncated data is noticed.
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), src->left);
  std::memcpy(buf, src->p, k);
  src->p += k;
  src->left -= k;
  return static_cast<int>(k);
}

std::string gif_error(int code) {
  // GifErrorString returns null for codes it does not know.
  const char* s = GifErrorString(code);
  return s != nullptr ? s : "GIF error " + std::to_string(code);
}

// Paints one frame onto a cleared canvas. Pixels that the frame does not cover, or marks as
// transparent, stay all zero, and come out black in the JPEG because alpha is ignored there.
std::string decode_gif_frame(GifFileType* g, int transparent, Rgba& out) {
  const GifImageDesc& d = g->Image;
  // A frame's own colour table takes precedence over the one for the whole file.
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return "GIF without a colour table";
  if (d.Width <= 0 || d.Height <= 0) return "GIF frame without pixels";
  // A canvas side given as zero falls back to the size of the frame.
  uint32_t cw = g->SWidth > 0 ? static_cast<uint32_t>(g->SWidth) : static_cast<uint32_t>(d.Width);
  uint32_t ch = g->SHeight > 0 ? static_cast<uint32_t>(g->SHeight) : static_cast<uint32_t>(d.Height);
  if (std::string e = check_size(cw, ch); !e.empty()) return e;
  // Rows outside the canvas are still decoded, so a huge frame on a small canvas costs
  // as much time as a huge picture.
  if (std::string e = check_size(static_cast<uint32_t>(d.Width), static_cast<uint32_t>(d.Height)); !e.empty())
    return e;
  out.w = cw;
  out.h = ch;
  out.px.assign(static_cast<size_t>(cw) * ch * 4, 0);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto put_row = [&](int y) {
    // The frame may hang over the canvas, so positions are added in 64 bits and clipped. With Left
    // = 90, a width of 20 and a canvas 100 wide, x from 0 to 9 is drawn and the rest skipped.
    const int64_t cy = static_cast<int64_t>(d.Top) + y;
    if (cy < 0 || cy >= ch) return;
    for (int x = 0; x < d.Width; ++x) {
      const int64_t cx = static_cast<int64_t>(d.Left) + x;
      if (cx < 0 || cx >= cw) continue;
      const int idx = line[static_cast<size_t>(x)];
      // transparent is -1 when there is none, which no index equals. An index past the end of the
      // colour table is left unpainted too.
      if (idx == transparent || idx >= map->ColorCount) continue;
      uint8_t* p = out.px.data() + (static_cast<size_t>(cy) * cw + static_cast<size_t>(cx)) * 4;
      p[0] = map->Colors[idx].Red;
      p[1] = map->Colors[idx].Green;
      p[2] = map->Colors[idx].Blue;
      p[3] = 255;
    }
  };
  // Rows come in file order; y only says where the row lands. A row that is clipped away must
  // still be read, since the next one follows it in the same compressed stream.
  auto read_row = [&](int y) -> bool {
    if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return false;
    put_row(y);
    return true;
  };
  if (d.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass])
        if (!read_row(y)) return gif_error(g->Error);
  } else {
    for (int y = 0; y < d.Height; ++y)
      if (!read_row(y)) return gif_error(g->Error);
  }
  return {};
}

// Walks the records up to the first picture. Extensions before it may set the transparent index,
// so that index is carried from one turn to the next.
std::string decode_gif(std::span<const uint8_t> in, Rgba& out) {
  GifSource src{in.data(), in.size()};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &err);
  if (g == nullptr) return gif_error(err);
  std::string result;
  int transparent = -1;
  for (bool done = false; !done;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      result = gif_error(g->Error);
      break;
    }
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) {
          result = gif_error(g->Error);
          // The break below leaves just the switch; this flag is what ends the loop.
          done = true;
          break;
        }
        // ext[0] is the length of the block, so four bytes must be there before ext[4] is read.
        // Bit 0 of ext[1] says whether that index is in use.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
          transparent = (ext[1] & 0x01) != 0 ? ext[4] : -1;
        // The remaining sub-blocks have to be consumed, or the next record type would be read from
        // the middle of the extension. giflib sets ext to null at the end.
        while (ext != nullptr && !done) {
          if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
            result = gif_error(g->Error);
            done = true;
          }
        }
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(g) == GIF_ERROR)
          result = gif_error(g->Error);
        else
          result = decode_gif_frame(g, transparent, out);
        done = true;
        break;
      case TERMINATE_RECORD_TYPE:
        result = "GIF without a picture";
        done = true;
        break;
      default:
        break;
    }
  }
  // Frees g together with its colour tables, so error texts taken from g->Error are made before
  // this. The close status does not change the result.
  DGifCloseFile(g, &err);
  return result;
}

// ---- format and decoding ----

bool starts_with(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  // The length is compared first, so a short input simply does not match.
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::string decode(std::span<const uint8_t> in, Rgba& out) {
  using namespace std::string_view_literals;
  // The signatures below are string_view literals because some contain zero bytes, at which a
  // plain C string would end.
  if (in.empty()) return "empty input";
  if (starts_with(in, "\x89PNG\r\n\x1a\n"sv)) return decode_png(in, out);
  if (starts_with(in, "\xff\xd8\xff"sv)) return decode_jpeg(in, out);
  if (starts_with(in, "GIF87a"sv) || starts_with(in, "GIF89a"sv)) return decode_gif(in, out);
  // Bytes 4 to 7 hold the RIFF length and are not compared. Other RIFF files, such as AVI, fail
  // the second test.
  if (starts_with(in, "RIFF"sv) && starts_with(in, "WEBP"sv, 8)) return decode_webp(in, out);
  if (starts_with(in, "BM"sv)) return "unsupported image format: BMP";
  if (starts_with(in, "II*\0"sv) || starts_with(in, "MM\0*"sv)) return "unsupported image format: TIFF";
  if (starts_with(in, "\0\0\1\0"sv)) return "unsupported image format: ICO";
  if (starts_with(in, "ftyp"sv, 4)) return "unsupported image format: ISO media (AVIF, HEIC)";
  return "unrecognised image format";
}

// ---- Lanczos resampling, radius 3, single precision ----

float lanczos3(float x) {
  // Computes sinc(x) * sinc(x / 3) as one fraction. Zero is handled apart, as it would divide by
  // zero. At x = 1.5 the result is about -0.135: such negative weights let sums leave the range 0
  // to 255, which to_byte then clamps.
  constexpr float kPi = 3.14159265358979f;
  x = std::fabs(x);
  if (x < 1e-6f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  const float px = kPi * x;
  return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

// For each output sample: the first input sample and the normalised weights. When
// shrinking, the kernel is stretched by the ratio so that every input sample counts.
struct Taps {
  // The weights of output o are weights[offset[o]] up to, but not including, weights[offset[o +
  // 1]]. The first of them belongs to input sample first[o], the next to the sample after it.
  std::vector<uint32_t> first;
  std::vector<uint32_t> offset;  // into weights, one more entry than outputs
  std::vector<float> weights;
};

// dst must not be zero. Going from 1000 to 500, ratio and scale are 2 and support is 6; output 100
// has its centre at 201 and takes the 12 inputs 195 to 206.
Taps make_taps(uint32_t src, uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.offset.resize(dst + 1);
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  for (uint32_t o = 0; o < dst; ++o) {
    const double center = (o + 0.5) * ratio;
    // The clamps keep the range inside the input and at least one sample long, even at the edges.
    const auto lo = static_cast<uint32_t>(std::clamp(std::floor(center - support), 0.0, src - 1.0));
    const auto hi = static_cast<uint32_t>(std::clamp(std::ceil(center + support), lo + 1.0, static_cast<double>(src)));
    t.first[o] = lo;
    t.offset[o] = static_cast<uint32_t>(t.weights.size());
    float sum = 0;
    for (uint32_t i = lo; i < hi; ++i) {
      const float w = lanczos3(static_cast<float>((i + 0.5 - center) / scale));
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat colour keeps its value even
    // where the kernel is cut off at an edge.
    if (sum != 0)
      for (size_t k = t.offset[o]; k < t.weights.size(); ++k) t.weights[k] /= sum;
  }
  t.offset[dst] = static_cast<uint32_t>(t.weights.size());
  return t;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Vertical, then horizontal, one output row at a time: beyond the picture itself this
// holds one source-wide row of floats and the output.
std::vector<uint8_t> resample(const Rgba& in, uint32_t nw, uint32_t nh) {
  const Taps vt = make_taps(in.h, nh);
  const Taps ht = make_taps(in.w, nw);
  std::vector<uint8_t> out(static_cast<size_t>(nw) * nh * 4);
  // Three floats per pixel: alpha is not resampled, and is written as 255 below.
  std::vector<float> row(static_cast<size_t>(in.w) * 3);
  for (uint32_t y = 0; y < nh; ++y) {
    // The row is reused and summed into, so what the previous output row left has to go.
    std::fill(row.begin(), row.end(), 0.0f);
    for (uint32_t k = vt.offset[y]; k < vt.offset[y + 1]; ++k) {
      const float w = vt.weights[k];
      const uint8_t* src = in.px.data() + static_cast<size_t>(vt.first[y] + (k - vt.offset[y])) * in.w * 4;
      for (uint32_t x = 0; x < in.w; ++x) {
        row[x * 3 + 0] += w * src[x * 4 + 0];
        row[x * 3 + 1] += w * src[x * 4 + 1];
        row[x * 3 + 2] += w * src[x * 4 + 2];
      }
    }
    uint8_t* dst = out.data() + static_cast<size_t>(y) * nw * 4;
    for (uint32_t x = 0; x < nw; ++x) {
      // Runs over the blended float row rather than over bytes, so rounding happens once per
      // output value.
      float r = 0, g = 0, b = 0;
      for (uint32_t k = ht.offset[x]; k < ht.offset[x + 1]; ++k) {
        const float w = ht.weights[k];
        const size_t sx = static_cast<size_t>(ht.first[x] + (k - ht.offset[x])) * 3;
        r += w * row[sx];
        g += w * row[sx + 1];
        b += w * row[sx + 2];
      }
      dst[x * 4 + 0] = to_byte(r);
      dst[x * 4 + 1] = to_byte(g);
      dst[x * 4 + 2] = to_byte(b);
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

}  // namespace

// Applies one factor, taken from the side that is furthest over, to both sides so that the
// proportions hold. With 2 * kMaxSide by 3 the factor is 0.5 and 3 becomes 2. The floor of 1 keeps
// a very thin picture from losing a side: 4 * kMaxSide by 1 would otherwise round to zero.
std::pair<uint32_t, uint32_t> bounded_size(uint32_t w, uint32_t h) {
  if (w <= kMaxSide && h <= kMaxSide) return {w, h};
  const double r = std::min(static_cast<double>(kMaxSide) / w, static_cast<double>(kMaxSide) / h);
  const auto side = [r](uint32_t v) { return static_cast<uint32_t>(std::max(std::round(v * r), 1.0)); };
  return {side(w), side(h)};
}

// Decoding errors get the kOpenFailed prefix here, while encode_jpeg adds kEncodeFailed by itself,
// so its error is passed on unchanged. The size returned is that of the JPEG, not of the input.
std::expected<EncodedImage, std::string> reencode_image(std::span<const uint8_t> bytes) {
  Rgba img;
  std::string err;
  try {
    err = decode(bytes, img);
  } catch (const std::bad_alloc&) {
    err = "out of memory";
  }
  if (!err.empty()) return std::unexpected(std::string(kOpenFailed) + err);
  const auto [nw, nh] = bounded_size(img.w, img.h);
  std::expected<std::vector<uint8_t>, std::string> jpeg;
  try {
    if (nw == img.w && nh == img.h) {
      // The alpha byte is skipped by the encoder, whatever it holds.
      jpeg = encode_jpeg(img.px.data(), nw, nh);
    } else {
      const std::vector<uint8_t> small = resample(img, nw, nh);
      img.px = {};
      jpeg = encode_jpeg(small.data(), nw, nh);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kEncodeFailed) + "out of memory");
  }
  if (!jpeg) return std::unexpected(jpeg.error());
  return EncodedImage{std::move(*jpeg), nw, nh};
}

// The closure owns the bytes, so they stay alive for the span that reencode_image takes.
// Exceptions other than bad_alloc are not caught in there, and become error texts here.
boost::asio::awaitable<std::expected<EncodedImage, std::string>> reencode_image_async(std::vector<uint8_t> bytes) {
  return run_blocking([bytes = std::move(bytes)]() -> std::expected<EncodedImage, std::string> {
    try {
      return reencode_image(bytes);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("picture task failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("picture task failed"));
    }
  });
}

}  // namespace mavo::core::media

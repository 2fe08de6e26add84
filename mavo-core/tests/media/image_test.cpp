// The picture worker against pictures made here with the same codec libraries: every
// format large and small, damaged, truncated and lying about its size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "mavo/core/media/image.h"
#include "mavo/tools/test_pictures.h"

namespace {

using mavo::core::media::EncodedImage;
using mavo::core::media::reencode_image;
using namespace mavo::tools::pictures;

// Checks an output byte by byte at both ends, then decodes it for what the bytes alone don't show.
// The ASSERT leaves only this helper when it fails, so the calling test goes on; it also keeps the
// fixed-length compare and the indexing from the end inside the buffer.
void expect_plain_jfif(const Bytes& b) {
  ASSERT_GT(b.size(), 20u);
  // SOI, then an APP0 segment of length 16: version 1.2, density unit 0 with a 1:1 ratio, and a
  // 0x0 thumbnail. These 20 bytes must match exactly, so a change of density or JFIF version in
  // the encoder fails here.
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
  EXPECT_EQ(b[b.size() - 2], 0xFF);
  EXPECT_EQ(b[b.size() - 1], 0xD9);
  const Decoded d = read_back(b);
  EXPECT_EQ(d.components, 3);
  EXPECT_FALSE(d.subsampled);
  EXPECT_FALSE(d.progressive);
  EXPECT_EQ(d.app_markers, std::vector<int>{0xE0});  // APP0 only: no EXIF, no ICC
  // libjpeg turns quality 78 into a scale of 200 - 2 * 78 = 44 percent. The first entry of the
  // standard luma table is 16, so (16 * 44 + 50) / 100 = 754 / 100 = 7 in integer arithmetic.
  EXPECT_EQ(d.luma_q0, (16 * 44 + 50) / 100);             // quality 78
}

// One row of the table. The picture is held as a function, so it is built when its own test runs
// and not when the table is listed. A non-empty error_contains turns the row into a failure case,
// and w, h and colour are then not looked at.
struct Case {
  const char* name;
  std::function<Bytes()> make;
  uint32_t w = 0, h = 0;                // expected size on success
  std::optional<Colour> colour;         // the centre pixel, when the picture is one colour
  std::string error_contains;           // non-empty: expect a failure with this text
};

// gtest finds this overload by argument-dependent lookup and shows the row's name as the parameter
// value, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Alpha is 0, yet the row using it expects the same kRose as the rows made with the default
// colour, within the tolerance of the centre check.
constexpr Colour kPngTransparentRose{200, 40, 90, 0};

// Closes a cut file with an end-of-image marker. Used on a truncated JPEG, it makes the scan data
// stop at a marker and not at the end of the input, which leads to a different decoder message.
Bytes with_eoi(Bytes b) {
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// Puts the junk in front of the last two bytes, so b must hold at least two and should end with
// the end-of-image marker. The row that uses it expects a normal picture, so leftover bytes after
// the scan are no reason to refuse a file.
Bytes with_stray_bytes_before_eoi(Bytes b) {
  b.insert(b.end() - 2, {'j', 'u', 'n', 'k'});
  return b;
}

// The bytes from the first start-of-scan marker to the second, written twice.
Bytes with_first_scan_repeated(Bytes b) {
  // Offsets of the FF DA markers. Inside entropy-coded data an FF byte is followed by a stuffed
  // 00, so scan data itself gives no false match.
  std::vector<size_t> sos;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) sos.push_back(i);
  // Two markers are needed to delimit the first scan, and a baseline file with a single scan has
  // no second one. The function returns a value, so it can't use a fatal ASSERT; it records the
  // failure and hands the input back unchanged.
  if (sos.size() < 2) {
    ADD_FAILURE() << "not a progressive JPEG";
    return b;
  }
  // The copy has to exist before the insert, since a vector may not insert a range of its own
  // elements. It also takes in any tables that stand between the first scan and the second.
  const Bytes scan(b.begin() + static_cast<long>(sos[0]), b.begin() + static_cast<long>(sos[1]));
  // The order becomes header, scan 1, scan 1 again, scan 2 and so on. The decoder is then told to
  // refine coefficients it has already been given, which the row expects to be reported as an
  // inconsistent progression.
  b.insert(b.begin() + static_cast<long>(sos[1]), scan.begin(), scan.end());
  return b;
}
constexpr Colour kGreyPng{90, 90, 90, 255};

// Success rows come first, then failures. Sizes are scaled to a longest side of 1280 and rounded:
// 1500x20 gives 20 * 1280 / 1500 = 17.07, so 17, and 2000x40 gives 25.6, so 26. The budget rows
// straddle 536870912 bytes at 4 bytes a pixel: 11586 * 11586 * 4 = 536941584 is over, while 11585
// * 11585 * 4 = 536848900 is under and so must be refused for its missing data instead.
std::vector<Case> cases() {
  // Made a std::string so that rows can append the expected cause to it. A row with this prefix
  // alone asks only that opening failed and leaves the decoder's wording free.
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
      // About 630 bytes whose header claims 11585 x 11585 (just within the memory budget) and
      // whose scan data ends at the end-of-image marker after one block.
      {"jpeg_claims_11585_square_cut_short", [] { return jpeg_claiming(11585, 11585); }, 0, 0, {},
       "cannot hold 11585x11585 pixels"},
      {"jpeg_scan_cut_by_marker", [] { return with_eoi(truncated(jpeg(300, 300))); }, 0, 0, {},
       "premature end of data segment"},
      {"jpeg_scan_repeated", [] { return with_first_scan_repeated(jpeg(64, 64, kRose, {.progressive = true})); }, 0,
       0, {}, "Inconsistent progression"},
      {"jpeg_192_scans", [] { return jpeg(64, 64, kRose, {.scan_per_coefficient = true}); }, 0, 0, {},
       "more than 100 scans"},
      {"jpeg_arithmetic", [] { return jpeg(300, 200, kRose, {.arithmetic = true}); }, 300, 200, kRose, {}},
      {"jpeg_arithmetic_restarts", [] { return jpeg(64, 64, kRose, {.arithmetic = true, .restart_rows = 1}); }, 64,
       64, kRose, {}},
      {"jpeg_arithmetic_progressive_restarts",
       [] { return jpeg(2000, 40, kRose, {.progressive = true, .arithmetic = true, .restart_rows = 1}); }, 1280, 26,
       kRose, {}},
      {"jpeg_restarts", [] { return jpeg(64, 64, kRose, {.restart_rows = 1}); }, 64, 64, kRose, {}},
      {"jpeg_stray_bytes_before_end_still_decodes", [] { return with_stray_bytes_before_eoi(jpeg(64, 48)); }, 64, 48,
       kRose, {}},
  };
}

// Instantiated below as Pictures/Reencode, so its tests don't collide with the plain
// TEST(Reencode, ...) ones, which use the default fixture.
class Reencode : public testing::TestWithParam<Case> {};

TEST_P(Reencode, SizeFormatOrErrorText) {
  const Case& c = GetParam();
  const Bytes input = c.make();
  const auto r = reencode_image(input);
  if (!c.error_contains.empty()) {
    ASSERT_FALSE(r) << "expected a failure";
    // The prefix is required on its own as well, because several rows name only a cause such as
    // "more than 100 scans" in error_contains.
    EXPECT_TRUE(r.error().starts_with(mavo::core::media::kOpenFailed)) << r.error();
    EXPECT_NE(r.error().find(c.error_contains), std::string::npos) << r.error();
    return;
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, c.w);
  EXPECT_EQ(r->height, c.h);
  expect_plain_jfif(r->jpeg);
  // The size is checked twice, as reported by the worker and as decoded from the JPEG, so the two
  // can't drift apart.
  const Decoded d = read_back(r->jpeg);
  EXPECT_EQ(d.w, c.w);
  EXPECT_EQ(d.h, c.h);
  // Scaling and lossy coding move the values a little, so each channel may differ by 8. Rows
  // without a colour check only size and format.
  if (c.colour) {
    EXPECT_NEAR(d.centre.r, c.colour->r, 8);
    EXPECT_NEAR(d.centre.g, c.colour->g, 8);
    EXPECT_NEAR(d.centre.b, c.colour->b, 8);
  }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores, or gtest rejects it.
INSTANTIATE_TEST_SUITE_P(Pictures, Reencode, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Reencode, BoundedSizes) {
  using mavo::core::media::bounded_size;
  // Input on the left, result on the right. 1000x1281 gives 1000 * 1280 / 1281 = 999.2, so 999;
  // 3000x2 would give 0.85 and must come out as 1, in either orientation.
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
    // Starts with zero bytes and stops one short of the whole file. The prefix is passed as a span
    // over the full buffer, without a copy.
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
  // A fixed seed, with plain modulo and no library distribution, gives the same damage on each run
  // and with each standard library, so a failure can be repeated.
  std::mt19937 rng(1234);
  const std::vector<Bytes> files = {png(24, 24), jpeg(24, 24), jpeg(24, 24, kRose, {.progressive = true}),
                                    gif(24, 24, 3, true), webp(24, 24, false), webp(24, 24, true),
                                    animated_webp(24, 24)};
  for (const Bytes& full : files) {
    for (int round = 0; round < 150; ++round) {
      Bytes b = full;
      // One to four writes. Two may hit the same byte or write the value already there, so a round
      // can leave the file intact, and a success is therefore acceptable.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      const auto r = reencode_image(b);
      // Damage may have changed the size in the header, so only the upper bound is known for a
      // picture that still decodes.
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
  // The outer optional tells whether the coroutine finished, the inner expected how the conversion
  // went. boost::asio::detached drops exceptions, so a coroutine that threw shows up as an empty
  // optional.
  std::vector<std::optional<std::expected<EncodedImage, std::string>>> results(3);
  const std::vector<Bytes> inputs = {png(2000, 500), text("nope"), gif(10, 10, 2)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    // i is captured by value because the loop variable is gone by the time the body resumes.
    // inputs and results are captured by reference and must stay alive until io.run() returns.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i].emplace(co_await mavo::core::media::reencode_image_async(inputs[i]));
        },
        boost::asio::detached);
  }
  // Nothing runs before this call, and it returns once all three coroutines are done, so the
  // results may be read without locking.
  io.run();
  // Both levels must be engaged. 2000x500 is scaled by 1280 / 2000 = 0.64, which gives 1280x320.
  ASSERT_TRUE(results[0] && *results[0]);
  EXPECT_EQ((*results[0])->width, 1280u);
  EXPECT_EQ((*results[0])->height, 320u);
  ASSERT_TRUE(results[1] && !*results[1]);
  EXPECT_TRUE(results[1]->error().starts_with(mavo::core::media::kOpenFailed));
  ASSERT_TRUE(results[2] && *results[2]);
  EXPECT_EQ((*results[2])->width, 10u);
}

}  // namespace

/*
 * Draws a count as white pixel digits centred on a red disc, in an RGBA buffer whose other pixels
 * stay transparent. Counts of 100 and more show as "99+".
 */
#include "mavo/desktop/badge.h"

#include <algorithm>
#include <array>
#include <string>

namespace mavo::desktop {
namespace {

// 3 x 5 glyphs, one row a string, '#' set.
constexpr std::array<std::array<const char*, 5>, 11> kGlyphs = {{
    {"###", "#.#", "#.#", "#.#", "###"},  // 0
    {".#.", "##.", ".#.", ".#.", "###"},  // 1
    {"###", "..#", "###", "#..", "###"},  // 2
    {"###", "..#", "###", "..#", "###"},  // 3
    {"#.#", "#.#", "###", "..#", "..#"},  // 4
    {"###", "#..", "###", "..#", "###"},  // 5
    {"###", "#..", "###", "#.#", "###"},  // 6
    {"###", "..#", "..#", "..#", "..#"},  // 7
    {"###", "#.#", "###", "#.#", "###"},  // 8
    {"###", "#.#", "###", "..#", "###"},  // 9
    {"...", ".#.", "###", ".#.", "..."},  // +
}};

void put(std::vector<uint8_t>& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= kBadgeSize || y >= kBadgeSize) return;
  size_t i = (static_cast<size_t>(y) * kBadgeSize + static_cast<size_t>(x)) * 4;
  img[i] = r;
  img[i + 1] = g;
  img[i + 2] = b;
  img[i + 3] = 255;
}

}  // namespace

std::vector<uint8_t> render_badge(uint32_t count) {
  std::vector<uint8_t> img(kBadgeSize * kBadgeSize * 4, 0);
  for (int y = 0; y < kBadgeSize; ++y) {
    for (int x = 0; x < kBadgeSize; ++x) {
      double dx = x + 0.5 - 32, dy = y + 0.5 - 32;
      // Distances run from pixel centres to (32, 32), and 900 is the radius 30 squared. The 32
      // here and the 64 below are written out, so they must change together with kBadgeSize.
      if (dx * dx + dy * dy <= 900) put(img, x, y, 255, 59, 48);
    }
  }
  std::string text = count < 100 ? std::to_string(count) : "99+";
  int k = static_cast<int>(text.size());
  // A glyph is 3 cells wide with 1 between glyphs. "42" takes 7 cells, so c = 39 / 7 = 5 pixels,
  // x0 = (64 - 35) / 2 = 14 and y0 = (64 - 25) / 2 = 19. A single digit would give 13 and is held
  // at 7.
  int cells = 4 * k - 1;
  int c = std::clamp(39 / cells, 1, 7);
  int x0 = (64 - c * cells) / 2;
  int y0 = (64 - 5 * c) / 2;
  for (int i = 0; i < k; ++i) {
    // The text holds only digits and '+', so the index stays within 0 to 10.
    const auto& glyph = kGlyphs[text[static_cast<size_t>(i)] == '+' ? 10 : static_cast<size_t>(text[static_cast<size_t>(i)] - '0')];
    int gx = x0 + 4 * c * i;
    for (int r = 0; r < 5; ++r) {
      for (int j = 0; j < 3; ++j) {
        if (glyph[static_cast<size_t>(r)][j] != '#') continue;
        for (int py = 0; py < c; ++py)
          for (int px = 0; px < c; ++px) put(img, gx + c * j + px, y0 + c * r + py, 255, 255, 255);
      }
    }
  }
  return img;
}

}  // namespace mavo::desktop

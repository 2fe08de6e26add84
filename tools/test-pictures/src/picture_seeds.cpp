// Small pictures of every decoded format and their usual variants, as fuzz seeds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "mavo/tools/test_pictures.h"

using namespace mavo::tools::pictures;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mavo_picture_seeds <corpus dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::pair<const char*, Bytes> seeds[] = {
      {"png", png(12, 8)},
      {"png-transparent", png(8, 8, {200, 40, 90, 0})},
      {"png-16-bit-grey", png(8, 6, kRose, true)},
      {"jpeg", jpeg(16, 8)},
      {"jpeg-progressive", jpeg(16, 16, kRose, {.progressive = true})},
      {"jpeg-metadata", jpeg(8, 8, kRose, {.metadata = true})},
      {"jpeg-cmyk", jpeg(8, 8, kRose, {.cmyk = true})},
      {"jpeg-arithmetic-restarts", jpeg(16, 16, kRose, {.arithmetic = true, .restart_rows = 1})},
      {"gif", gif(10, 6, 1)},
      {"gif-frames-interlaced", gif(8, 8, 3, true)},
      {"webp-lossy", webp(12, 8, false)},
      {"webp-lossless", webp(12, 8, true)},
      {"webp-animated", animated_webp(8, 8)},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

// mavo-asset-gen DIR OUT.cpp: embeds every file under DIR.
#include <cstdio>
#include <fstream>

#include "generator.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mavo-asset-gen DIR OUT.cpp\n");
    return 2;
  }
  auto files = mavo::assetgen::gather(argv[1]);
  if (!files) {
    std::fprintf(stderr, "mavo-asset-gen: %s\n", files.error().c_str());
    return 1;
  }
  auto source = mavo::assetgen::generate_source(*files);
  if (!source) {
    std::fprintf(stderr, "mavo-asset-gen: %s\n", source.error().c_str());
    return 1;
  }
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << *source) || !out.flush()) {
      std::fprintf(stderr, "mavo-asset-gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "mavo-asset-gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

#pragma once
// Build-time half of the embedded assets: compress every file, place the paths with a
// hash-and-displace perfect hash, hash the scripts, and write the tables as C++.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mavo::assetgen {

struct InputFile {
  std::string path;  // "/index.html"
  std::string content;
};

struct PhfLayout {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> displacements;
  std::vector<size_t> order;  // order[slot] = index of the key placed there
};

// Places every key on its own slot; fails only for duplicate keys.
std::expected<PhfLayout, std::string> build_phf(const std::vector<std::string>& keys);

// "'sha256-{base64}'" of the bytes.
std::string script_hash(const std::string& content);
// The contents of the page's inline scripts (a <script> element without "src").
std::vector<std::string> inline_scripts(const std::string& html);

std::string brotli_compress(const std::string& content);

std::expected<std::vector<InputFile>, std::string> gather(const std::filesystem::path& dir);
// The whole generated source.
std::expected<std::string, std::string> generate_source(const std::vector<InputFile>& files);

}  // namespace mavo::assetgen

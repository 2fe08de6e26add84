#include "generator.h"

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "assets/phf.h"
#include "base/encoding.h"

namespace mavo::assetgen {
namespace fs = std::filesystem;
namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PhfLayout> try_key(uint64_t key, const std::vector<std::string>& keys) {
  const size_t n = keys.size();
  const size_t buckets_n = (n + 4) / 5;
  std::vector<desktop::phf::Hashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(desktop::phf::hash(key, k));
  std::vector<std::vector<size_t>> buckets(buckets_n);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_n].push_back(i);
  std::vector<size_t> bucket_order(buckets_n);
  for (size_t i = 0; i < buckets_n; ++i) bucket_order[i] = i;
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.key = key;
  layout.displacements.assign(buckets_n, {0, 0});
  std::vector<std::optional<size_t>> slots(n);
  std::vector<uint32_t> tried;
  for (size_t b : bucket_order) {
    const auto& members = buckets[b];
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        tried.clear();
        bool ok = true;
        for (size_t i : members) {
          uint32_t slot = desktop::phf::displace(hashes[i], d1, d2, n);
          if (slots[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
            ok = false;
            break;
          }
          tried.push_back(slot);
        }
        if (!ok) continue;
        for (size_t k = 0; k < members.size(); ++k) slots[tried[k]] = members[k];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  layout.order.resize(n);
  for (size_t s = 0; s < n; ++s) layout.order[s] = *slots[s];
  return layout;
}

// Octal escapes never run into the next character the way hex escapes do.
void append_literal(std::string& out, const std::string& bytes) {
  static constexpr size_t kLine = 96;
  out += "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= kLine) {
      out += "\"\n    \"";
      col = 0;
    }
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
    ++col;
  }
  out += "\"";
}

std::string string_literal(const std::string& s) {
  std::string out;
  append_literal(out, s);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::expected<PhfLayout, std::string> build_phf(const std::vector<std::string>& keys) {
  std::set<std::string> unique(keys.begin(), keys.end());
  if (unique.size() != keys.size()) return std::unexpected("duplicate path");
  if (keys.empty()) return PhfLayout{};
  uint64_t seed = 0x6d61766f61737365ULL;  // fixed: the same input gives the same tables
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto layout = try_key(splitmix(seed), keys)) return *layout;
  }
  return std::unexpected("no hash key places every path");
}

std::string script_hash(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  return "'sha256-" + base::base64_encode(base::BytesView(digest, sizeof digest)) + "'";
}

std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string l = lower(html);
  size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    size_t tag_end = l.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = l.substr(pos, tag_end - pos);
    size_t close = l.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string brotli_compress(const std::string& content) {
  size_t cap = BrotliEncoderMaxCompressedSize(content.size());
  if (cap == 0) cap = content.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<InputFile>, std::string> gather(const fs::path& dir) {
  std::vector<InputFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are left out: nothing outside the folder ends up in the program.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + it->path().string());
    files.push_back({"/" + fs::relative(it->path(), dir).generic_string(), ss.str()});
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

std::expected<std::string, std::string> generate_source(const std::vector<InputFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  auto layout = build_phf(paths);
  if (!layout) return std::unexpected(layout.error());

  std::vector<std::string> globals;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& f : files) {
    if (f.path.ends_with(".js") || f.path.ends_with(".mjs")) globals.push_back(script_hash(f.content));
    if (f.path.ends_with(".html")) {
      auto& list = page_hashes[f.path];
      for (const auto& s : inline_scripts(f.content)) list.push_back(script_hash(s));
    }
  }
  std::vector<std::string> pages;
  for (const auto& [p, _] : page_hashes) pages.push_back(p);
  auto page_layout = build_phf(pages);
  if (!page_layout) return std::unexpected(page_layout.error());

  std::string out;
  out += "// Generated by mavo-asset-gen from the front end's files. Do not edit.\n";
  out += "#include \"mavo/desktop/assets.h\"\n\nnamespace mavo::desktop {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string packed = brotli_compress(files[i].content);
    if (packed.empty()) return std::unexpected("cannot compress " + files[i].path);
    out += "constexpr char kData" + std::to_string(i) + "[] =\n    ";
    append_literal(out, packed);
    out += ";\nconstexpr size_t kSize" + std::to_string(i) + " = " + std::to_string(packed.size()) + ";\n";
  }
  auto disps = [&](const PhfLayout& l, const char* name) {
    out += "constexpr Displacement " + std::string(name) + "[] = {";
    if (l.displacements.empty()) out += "{0, 0}";
    for (const auto& [d1, d2] : l.displacements) out += "{" + std::to_string(d1) + "u, " + std::to_string(d2) + "u}, ";
    out += "};\n";
  };
  out += "\nconstexpr AssetEntry kAssets[] = {\n";
  for (size_t slot = 0; slot < layout->order.size(); ++slot) {
    size_t i = layout->order[slot];
    out += "    {std::string_view(" + string_literal(files[i].path) + ", " + std::to_string(files[i].path.size()) +
           "), std::string_view(kData" + std::to_string(i) + ", kSize" + std::to_string(i) + ")},\n";
  }
  if (files.empty()) out += "    {},\n";
  out += "};\n";
  disps(*layout, "kAssetDisplacements");

  out += "\nconstexpr HashRecord kGlobalHashes[] = {\n";
  for (const auto& h : globals) out += "    {HashKind::Script, " + string_literal(h) + "},\n";
  if (globals.empty()) out += "    {HashKind::Script, {}},\n";
  out += "};\n";
  for (size_t p = 0; p < pages.size(); ++p) {
    out += "constexpr HashRecord kPage" + std::to_string(p) + "[] = {\n";
    for (const auto& h : page_hashes[pages[p]]) out += "    {HashKind::Script, " + string_literal(h) + "},\n";
    out += "    {HashKind::Script, {}},\n};\n";
  }
  out += "constexpr PageHashEntry kPages[] = {\n";
  for (size_t slot = 0; slot < page_layout->order.size(); ++slot) {
    size_t p = page_layout->order[slot];
    out += "    {std::string_view(" + string_literal(pages[p]) + ", " + std::to_string(pages[p].size()) +
           "), std::span<const HashRecord>(kPage" + std::to_string(p) + ", " +
           std::to_string(page_hashes[pages[p]].size()) + ")},\n";
  }
  if (pages.empty()) out += "    {},\n";
  out += "};\n";
  disps(*page_layout, "kPageDisplacements");

  out += "\n}  // namespace\n\nAssetTables embedded_asset_tables() {\n  return AssetTables{\n";
  out += "      PhfMap<AssetEntry>{" + std::to_string(layout->key) + "ull, std::span<const Displacement>(kAssetDisplacements, " +
         std::to_string(layout->displacements.size()) + "), std::span<const AssetEntry>(kAssets, " +
         std::to_string(files.size()) + ")},\n";
  out += "      std::span<const HashRecord>(kGlobalHashes, " + std::to_string(globals.size()) + "),\n";
  out += "      PhfMap<PageHashEntry>{" + std::to_string(page_layout->key) +
         "ull, std::span<const Displacement>(kPageDisplacements, " + std::to_string(page_layout->displacements.size()) +
         "), std::span<const PageHashEntry>(kPages, " + std::to_string(pages.size()) + ")},\n";
  out += "  };\n}\n\n}  // namespace mavo::desktop\n";
  return out;
}

}  // namespace mavo::assetgen

#pragma once
// The embedded front end: Brotli-compressed files in static tables, found by path
// through a perfect hash, with the script hashes the pages' policy carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo::desktop {

enum class HashKind : uint64_t { Script = 0, Style = 1 };

struct HashRecord {
  HashKind kind;
  std::string_view value;  // "'sha256-...'"
};

struct AssetEntry {
  std::string_view path;  // "/index.html"
  std::string_view data;  // one Brotli stream
};

struct PageHashEntry {
  std::string_view path;
  std::span<const HashRecord> hashes;
};

using Displacement = std::pair<uint32_t, uint32_t>;

template <typename Entry>
struct PhfMap {
  uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  const Entry* find(std::string_view path) const;
};

struct AssetTables {
  PhfMap<AssetEntry> assets;
  std::span<const HashRecord> global_hashes;
  PhfMap<PageHashEntry> page_hashes;
};

class AssetProvider {
 public:
  explicit AssetProvider(AssetTables tables) : t_(tables) {}

  // The decompressed file, or none when the path is unknown or its stream is broken.
  std::optional<std::string> get(std::string_view path) const;
  const AssetEntry* find(std::string_view path) const { return t_.assets.find(path); }
  // The global records followed by the page's own.
  std::vector<HashRecord> page_hashes(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return t_.assets.entries; }

 private:
  AssetTables t_;
};

// The tables generated from the front end at build time.
AssetTables embedded_asset_tables();

// One complete Brotli stream, decoded through 4 KiB buffers; none when it is broken.
std::optional<std::string> brotli_decode(std::string_view data);

// The MIME type the web view is told for a path.
std::string_view mime_type_of(std::string_view path);

}  // namespace mavo::desktop

/*
 * Serves assets built into the program: it finds an entry by path, unpacks it, and gives the page
 * hashes and MIME type for a path. PhfMap::find does the lookup for both tables, hashing the path
 * to exactly one candidate entry and then comparing the stored path. AssetProvider::get hands the
 * entry's bytes to brotli_decode, so an empty result means either an unknown path or data that did
 * not decode.
 */
#include <brotli/decode.h>

#include <array>

#include "assets/phf.h"
#include "mavo/desktop/assets.h"

namespace mavo::desktop {

template <typename Entry>
const Entry* PhfMap<Entry>::find(std::string_view path) const {
  // Both sizes are divisors below, so an empty table has to return before the modulo.
  if (displacements.empty() || entries.empty()) return nullptr;
  phf::Hashes h = phf::hash(key, path);
  const Displacement& d = displacements[h.g % displacements.size()];
  const Entry& e = entries[phf::displace(h, d.first, d.second, entries.size())];
  // An unknown path still hashes to some slot, so only this comparison tells a hit from a miss.
  return e.path == path ? &e : nullptr;
}

template struct PhfMap<AssetEntry>;
template struct PhfMap<PageHashEntry>;

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  return brotli_decode(e->data);
}

std::vector<HashRecord> AssetProvider::page_hashes(std::string_view path) const {
  std::vector<HashRecord> out(t_.global_hashes.begin(), t_.global_hashes.end());
  if (const PageHashEntry* p = t_.page_hashes.find(path)) out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

std::optional<std::string> brotli_decode(std::string_view data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::array<uint8_t, 4096> buf;
  const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = 0;
  size_t offset = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // The decoder gets a new piece only when it asks for one: 10000 bytes go in as 4096, 4096 and
    // 1808. When it stops because the output buffer is full, the loop calls it again with the
    // input it still has.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (offset >= data.size()) break;  // truncated
      size_t n = std::min<size_t>(4096, data.size() - offset);
      next_in = reinterpret_cast<const uint8_t*>(data.data()) + offset;
      avail_in = n;
      offset += n;
    }
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Bytes left over after the end of the stream count as failure too, whether still in avail_in or
  // not yet fed.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && offset == data.size();
  BrotliDecoderDestroyInstance(s);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view mime_type_of(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},  {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},          {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},         {".ttf", "font/ttf"},
      {".md", "text/markdown"},      {".txt", "text/plain"},         {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},         {".map", "application/json"},
  };
  // Only the end of the path counts, so "app.js.map" is application/json; case matters.
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace mavo::desktop

/*
 * Checks how front-end files are packed, found again and covered by the page's security policy.
 * The generator and the app are two halves that must agree: build_phf lays paths out on slots that
 * PhfMap later finds with the same key and displacements, and brotli_decode must undo
 * brotli_compress. The later tests run on the embedded tables through AssetProvider, whose script
 * hashes csp_header adds to script-src. The tests share no state, only the path list helper.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "assets/phf.h"
#include "generator.h"
#include "mavo/desktop/assets.h"
#include "mavo/desktop/context.h"

namespace mavo::desktop {
namespace {

TEST(SipHash, ReferenceVectorOfThe24Variant) {
  // Key 00..0f, empty message: the published 128-bit SipHash-2-4 value, read little-endian.
  uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  auto h = phf::siphash128(2, 4, k0, k1, "");
  EXPECT_EQ(h.h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(h.h2, 0x930255c71472f66dULL);
  // The 1-3 variant differs, and every byte and the length count.
  auto a = phf::siphash13_128(0, 1, "/index.html");
  EXPECT_NE(a.h1, phf::siphash13_128(0, 2, "/index.html").h1);
  EXPECT_NE(a.h1, phf::siphash13_128(0, 1, "/index.htmL").h1);
  // SipHash pads the last block with zeros, so seven and eight zero bytes differ only through the
  // length mixed into that block.
  EXPECT_NE(phf::siphash13_128(0, 1, std::string(8, '\0')).h1, phf::siphash13_128(0, 1, std::string(7, '\0')).h1);
}

std::vector<std::string> emoji_paths() {
  std::vector<std::string> p = {"/index.html", "/assets/index-DACw6k9F.js", "/assets/index-CKhOkdGr.css",
                                "/loader-cat.json", "/stickers.json", "/emoji/README.md"};
  // Six fixed paths plus 109 generated ones make 115. Steps of 7 keep the names distinct:
  // /emoji/1f300.json, then /emoji/1f307.json.
  for (int i = 0; p.size() < 115; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/emoji/%x.json", 0x1f300 + i * 7);
    p.push_back(buf);
  }
  return p;
}

TEST(PerfectHash, EveryPathOnItsOwnSlot) {
  for (size_t n : {1u, 2u, 5u, 115u, 600u}) {
    auto paths = emoji_paths();
    while (paths.size() < n) paths.push_back("/extra/" + std::to_string(paths.size()));
    // Cuts the list for small sizes; at 600 the loop above has already added 485 extra paths.
    paths.resize(n);
    auto layout = assetgen::build_phf(paths);
    ASSERT_TRUE(layout);
    // One displacement for every five paths, rounded up: 5 paths need 1, 115 need 23 and 600 need
    // 120.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::vector<AssetEntry> entries(n);
    // order maps a slot to the index of its path, so entries must be filled by slot and not in
    // path order.
    for (size_t slot = 0; slot < n; ++slot) entries[slot] = {paths[layout->order[slot]], ""};
    PhfMap<AssetEntry> map{layout->key, layout->displacements, entries};
    // Collects addresses: n different ones prove that no two paths share a slot.
    std::set<const AssetEntry*> seen;
    for (const auto& p : paths) {
      const AssetEntry* e = map.find(p);
      ASSERT_NE(e, nullptr) << p;
      EXPECT_EQ(e->path, p);
      seen.insert(e);
    }
    EXPECT_EQ(seen.size(), n);
    // A perfect hash sends unknown strings to some slot too, so find has to compare the stored
    // path before it answers.
    for (std::string miss : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/emoji/"}) {
      if (std::find(paths.begin(), paths.end(), miss) == paths.end()) {
        EXPECT_EQ(map.find(miss), nullptr) << miss;
      }
    }
  }
  // Equal paths hash alike under any key, so no layout can separate them.
  EXPECT_FALSE(assetgen::build_phf({"/a", "/a"}));
  PhfMap<AssetEntry> empty{};
  EXPECT_EQ(empty.find("/index.html"), nullptr);
}

TEST(Brotli, RoundTripsAndRefusesBrokenStreams) {
  // The fixed seed gives the same data on every run. One input compresses well, the other hardly
  // at all.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 300000; ++i) text.push_back("abcdefgh <>{}\n"[rng() % 14]);
  std::string random(200000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  for (const std::string* s : {&text, &random}) {
    std::string packed = assetgen::brotli_compress(*s);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(brotli_decode(packed), *s);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0f, 0x0b);  // a 22-bit window
    EXPECT_FALSE(brotli_decode(packed.substr(0, packed.size() / 2)));
    EXPECT_FALSE(brotli_decode(packed + "x"));
    std::string flipped = packed;
    flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x5a);
    auto out = brotli_decode(flipped);
    // Brotli has no checksum, so a damaged stream may still decode; it just must not give the
    // original text.
    EXPECT_TRUE(!out || *out != *s);
  }
  // Even empty input packs into a stream with a header, whereas zero bytes are no stream at all.
  EXPECT_EQ(brotli_decode(assetgen::brotli_compress("")), "");
  EXPECT_FALSE(brotli_decode(""));
}

TEST(Generator, InlineScriptsAndHashes) {
  // The tag with src has no inline text and is skipped; tag case and unquoted attributes make no
  // difference.
  auto scripts = assetgen::inline_scripts(
      "<script src=\"/a.js\"></script><SCRIPT>one()</SCRIPT><script type=module>two()</script>");
  EXPECT_EQ(scripts, (std::vector<std::string>{"one()", "two()"}));
  // SHA-256 of "abc".
  EXPECT_EQ(assetgen::script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 8 characters for the opening quote and "sha256-", 44 of base64 for 32 bytes, and the closing
  // quote.
  EXPECT_EQ(assetgen::script_hash("abc").size(), 53u);
}

TEST(EmbeddedAssets, EveryFileServedAndPagesCarryTheirHashes) {
  AssetProvider assets(embedded_asset_tables());
  ASSERT_FALSE(assets.entries().empty());
  std::set<std::string_view> paths;
  for (const auto& e : assets.entries()) {
    EXPECT_TRUE(e.path.starts_with("/")) << e.path;
    // Compares addresses: find must return the table's own entry, not an equal one.
    EXPECT_EQ(assets.find(e.path), &e);
    auto body = assets.get(e.path);
    ASSERT_TRUE(body) << e.path;
    paths.insert(e.path);
  }
  ASSERT_TRUE(paths.count("/index.html"));
  for (std::string miss : {"", "/", "index.html", "/Index.html", "/index.html/", "/nothing"}) {
    EXPECT_FALSE(assets.get(miss)) << miss;
  }
  // One global record per script, the page's inline scripts after them.
  size_t scripts = 0;
  for (auto p : paths) scripts += p.ends_with(".js");
  // An unknown page still gets the hashes of the script files, just none for inline scripts.
  auto globals = assets.page_hashes("/no-such-page.html");
  EXPECT_EQ(globals.size(), scripts);
  auto index = assets.page_hashes("/index.html");
  ASSERT_GE(index.size(), globals.size());
  for (const auto& h : index) {
    EXPECT_EQ(h.kind, HashKind::Script);
    EXPECT_TRUE(h.value.starts_with("'sha256-") && h.value.ends_with("'") && h.value.size() == 53) << h.value;
  }
  std::string header = csp_header(assets, "/index.html");
  // Cuts out the script-src directive alone, so a hash placed in another directive wouldn't count.
  auto script_src = header.substr(header.find("script-src"), header.find(';', header.find("script-src")) - header.find("script-src"));
  EXPECT_TRUE(script_src.starts_with("script-src 'self' 'sha256-")) << script_src;
  for (const auto& h : index) EXPECT_NE(script_src.find(h.value), std::string::npos);
}

TEST(Policy, TwelveDirectivesInOrder) {
  std::string p = content_security_policy();
  EXPECT_TRUE(p.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
                            "img-src 'self' data: blob: https:; media-src 'self' data: blob:; connect-src 'self'"))
      << p;
  EXPECT_TRUE(p.ends_with("object-src 'none'; base-uri 'self'; frame-ancestors 'self'")) << p;
  // Eleven semicolons separate twelve directives, with none at the end.
  EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 11);
  EXPECT_NE(p.find("https://relay.mavo.app wss://relay.mavo.app"), std::string::npos);
  EXPECT_EQ(p.find("localhost:"), std::string::npos);  // no loopback port is reachable
  auto ctx = generate_context(AssetProvider(embedded_asset_tables()));
  EXPECT_EQ(ctx.identifier, "app.mavo.desktop");
  EXPECT_EQ(ctx.version, "0.0.30");
  ASSERT_EQ(ctx.windows.size(), 2u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[1].label, "notif");
  EXPECT_EQ(ctx.windows[1].title, "Mavo notifications");
  // 32 by 32 pixels at four bytes each.
  EXPECT_EQ(ctx.default_icon.size(), 32u * 32 * 4);
  EXPECT_EQ(ctx.plugins["deep-link"], (nlohmann::json{{"desktop", {{"schemes", {"mavo"}}}}}));
  EXPECT_EQ(ctx.plugins["updater"]["endpoints"].size(), 2u);
}

}  // namespace
}  // namespace mavo::desktop

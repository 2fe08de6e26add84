#include "mavo/crypto/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace mavo::crypto {
namespace {

using base::Bytes;

struct Vectors {
  std::string key, context;
  nlohmann::json cases;
};

const Vectors& vectors() {
  static const Vectors v = [] {
    const std::string path = std::string(MAVO_SHARED_DIR) + "/vectors/blake3.json";
    std::ifstream in(path);
    EXPECT_TRUE(in) << path << " cannot be read: the shared vectors are missing (MAVO_SHARED_DIR)";
    auto j = nlohmann::json::parse(in);
    return Vectors{j.at("key"), j.at("context_string"), j.at("cases")};
  }();
  return v;
}

Bytes input_of(size_t n) {
  Bytes in(n);
  for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

// Feeds the input in pieces of the given size, to cross block and chunk edges.
std::string run(Blake3 h, const Bytes& in, size_t piece, size_t out_len) {
  for (size_t at = 0; at < in.size(); at += piece) {
    h.update(base::BytesView(in).subspan(at, std::min(piece, in.size() - at)));
  }
  Bytes out(out_len);
  h.finalize(out);
  return base::hex_encode(out);
}

TEST(Blake3Test, EveryVectorInEveryMode) {
  const auto& v = vectors();
  ASSERT_GE(v.cases.size(), 30u);
  const auto key = base::as_bytes(v.key).first<32>();
  for (const auto& c : v.cases) {
    const size_t n = c.at("input_len");
    const Bytes in = input_of(n);
    const std::string hash = c.at("hash"), keyed = c.at("keyed_hash"), derived = c.at("derive_key");
    SCOPED_TRACE(n);
    for (size_t piece : {n + 1, size_t{1}, size_t{63}, size_t{1025}}) {
      if (piece == 1 && n > 4096) continue;  // byte by byte only where it stays quick
      EXPECT_EQ(run(Blake3(), in, piece, hash.size() / 2), hash);
      EXPECT_EQ(run(Blake3::keyed(key), in, piece, keyed.size() / 2), keyed);
      EXPECT_EQ(run(Blake3::derive_key(v.context), in, piece, derived.size() / 2), derived);
    }
    EXPECT_EQ(base::hex_encode(blake3_hash(in)), hash.substr(0, 64));
    EXPECT_EQ(base::hex_encode(blake3_keyed_hash(key, in)), keyed.substr(0, 64));
    Bytes dk(32);
    blake3_derive_key(v.context, in, dk);
    EXPECT_EQ(base::hex_encode(dk), derived.substr(0, 64));
  }
}

TEST(Blake3Test, FinalizeLeavesTheStateUsable) {
  Blake3 h;
  h.update(input_of(1500));
  const auto first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  h.update(input_of(10));
  EXPECT_NE(h.finalize(), first);
}

}  // namespace
}  // namespace mavo::crypto

#include "mavo/crypto/chunked.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "../src/aead.h"
#include "base/encoding.h"
#include "base/endian.h"
#include "test_util.h"

namespace mavo::crypto {
namespace {

using base::Bytes;
using testing::error_of;

const Bytes kKey(32, 0x22);

// Writes a blob the way a sender would; the system itself only reads them.
Bytes make_blob(uint32_t c, const Bytes& plain) {
  Bytes header = base::Writer().bytes(base::as_bytes("MMC1")).u32_le(c).u64_le(plain.size()).take();
  Bytes blob = header;
  detail::ChaChaPoly aead(Key32(kKey.data(), 32), detail::ChaChaPoly::Seal);
  for (uint64_t i = 0, at = 0; at < plain.size(); ++i, at += c) {
    const size_t s = std::min<size_t>(c, plain.size() - at);
    const Bytes aad = base::concat(header, base::Writer().u64_le(i).view());
    const Bytes nonce = base::random_bytes(12);
    Bytes sealed(s + 16);
    EXPECT_TRUE(aead.seal(std::span<const uint8_t, 12>(nonce.data(), 12), aad,
                          base::BytesView(plain).subspan(at, s), sealed));
    base::append(blob, nonce);
    base::append(blob, sealed);
  }
  return blob;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

CryptoError box_error(const char* m) {
  return {CryptoError::SymmetricBox, m};
}

Result<Bytes> open(const Bytes& blob) {
  return open_chunked_media(Key32(kKey.data(), 32), blob);
}

TEST(ChunkedMediaTest, OpensEveryChunkLayout) {
  struct Case {
    uint32_t c;
    size_t t;
  };
  // Full chunks only, a 1-byte last chunk, one short chunk, one byte chunks.
  for (Case k : {Case{64, 256}, Case{64, 64 * 3 + 1}, Case{1000, 10}, Case{1, 5}}) {
    const Bytes plain = pattern(k.t);
    Bytes blob = make_blob(k.c, plain);
    EXPECT_EQ(open(blob).value(), plain) << k.c << "/" << k.t;
    blob.insert(blob.end(), {1, 2, 3});  // bytes after the last frame are refused
    EXPECT_EQ(error_of(open(blob)), box_error("bytes after the last chunked frame")) << k.c << "/" << k.t;
  }
}

TEST(ChunkedMediaTest, OpensABlobMadeElsewhere) {
  const auto f = testing::load_fixture("boxes.json").at("chunked");
  const Bytes key = base::hex_decode(f.at("key").get<std::string>()).value();
  const Bytes blob = base::hex_decode(f.at("blob").get<std::string>()).value();
  EXPECT_EQ(open_chunked_media(Key32(key.data(), 32), blob).value(),
            base::hex_decode(f.at("plaintext").get<std::string>()).value());
}

TEST(ChunkedMediaTest, Failures) {
  const uint32_t c = 64;
  const Bytes full = make_blob(c, pattern(c * 3));
  const size_t frame = c + 28;

  auto header = [](uint32_t chunk, uint64_t t, size_t pad) {
    Bytes b = base::Writer().bytes(base::as_bytes("MMC1")).u32_le(chunk).u64_le(t).take();
    b.resize(b.size() + pad, 0);
    return b;
  };
  Bytes swapped = full;  // frames 0 and 1 trade places
  std::swap_ranges(swapped.begin() + 16, swapped.begin() + 16 + static_cast<ptrdiff_t>(frame),
                   swapped.begin() + 16 + static_cast<ptrdiff_t>(frame));
  Bytes lowered = full;  // t - 10 keeps three chunks
  lowered[8] = static_cast<uint8_t>(c * 3 - 10);
  Bytes cut = full;
  cut.pop_back();
  Bytes other_magic = full;
  other_magic[3] = '2';
  Bytes flipped = full;
  flipped[16 + frame + 20] ^= 0x40;

  struct Case {
    const char* name;
    Bytes blob;
    const char* message;
  };
  const Case cases[] = {
      {"15 bytes", Bytes(full.begin(), full.begin() + 15), "not a chunked media blob"},
      {"empty", {}, "not a chunked media blob"},
      {"other magic", other_magic, "not a chunked media blob"},
      {"c = 0", header(0, 0, 4), "invalid frame size"},
      {"c = 0 with a length", header(0, 5, 100), "invalid frame size"},
      {"c = 0, header alone", header(0, 0, 0), "not a chunked media blob"},
      {"t one above the blob", header(4, 21, 4), "chunked length exceeds blob"},
      {"t equal to the blob", header(4, 20, 4), "truncated chunked media"},
      // No frame means no tag: nothing would tell the blob's key.
      {"empty media", header(9, 0, 0), "not a chunked media blob"},
      {"empty media, chunk size 1", header(1, 0, 0), "not a chunked media blob"},
      {"empty media as a sender writes it", make_blob(7, {}), "not a chunked media blob"},
      {"empty media, stray bytes", header(9, 0, 40), "bytes after the last chunked frame"},
      {"empty media, one empty frame", base::concat(header(9, 0, 0), Bytes(28, 0)),
       "bytes after the last chunked frame"},
      {"one byte after the last frame", base::concat(full, Bytes{0}), "bytes after the last chunked frame"},
      {"a whole frame after the last", base::concat(full, Bytes(full.begin() + 16, full.begin() + 16 + static_cast<ptrdiff_t>(frame))),
       "bytes after the last chunked frame"},
      {"last byte removed", cut, "truncated chunked media"},
      {"frames swapped", swapped, "chunked frame decryption failed"},
      {"t lowered", lowered, "chunked frame decryption failed"},
      {"ciphertext altered", flipped, "chunked frame decryption failed"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(open(k.blob)), box_error(k.message)) << k.name;
  const Bytes other_key(32, 0x23);
  EXPECT_EQ(error_of(open_chunked_media(Key32(other_key.data(), 32), full)),
            box_error("chunked frame decryption failed"));
}

TEST(ChunkedMediaTest, HugeChunkSizeDoesNotWrap) {
  // c near 2^32 with a small t: one short chunk, whose frame is checked, not assumed.
  Bytes blob = make_blob(0xffffffff, pattern(100));
  EXPECT_EQ(open(blob).value(), pattern(100));
  blob.resize(blob.size() - 1);
  EXPECT_EQ(error_of(open(blob)), box_error("truncated chunked media"));
}

}  // namespace
}  // namespace mavo::crypto

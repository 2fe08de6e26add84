/*
 * Checks two kinds of sealed box: one under a 32-byte key both sides share, and one sealed to an
 * X25519 public key that only the key pair can open. For both, boxes are sealed and opened here, a
 * box from the JSON fixture is opened so that sealing and opening cannot agree on a wrong format
 * unnoticed, and damaged boxes must give an exact error. Results are turned into an optional
 * CryptoError and compared whole, so the kind and the message both count. Input below the minimum
 * length has its own message, apart from input that is long enough but does not decrypt.
 */
#include "mavo/crypto/secretbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/encoding.h"
#include "test_util.h"

namespace mavo::crypto {
namespace {

using base::Bytes;
using testing::error_of;
using testing::hex;

// Parsed on the first call and kept until the program ends, so tests can hold references into it.
const nlohmann::json& fixtures() {
  static const nlohmann::json j = testing::load_fixture("boxes.json");
  return j;
}

// The length is fixed at 32 and b.size() is not looked at, so b must hold at least 32 bytes.
Key32 key32(const Bytes& b) {
  return Key32(b.data(), 32);
}

CryptoError box_error(const char* m) {
  return {CryptoError::SymmetricBox, m};
}
CryptoError prov_error(const char* m) {
  return {CryptoError::Provisioning, m};
}

// Deterministic: the same fill gives the same pair, and the public half is computed from the
// secret so the two belong together.
X25519KeyPair key_pair(uint8_t fill) {
  X25519KeyPair kp;
  kp.secret.fill(fill);
  kp.public_key = x25519_public_key(kp.secret);
  return kp;
}

const Bytes kKey(32, 0x11);

TEST(SecretBoxTest, SealOpenRoundTrip) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
    const Bytes plain(n, 0x5a);
    const Bytes box = seal_secret_box(key32(kKey), plain);
    // Nonce and tag add a fixed 28 bytes: plaintexts of 0, 1 and 1000 bytes give boxes of 28, 29
    // and 1028.
    EXPECT_EQ(box.size(), n + 28);
    EXPECT_EQ(open_secret_box(key32(kKey), box).value(), plain);
    // A fresh nonce each time.
    const Bytes again = seal_secret_box(key32(kKey), plain);
    EXPECT_NE(again, box);
    EXPECT_EQ(open_secret_box(key32(kKey), again).value(), plain);
  }
}

TEST(SecretBoxTest, OpensABoxMadeElsewhere) {
  const auto& f = fixtures().at("secret_box");
  EXPECT_EQ(open_secret_box(key32(hex(f.at("key"))), hex(f.at("box"))).value(),
            hex(f.at("plaintext")));
}

TEST(SecretBoxTest, Failures) {
  const Bytes box = seal_secret_box(key32(kKey), base::to_bytes("hello"));
  // The tag counts towards the minimum: anything below 28 bytes is too short.
  for (size_t n : {size_t{0}, size_t{11}, size_t{12}, size_t{27}}) {
    EXPECT_EQ(error_of(open_secret_box(key32(kKey), Bytes(n, 0))),
              box_error("sealed box too short"))
        << n;
  }
  // 28 zero bytes pass the length check as a box with empty ciphertext, so the failure now comes
  // from the tag.
  EXPECT_EQ(error_of(open_secret_box(key32(kKey), Bytes(28, 0))), box_error("decryption failed"));
  // "hello" gives a 33-byte box, 264 bits. A step of 5 is below 8, so no byte is skipped, and it
  // shares no factor with 8, so all eight bit positions take turns.
  for (size_t bit = 0; bit < box.size() * 8; bit += 5) {  // nonce, ciphertext and tag
    Bytes b = box;
    // Bit 260, the last one tried, is byte 32 with mask 0x10.
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(error_of(open_secret_box(key32(kKey), b)), box_error("decryption failed")) << bit;
  }
  const Bytes other(32, 0x12);
  EXPECT_EQ(error_of(open_secret_box(key32(other), box)), box_error("decryption failed"));
  // Pins the readable text too: a prefix for the error kind, then the detail.
  EXPECT_EQ(box_error("decryption failed").message(), "symmetric box failed: decryption failed");
}

TEST(ProvisioningTest, SealOpenRoundTrip) {
  const X25519KeyPair r = key_pair(3);
  for (size_t n : {size_t{0}, size_t{700}}) {
    const Bytes payload(n, 0x33);
    const Bytes box = seal_provisioning(r.public_key, payload).value();
    // The 28 bytes of a secret box plus the 32-byte ephemeral public key in front: 0 gives 60 and
    // 700 gives 760.
    EXPECT_EQ(box.size(), n + 60);
    EXPECT_EQ(open_provisioning(r, box).value(), payload);
  }
}

TEST(ProvisioningTest, MatchesAnIndependentImplementation) {
  const auto& f = fixtures().at("provisioning");
  X25519KeyPair r;
  const Bytes secret = hex(f.at("secret")), pub = hex(f.at("public"));
  std::copy(secret.begin(), secret.end(), r.secret.begin());
  std::copy(pub.begin(), pub.end(), r.public_key.begin());
  // Confirms the fixture's two halves match before anything is derived from them.
  EXPECT_EQ(x25519_public_key(r.secret), r.public_key);
  const Bytes e = hex(f.at("ephemeral_public")), shared = hex(f.at("shared"));
  // The derived key and the salt are checked apart from the whole box, so a mismatch shows which
  // step differs.
  EXPECT_EQ(base::hex_encode(provisioning_key(key32(shared), key32(e), r.public_key).value()),
            f.at("key"));
  // The salt is the ephemeral key followed by the recipient's public key; swapping them would give
  // another key.
  EXPECT_EQ(base::hex_encode(provisioning_salt(key32(e), r.public_key)),
            base::hex_encode(e) + base::hex_encode(r.public_key));
  EXPECT_EQ(open_provisioning(r, hex(f.at("box"))).value(), hex(f.at("payload")));
}

TEST(ProvisioningTest, Failures) {
  const X25519KeyPair r = key_pair(3), other = key_pair(4);
  const Bytes box = seal_provisioning(r.public_key, base::to_bytes("account")).value();
  // 44 is the ephemeral key and nonce with nothing after them; 59 is one byte short of the
  // smallest box.
  for (size_t n : {size_t{0}, size_t{43}, size_t{44}, size_t{59}}) {
    Bytes b(box.begin(), box.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(error_of(open_provisioning(r, b)), prov_error("sealed box too short")) << n;
  }
  // The whole box is 67 bytes. Its first 60 are long enough to be tried, but the bytes now read as
  // the tag belong to a longer message.
  Bytes tag_only(box.begin(), box.begin() + 60);
  EXPECT_EQ(error_of(open_provisioning(r, tag_only)), prov_error("decryption failed"));

  // The secret still gives the right shared secret, but the stored public key goes into the salt,
  // so the derived key differs.
  X25519KeyPair wrong_public = r;
  wrong_public.public_key = other.public_key;
  Bytes other_e = box;
  // The box starts with the ephemeral key, so this swaps in another valid point and leaves the
  // nonce, ciphertext and tag alone.
  std::copy(other.public_key.begin(), other.public_key.end(), other_e.begin());
  Bytes flipped = box;
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    const X25519KeyPair& pair;
    const Bytes& box;
  };
  const Case cases[] = {
      {"other key pair", other, box},
      {"right secret, other stored public key", wrong_public, box},
      {"E replaced", r, other_e},
      {"tag altered", r, flipped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(open_provisioning(c.pair, c.box)), prov_error("decryption failed"))
        << c.name;
  }
}

// u-coordinates whose X25519 result is zero whatever the secret: the small-order
// points, their non-canonical forms and one with the ignored top bit set.
constexpr const char* kZeroShared[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
};

TEST(ProvisioningTest, AllZeroSharedSecretIsRefused) {
  const X25519KeyPair r = key_pair(3);
  for (const char* h : kZeroShared) {
    const Bytes point = hex(h);
    // As a recipient key, such a point would give a shared secret everyone knows, so sealing
    // returns an error instead of a box.
    EXPECT_EQ(error_of(seal_provisioning(key32(point), base::to_bytes("x"))),
              prov_error("encryption failed"))
        << h;
    // Opening is tested with a well-formed box whose ephemeral key alone is overwritten; the error
    // is the same as for a failed tag.
    Bytes box = seal_provisioning(r.public_key, base::to_bytes("x")).value();
    std::copy(point.begin(), point.end(), box.begin());
    EXPECT_EQ(error_of(open_provisioning(r, box)), prov_error("decryption failed")) << h;
  }
}

}  // namespace
}  // namespace mavo::crypto

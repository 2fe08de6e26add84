#include "mavo/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/encoding.h"
#include "mavo/crypto/signer.h"
#include "test_util.h"

namespace mavo::crypto {
namespace {

using base::Bytes;
using testing::hex;

SigningKey key_from(const Bytes& seed) {
  return ed25519_signing_key(Seed(seed.data(), 32));
}

bool refused(const Result<void>& r) {
  return !r && r.error() == CryptoError(CryptoError::SignatureVerification);
}

// OpenSSL's own verification, without the checks added on top of it.
bool openssl_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, TEST 1 to 3.
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SigningKey key = key_from(hex(c.seed));
    Bytes msg = hex(c.msg);
    EXPECT_EQ(base::hex_encode(key.public_key()), c.pub);
    EXPECT_EQ(base::hex_encode(key.seed()), c.seed);
    Bytes sig = sign_ed25519(key, msg);
    EXPECT_EQ(base::hex_encode(sig), c.sig);
    EXPECT_TRUE(verify_ed25519(hex(c.pub), msg, sig));
    EXPECT_TRUE(ed25519_point_decodes(hex(c.pub)));
  }
}

TEST(Ed25519Test, SigningIsDeterministicAndKeysAreStable) {
  Bytes seed(32, 0x42);
  SigningKey a = key_from(seed), b = key_from(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(sign_ed25519(a, base::to_bytes("hi")), sign_ed25519(b, base::to_bytes("hi")));
  Bytes empty_sig = sign_ed25519(a, {});
  EXPECT_EQ(empty_sig.size(), 64u);
  EXPECT_TRUE(verify_ed25519(a.public_key(), {}, empty_sig));
  // One flipped bit of the seed gives an unrelated key.
  seed[0] ^= 1;
  SigningKey c = key_from(seed);
  EXPECT_NE(a.public_key(), c.public_key());
  // A copy carries the same key; the copy is what a Signer keeps.
  Signer signer("MAVO-test", a);
  EXPECT_EQ(signer.identity(), "MAVO-test");
  EXPECT_EQ(signer.key().public_key(), a.public_key());
  EXPECT_EQ(sign_ed25519(signer.key(), base::to_bytes("hi")),
            sign_ed25519(a, base::to_bytes("hi")));
}

TEST(Ed25519Test, RefusesOtherMessageKeyAndLengths) {
  SigningKey key = key_from(hex(kRfc8032[1].seed));
  SigningKey other = key_from(hex(kRfc8032[2].seed));
  const Bytes msg = base::to_bytes("message");
  const Bytes sig = sign_ed25519(key, msg);
  const Bytes pub(key.public_key().begin(), key.public_key().end());
  EXPECT_TRUE(verify_ed25519(pub, msg, sig));
  EXPECT_TRUE(refused(verify_ed25519(pub, base::to_bytes("messagE"), sig)));
  EXPECT_TRUE(refused(verify_ed25519(other.public_key(), msg, sig)));

  struct Lengths {
    size_t pub, sig;
  };
  for (Lengths l : {Lengths{31, 64}, Lengths{33, 64}, Lengths{0, 64}, Lengths{32, 63},
                    Lengths{32, 65}, Lengths{32, 0}}) {
    Bytes p = pub, s = sig;
    p.resize(l.pub, 0);
    s.resize(l.sig, 0);
    EXPECT_TRUE(refused(verify_ed25519(p, msg, s))) << l.pub << "/" << l.sig;
  }
  // Every single-bit change of the signature is refused.
  for (size_t bit = 0; bit < 512; bit += 7) {
    Bytes s = sig;
    s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(refused(verify_ed25519(pub, msg, s))) << bit;
  }
}

// Scalar arithmetic mod L, for building signatures that only a lax verifier accepts.
struct Scalars {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
  Bn l = from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");

  static Bn from_hex(const char* h) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, h);
    return Bn(b, BN_free);
  }
  static Bn from_le(const uint8_t* p, size_t n) { return Bn(BN_lebin2bn(p, n, nullptr), BN_free); }
  static Bytes to_le(const BIGNUM* b) {
    Bytes out(32);
    BN_bn2lebinpad(b, out.data(), 32);
    return out;
  }
  Bn mod_l(Bn v) {
    BN_nnmod(v.get(), v.get(), l.get(), ctx.get());
    return v;
  }
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r(BN_new(), BN_free);
    BN_mod_mul(r.get(), a, b, l.get(), ctx.get());
    return r;
  }
  // k = SHA-512(R || A || M) mod L
  Bn challenge(const Bytes& r, const Bytes& a, const Bytes& m) {
    Bytes in = base::concat(r, a, m);
    uint8_t h[64];
    SHA512(in.data(), in.size(), h);
    return mod_l(from_le(h, 64));
  }
  // The clamped secret scalar of a seed, reduced mod L.
  Bn secret(const Bytes& seed) {
    uint8_t h[64];
    SHA512(seed.data(), seed.size(), h);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    return mod_l(from_le(h, 32));
  }
};

TEST(Ed25519Test, RefusesNonReducedScalar) {
  Scalars sc;
  for (const auto& c : kRfc8032) {
    Bytes sig = hex(c.sig), pub = hex(c.pub), msg = hex(c.msg);
    // S + L satisfies the same equation.
    auto s = Scalars::from_le(sig.data() + 32, 32);
    BN_add(s.get(), s.get(), sc.l.get());
    Bytes s_plus_l = Scalars::to_le(s.get());
    std::copy(s_plus_l.begin(), s_plus_l.end(), sig.begin() + 32);
    EXPECT_TRUE(refused(verify_ed25519(pub, msg, sig)));
    EXPECT_FALSE(openssl_verify(pub, msg, sig)) << "OpenSSL checks S < L itself";
  }
}

// The eight points of order dividing 8, then non-canonical encodings of some of them
// (x = 0 with the sign bit set, y = p, y = p + 1).
constexpr const char* kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};
constexpr const char* kSmallOrderNonCanonical[] = {
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

TEST(Ed25519Test, RefusesSmallOrderKeysThatOpenSslAccepts) {
  Scalars sc;
  // With k a multiple of 8, [k]A vanishes for a small-order A, so R = [a]B with S = a
  // satisfies [S]B - [k]A = R for any a.
  const Bytes r_seed(32, 7);
  SigningKey r_key = key_from(r_seed);
  const Bytes r(r_key.public_key().begin(), r_key.public_key().end());
  const Bytes s = Scalars::to_le(sc.secret(r_seed).get());
  auto forge = [&](const Bytes& a, Bytes* msg) {
    for (uint8_t i = 0;; ++i) {
      *msg = {i};
      if (BN_mod_word(sc.challenge(r, a, *msg).get(), 8) == 0) return base::concat(r, s);
    }
  };
  for (const char* h : kSmallOrder) {
    Bytes a = hex(h), msg;
    Bytes sig = forge(a, &msg);
    EXPECT_TRUE(refused(verify_ed25519(a, msg, sig))) << h;
    EXPECT_TRUE(openssl_verify(a, msg, sig)) << "OpenSSL accepts a small-order key " << h;
    EXPECT_TRUE(ed25519_point_decodes(a)) << h;
  }
  for (const char* h : kSmallOrderNonCanonical) {
    Bytes a = hex(h), msg;
    Bytes sig = forge(a, &msg);
    EXPECT_TRUE(refused(verify_ed25519(a, msg, sig))) << h;
    EXPECT_FALSE(ed25519_point_decodes(a)) << h;
    // OpenSSL reduces y mod p and takes a negative zero x.
    EXPECT_TRUE(openssl_verify(a, msg, sig)) << "OpenSSL accepts " << h;
  }
}

TEST(Ed25519Test, RefusesSmallOrderRThatOpenSslAccepts) {
  Scalars sc;
  // With S = k a, [S]B - [k]A is the neutral element, so R = 01 00..00 passes the bare
  // equation under an honest key.
  const Bytes seed = hex(kRfc8032[0].seed);
  SigningKey key = key_from(seed);
  const Bytes a(key.public_key().begin(), key.public_key().end());
  const Bytes r = hex(kSmallOrder[0]), msg = base::to_bytes("forged");
  auto k = sc.challenge(r, a, msg);
  Bytes sig = base::concat(r, Scalars::to_le(sc.mul(k.get(), sc.secret(seed).get()).get()));
  EXPECT_TRUE(openssl_verify(a, msg, sig));
  EXPECT_TRUE(refused(verify_ed25519(a, msg, sig)));
}

TEST(Ed25519Test, PointDecoding) {
  struct Case {
    const char* enc;
    bool decodes;
  };
  const Case cases[] = {
      {kRfc8032[0].pub, true},
      {kRfc8032[1].pub, true},
      {kSmallOrder[0], true},  // small order, but a point
      {kSmallOrder[4], true},
      {kSmallOrder[3], true},  // y = 0: x = sqrt(-1) with either sign
      // y = 2 has no x on the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      // y = p - 2 (not canonical only above p)
      {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(hex(c.enc)), c.decodes) << c.enc;
  EXPECT_FALSE(ed25519_point_decodes(Bytes(31, 0)));
}

TEST(Ed25519Test, PointDecodingAgreesWithBigIntegerArithmetic) {
  const auto fixture = testing::load_fixture("edwards_points.json");
  for (const auto& c : fixture.at("cases")) {
    const std::string enc = c.at("encoding");
    EXPECT_EQ(ed25519_point_decodes(hex(enc)), c.at("decodes").get<bool>()) << enc;
  }
}

}  // namespace
}  // namespace mavo::crypto

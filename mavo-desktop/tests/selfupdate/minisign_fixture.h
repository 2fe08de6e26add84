/*
 * Builds matching public-key and signature texts from a one-byte seed, so a test can produce
 * valid, foreign or altered signatures without stored keys. Keys and signatures share key_id, and
 * both are wrapped in Base64 twice: each binary line on its own, then the whole text.
 */
#pragma once
// Signs like minisign with a test key: the public-key and signature files, each as the
// Base64 text the release description carries.
#include <openssl/evp.h>

#include <array>
#include <string>

#include "base/encoding.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::desktop::test {

inline std::string b64(std::string_view s) {
  return base::base64_encode(base::BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline std::string b64(const base::Bytes& b) { return base::base64_encode(b); }

struct TestSigner {
  crypto::SigningKey key;
  std::array<uint8_t, 8> key_id;

  // Seed and id are set apart, so two signers can share a key and differ in id, or the reverse.
  explicit TestSigner(uint8_t seed_byte, uint8_t id_byte = 0x11)
      : key(make_key(seed_byte)), key_id{id_byte, 2, 3, 4, 5, 6, 7, 8} {}

  static crypto::SigningKey make_key(uint8_t b) {
    std::array<uint8_t, 32> seed;
    // Filling the seed with one byte makes the key the same on every run.
    seed.fill(b);
    return crypto::ed25519_signing_key(seed);
  }

  std::string public_key_text() const {
    base::Bytes line = {'E', 'd'};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), key.public_key().begin(), key.public_key().end());
    return b64("untrusted comment: minisign public key " + base::hex_encode_upper(key_id) + "\n" + b64(line) + "\n");
  }

  // shown_trusted replaces the comment in the text but not in the signed bytes, which imitates a
  // comment edited after signing.
  std::string sign(base::BytesView data, bool prehashed = true, std::string trusted = "timestamp:1 file:manifest.txt",
                   std::optional<std::string> shown_trusted = std::nullopt) const {
    base::Bytes message(data.begin(), data.end());
    if (prehashed) {
      // BLAKE2b-512 writes 64 bytes, so the buffer needs that size before the call.
      message.assign(64, 0);
      unsigned len = 0;
      EVP_Digest(data.data(), data.size(), message.data(), &len, EVP_blake2b512(), nullptr);
    }
    auto sig = crypto::sign_ed25519(key, message);
    base::Bytes line = {'E', prehashed ? uint8_t('D') : uint8_t('d')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the first one followed by the comment, so neither can be
    // exchanged alone.
    base::Bytes global_msg = sig;
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    auto global = crypto::sign_ed25519(key, global_msg);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               shown_trusted.value_or(trusted) + "\n" + b64(global) + "\n");
  }
};

// The view owns nothing: a temporary string may be passed only where the view is not kept beyond
// the statement.
inline base::BytesView bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace mavo::desktop::test

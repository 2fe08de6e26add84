#include "primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

namespace mls::detail {
namespace {

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* cipher_aes128gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}
// One SHA-256 context per thread. HMAC is built on it directly: the EVP_MAC path costs two
// key set-ups per use (one more to wipe the context), which showed in every message.
EVP_MD_CTX* digest_ctx() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  return ctx.get();
}

void hmac_into(BytesView key, std::initializer_list<BytesView> parts, uint8_t* out) {
  constexpr size_t kBlock = 64;
  uint8_t pad[kBlock] = {};
  uint8_t inner[32];
  EVP_MD_CTX* ctx = digest_ctx();
  if (key.size() > kBlock) {
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), pad, &n, md_sha256(), nullptr);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), pad);
  }
  for (auto& b : pad) b ^= 0x36;
  EVP_DigestInit_ex2(ctx, md_sha256(), nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner, nullptr);
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  EVP_DigestInit_ex2(ctx, md_sha256(), nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner, sizeof inner);
  EVP_DigestFinal_ex(ctx, out, nullptr);
  // The reset frees (and clears) the digest state, so nothing keyed stays behind.
  EVP_MD_CTX_reset(ctx);
  base::secure_zero(pad, sizeof pad);
  base::secure_zero(inner, sizeof inner);
}

// One key-import context per thread and key type: a context made per key fetches the key
// manager again, under a lock all threads share, and a commit imports two keys for every
// path secret it seals.
EVP_PKEY_CTX* import_ctx(int type) {
  struct Contexts {
    PkeyCtx x25519, ed25519;
  };
  thread_local Contexts held;
  PkeyCtx& slot = type == EVP_PKEY_X25519 ? held.x25519 : held.ed25519;
  if (!slot) {
    PkeyCtx made(EVP_PKEY_CTX_new_from_name(nullptr, type == EVP_PKEY_X25519 ? "X25519" : "ED25519", nullptr));
    if (made && EVP_PKEY_fromdata_init(made.get()) == 1) slot = std::move(made);
  }
  return slot.get();
}

}  // namespace

EVP_PKEY* import_raw_key(int type, BytesView bytes, bool is_private) {
  if ((type != EVP_PKEY_X25519 && type != EVP_PKEY_ED25519) || bytes.size() != 32) return nullptr;
  EVP_PKEY_CTX* ctx = import_ctx(type);
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx, &key, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return key;
}

Bytes sha256(BytesView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md_sha256(), nullptr);
  return out;
}

Bytes hmac_sha256(BytesView key, BytesView data) {
  Bytes out(32);
  hmac_into(key, {data}, out.data());
  return out;
}

SecretBytes hkdf_sha256_extract(BytesView salt, BytesView ikm) {
  Bytes out(32);
  hmac_into(salt, {ikm}, out.data());
  return SecretBytes(std::move(out));
}

Result<SecretBytes> hkdf_sha256_expand(BytesView prk, BytesView info, size_t length) {
  if (length > 255 * 32) return fail("HKDF output too long");
  Bytes out(length);
  uint8_t t[32];
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    BytesView prev(t, i == 1 ? 0 : 32);
    BytesView counter(&i, 1);
    hmac_into(prk, {prev, info, counter}, t);
    size_t n = std::min<size_t>(32, length - done);
    std::copy(t, t + n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  base::secure_zero(t, sizeof t);
  return SecretBytes(std::move(out));
}

namespace {
// OpenSSL takes lengths as int; anything longer is refused before it is cast.
bool fits_int(BytesView v) { return v.size() <= static_cast<size_t>(INT_MAX) - 64; }
}  // namespace

Result<Bytes> aes128gcm_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  if (key.size() != 16 || nonce.size() != 12) return fail("invalid AEAD key or nonce size");
  if (!fits_int(aad) || !fits_int(plaintext)) return fail("AEAD input too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_aes128gcm(), key.data(), nonce.data(), nullptr) != 1)
    return fail("AEAD initialisation failed");
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail("AEAD encryption failed");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return fail("AEAD encryption failed");
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) != 1)
    return fail("AEAD encryption failed");
  return out;
}

Result<Bytes> aes128gcm_open(BytesView key, BytesView nonce, BytesView aad, BytesView ciphertext) {
  if (key.size() != 16 || nonce.size() != 12) return fail("invalid AEAD key or nonce size");
  if (ciphertext.size() < kGcmTagSize) return fail("AEAD ciphertext too short");
  if (!fits_int(aad) || !fits_int(ciphertext)) return fail("AEAD input too long");
  size_t n = ciphertext.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0;
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_aes128gcm(), key.data(), nonce.data(), nullptr) != 1)
    return fail("AEAD initialisation failed");
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail("AEAD decryption failed");
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return fail("AEAD decryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    base::secure_zero(out);
    return fail("AEAD decryption failed");
  }
  return out;
}

Result<SecretBytes> x25519(const HpkePrivateKey& priv, BytesView peer_public) {
  if (!priv.valid()) return fail("missing private key");
  if (peer_public.size() != 32) return fail("invalid X25519 public key");
  Pkey peer(import_raw_key(EVP_PKEY_X25519, peer_public, false));
  if (!peer) return fail("invalid X25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.pkey(), nullptr));
  Bytes out(32);
  size_t len = out.size();
  // The peer key is not checked by OpenSSL (that would build and fetch once more): the
  // all-zero check below is the one an X25519 public key needs.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return fail("X25519 key agreement failed");
  uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return fail("X25519 key agreement produced zero");
  return SecretBytes(std::move(out));
}

Result<Bytes> ed25519_sign(const SignaturePrivateKey& key, BytesView message) {
  if (!key.valid()) return fail("missing signature key");
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.pkey(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    return fail("signing failed");
  return sig;
}

bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey pk(import_raw_key(EVP_PKEY_ED25519, public_key, false));
  if (!pk) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pk.get(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace mls::detail

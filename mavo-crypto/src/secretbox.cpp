#include "mavo/crypto/secretbox.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "aead.h"
#include "mavo/crypto/kdf.h"

namespace mavo::crypto {
namespace {

using detail::ChaChaPoly;
using detail::kAeadNonceLen;
using detail::kAeadTagLen;

constexpr size_t kSecretBoxMin = kAeadNonceLen + kAeadTagLen;
constexpr size_t kProvisioningHead = 32 + kAeadNonceLen;
constexpr size_t kProvisioningMin = kProvisioningHead + kAeadTagLen;
constexpr std::string_view kProvisionInfo = "mavo/provision/v1";

std::span<const uint8_t, kAeadNonceLen> nonce_at(base::BytesView b, size_t at) {
  return b.subspan(at).first<kAeadNonceLen>();
}

detail::PkeyPtr x25519_key(Key32 bytes, bool secret) {
  return detail::PkeyPtr(
      secret ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size())
             : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
}

// X25519(secret, peer). False for an all-zero result, which a small-order peer key
// forces (RFC 7748, section 6.1); OpenSSL refuses that too, and it is checked again.
bool x25519(Key32 secret, Key32 peer, std::span<uint8_t, 32> out) {
  detail::PkeyPtr own = x25519_key(secret, true), other = x25519_key(peer, false);
  if (!own || !other) return false;
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  size_t len = out.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  static constexpr std::array<uint8_t, 32> kZero{};
  if (!derived || CRYPTO_memcmp(out.data(), kZero.data(), kZero.size()) == 0) {
    ERR_clear_error();
    base::secure_zero(out);
    return false;
  }
  return true;
}

}  // namespace

base::Bytes seal_secret_box(Key32 key, base::BytesView plaintext) {
  base::Bytes box(kSecretBoxMin + plaintext.size());
  base::random_fill(std::span(box).first(kAeadNonceLen));
  ChaChaPoly aead(key, ChaChaPoly::Seal);
  if (!aead.seal(nonce_at(box, 0), {}, plaintext, std::span(box).subspan(kAeadNonceLen))) {
    detail::openssl_fatal("secret box sealing");
  }
  return box;
}

Result<base::Bytes> open_secret_box(Key32 key, base::BytesView box) {
  // The tag is part of the minimum: a shorter box never reaches the cipher.
  if (box.size() < kSecretBoxMin) return fail(CryptoError::SymmetricBox, "sealed box too short");
  base::Bytes plain(box.size() - kSecretBoxMin);
  ChaChaPoly aead(key, ChaChaPoly::Open);
  if (!aead.open(nonce_at(box, 0), {}, box.subspan(kAeadNonceLen), plain)) {
    base::secure_zero(plain);
    return fail(CryptoError::SymmetricBox, "decryption failed");
  }
  return plain;
}

std::array<uint8_t, 32> x25519_public_key(Key32 secret) {
  detail::PkeyPtr key = x25519_key(secret, true);
  std::array<uint8_t, 32> pub;
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    detail::openssl_fatal("X25519 public key");
  }
  return pub;
}

std::array<uint8_t, 64> provisioning_salt(Key32 ephemeral_public, Key32 recipient_public) {
  std::array<uint8_t, 64> salt;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  return salt;
}

Result<base::SecretBytes> provisioning_key(Key32 shared_secret, Key32 ephemeral_public,
                                           Key32 recipient_public) {
  const std::array<uint8_t, 64> salt = provisioning_salt(ephemeral_public, recipient_public);
  auto key = hkdf_sha256(salt, shared_secret, base::as_bytes(kProvisionInfo), 32);
  if (!key) return fail(CryptoError::Provisioning, "hkdf expand failed");
  return std::move(*key);
}

Result<base::Bytes> seal_provisioning(Key32 recipient_public, base::BytesView payload) {
  std::array<uint8_t, 32> ephemeral, shared;
  base::random_fill(ephemeral);  // OpenSSL clamps it
  struct Wipe {
    std::array<uint8_t, 32>& a;
    std::array<uint8_t, 32>& b;
    ~Wipe() {
      base::secure_zero(a);
      base::secure_zero(b);
    }
  } wipe{ephemeral, shared};
  const std::array<uint8_t, 32> e_pub = x25519_public_key(ephemeral);
  if (!x25519(ephemeral, recipient_public, shared)) {
    return fail(CryptoError::Provisioning, "encryption failed");
  }
  auto key = provisioning_key(shared, e_pub, recipient_public);
  if (!key) return std::unexpected(key.error());

  base::Bytes box(kProvisioningMin + payload.size());
  std::copy(e_pub.begin(), e_pub.end(), box.begin());
  base::random_fill(std::span(box).subspan(32, kAeadNonceLen));
  ChaChaPoly aead(key->view().first<32>(), ChaChaPoly::Seal);
  if (!aead.seal(nonce_at(box, 32), provisioning_salt(e_pub, recipient_public), payload,
                 std::span(box).subspan(kProvisioningHead))) {
    return fail(CryptoError::Provisioning, "encryption failed");
  }
  return box;
}

Result<base::Bytes> open_provisioning(const X25519KeyPair& recipient, base::BytesView box) {
  // The tag is part of the minimum: a shorter box never reaches the cipher.
  if (box.size() < kProvisioningMin) {
    return fail(CryptoError::Provisioning, "sealed box too short");
  }
  const auto e_pub = box.first<32>();
  std::array<uint8_t, 32> shared;
  if (!x25519(recipient.secret, e_pub, shared)) {
    return fail(CryptoError::Provisioning, "decryption failed");
  }
  auto key = provisioning_key(shared, e_pub, recipient.public_key);
  base::secure_zero(shared);
  if (!key) return std::unexpected(key.error());

  base::Bytes payload(box.size() - kProvisioningMin);
  ChaChaPoly aead(key->view().first<32>(), ChaChaPoly::Open);
  if (!aead.open(nonce_at(box, 32), provisioning_salt(e_pub, recipient.public_key),
                 box.subspan(kProvisioningHead), payload)) {
    base::secure_zero(payload);
    return fail(CryptoError::Provisioning, "decryption failed");
  }
  return payload;
}

}  // namespace mavo::crypto

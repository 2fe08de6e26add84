#include "mls/keys.h"

#include <openssl/evp.h>

#include "primitives.h"

namespace mls {
namespace detail {

void PkeyDeleter::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

Result<void> KeyPair::load(int type, BytesView priv) {
  if (priv.size() != 32) return fail("invalid private key length");
  EVP_PKEY* p = import_raw_key(type, priv, true);
  if (!p) return fail("invalid private key");
  pkey_ = PkeyPtr(p, PkeyDeleter{});
  pub_.assign(32, 0);
  size_t len = pub_.size();
  if (EVP_PKEY_get_raw_public_key(p, pub_.data(), &len) != 1 || len != 32) return fail("invalid private key");
  priv_ = SecretBytes(priv);
  return {};
}

void KeyPair::load_random(int type) {
  // Any 32 bytes form an X25519 private key or an Ed25519 seed.
  auto seed = base::random_bytes(32);
  auto ok = load(type, seed);
  base::secure_zero(seed);
  if (!ok) std::abort();  // only an OpenSSL failure gets here; running on without keys is unsafe
}

}  // namespace detail

Result<HpkePrivateKey> HpkePrivateKey::from_raw(BytesView private_key) {
  HpkePrivateKey k;
  MLS_TRY(k.load(EVP_PKEY_X25519, private_key));
  return k;
}

HpkePrivateKey HpkePrivateKey::generate() {
  HpkePrivateKey k;
  k.load_random(EVP_PKEY_X25519);
  return k;
}

Result<SignaturePrivateKey> SignaturePrivateKey::from_raw(BytesView private_key) {
  SignaturePrivateKey k;
  MLS_TRY(k.load(EVP_PKEY_ED25519, private_key));
  return k;
}

SignaturePrivateKey SignaturePrivateKey::generate() {
  SignaturePrivateKey k;
  k.load_random(EVP_PKEY_ED25519);
  return k;
}

}  // namespace mls

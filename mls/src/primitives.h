#pragma once
// OpenSSL primitives used by the suites and by HPKE. Algorithm objects are fetched once.
#include "mls/error.h"
#include "mls/keys.h"

struct evp_pkey_st;

namespace mls::detail {

// A new OpenSSL key from a raw X25519 or Ed25519 key (EVP_PKEY_X25519 or EVP_PKEY_ED25519;
// a private one gets its public half computed); null when the bytes are refused.
evp_pkey_st* import_raw_key(int type, BytesView bytes, bool is_private);

Bytes sha256(BytesView data);
Bytes hmac_sha256(BytesView key, BytesView data);
SecretBytes hkdf_sha256_extract(BytesView salt, BytesView ikm);
Result<SecretBytes> hkdf_sha256_expand(BytesView prk, BytesView info, size_t length);

inline constexpr size_t kGcmTagSize = 16;
Result<Bytes> aes128gcm_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
Result<Bytes> aes128gcm_open(BytesView key, BytesView nonce, BytesView aad, BytesView ciphertext);

Result<SecretBytes> x25519(const HpkePrivateKey& priv, BytesView peer_public);

Result<Bytes> ed25519_sign(const SignaturePrivateKey& key, BytesView message);
bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

}  // namespace mls::detail

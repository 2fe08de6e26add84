#include "mavo/crypto/aead.h"

#include "aead.h"

namespace mavo::crypto {

using detail::ChaChaPoly;
using detail::kAeadTagLen;

base::Bytes aead_seal(AeadKey key, AeadNonce nonce, base::BytesView aad, base::BytesView plaintext) {
  base::Bytes out(plaintext.size() + kAeadTagLen);
  ChaChaPoly aead(key, ChaChaPoly::Seal);
  if (!aead.seal(nonce, aad, plaintext, out)) detail::openssl_fatal("ChaCha20-Poly1305 sealing");
  return out;
}

std::optional<base::SecretBytes> aead_open(AeadKey key, AeadNonce nonce, base::BytesView aad,
                                           base::BytesView sealed) {
  if (sealed.size() < kAeadTagLen) return std::nullopt;
  base::SecretBytes out{base::Bytes(sealed.size() - kAeadTagLen)};
  ChaChaPoly aead(key, ChaChaPoly::Open);
  if (!aead.open(nonce, aad, sealed, out.mut())) return std::nullopt;
  return out;
}

}  // namespace mavo::crypto

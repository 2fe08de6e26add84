#pragma once
// ChaCha20-Poly1305 (RFC 8439) with associated data, for formats that lay out their own
// nonce and header.
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/secure.h"

namespace mavo::crypto {

using AeadKey = std::span<const uint8_t, 32>;
using AeadNonce = std::span<const uint8_t, 12>;

// The ciphertext followed by the 16-byte tag.
base::Bytes aead_seal(AeadKey key, AeadNonce nonce, base::BytesView aad, base::BytesView plaintext);
// Nothing when the tag does not verify (or the input is shorter than a tag). The
// plaintext is held as a secret: it usually is one.
std::optional<base::SecretBytes> aead_open(AeadKey key, AeadNonce nonce, base::BytesView aad,
                                     base::BytesView sealed);

}  // namespace mavo::crypto

#pragma once
// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM.
#include <cstdint>

#include "mls/keys.h"

namespace mls::hpke {

inline constexpr uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;

// An encryption context after key setup.
class Context {
 public:
  Context(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_(std::move(exporter_secret)) {}
  Result<Bytes> seal(BytesView aad, BytesView plaintext);
  Result<Bytes> open(BytesView aad, BytesView ciphertext);
  Result<SecretBytes> export_secret(BytesView exporter_context, size_t length) const;

  BytesView key() const { return key_; }
  BytesView base_nonce() const { return base_nonce_; }
  BytesView exporter_secret() const { return exporter_; }

 private:
  Result<Bytes> nonce();
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_;
  uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// SetupBaseS with a fresh ephemeral key, or with a given one (for known-answer tests).
Result<SenderSetup> setup_base_s(BytesView recipient_public, BytesView info);
Result<SenderSetup> setup_base_s(BytesView recipient_public, BytesView info,
                                 const HpkePrivateKey& ephemeral);
// The same in two steps: the KEM's encapsulation, which needs only the recipient's key
// (and may be made ahead), then the key schedule for `info`.
Result<HpkeEncapsulation> encapsulate(BytesView recipient_public, const HpkePrivateKey& ephemeral);
Result<SenderSetup> setup_base_s(const HpkeEncapsulation& encapsulation, BytesView info);
Result<Context> setup_base_r(BytesView enc, const HpkePrivateKey& recipient, BytesView info);
// Single-shot Seal and Open (sequence number 0) of a context that is then dropped.
Result<Bytes> seal_once(const HpkeEncapsulation& encapsulation, BytesView info, BytesView aad, BytesView plaintext);
Result<Bytes> open_once(BytesView enc, const HpkePrivateKey& recipient, BytesView info, BytesView aad,
                        BytesView ciphertext);

// DeriveKeyPair of the KEM.
Result<HpkePrivateKey> derive_key_pair(BytesView ikm);

}  // namespace mls::hpke

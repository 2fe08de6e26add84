#pragma once
// Private keys kept as OpenSSL key objects, built once and reused for every operation.
#include <array>
#include <cstdint>
#include <memory>

#include "base/secure.h"
#include "mls/error.h"
#include "mls/tls.h"

struct evp_pkey_st;

namespace mls {

using base::SecretBytes;

namespace detail {
struct PkeyDeleter {
  void operator()(evp_pkey_st* p) const;
};
using PkeyPtr = std::shared_ptr<evp_pkey_st>;
}  // namespace detail

namespace detail {
// A raw private key with its OpenSSL object and public key.
class KeyPair {
 public:
  BytesView private_bytes() const { return priv_; }
  const Bytes& public_key() const { return pub_; }
  evp_pkey_st* pkey() const { return pkey_.get(); }
  bool valid() const { return pkey_ != nullptr; }

 protected:
  Result<void> load(int openssl_type, BytesView private_key);
  void load_random(int openssl_type);

 private:
  PkeyPtr pkey_;
  SecretBytes priv_;
  Bytes pub_;
};
}  // namespace detail

// An X25519 public key as a value.
using HpkePublicKeyBytes = std::array<uint8_t, 32>;

// A key encapsulation made ahead for one recipient's public key: the ephemeral public key
// that goes with the ciphertext, and the KEM's shared secret. Good for one encryption.
struct HpkeEncapsulation {
  Bytes enc;
  SecretBytes shared_secret;
};

// An X25519 key pair (HPKE private key with its public key).
class HpkePrivateKey : public detail::KeyPair {
 public:
  static Result<HpkePrivateKey> from_raw(BytesView private_key);
  static HpkePrivateKey generate();
};

// An Ed25519 signing key with its public key.
class SignaturePrivateKey : public detail::KeyPair {
 public:
  static Result<SignaturePrivateKey> from_raw(BytesView private_key);
  static SignaturePrivateKey generate();
};

}  // namespace mls

/*
 * Divides the work into two layers. A concrete suite supplies the pure virtual primitives, and the
 * labelled operations are ordinary members shared by all suites. Callers look a suite up by id and
 * use it through a const pointer, with keys passed in on each call. Operations that can fail
 * return a Result, except signature checks, which answer with a bool.
 */
#pragma once
// The cipher-suite interface and the MLS operations built on its primitives.
#include <cstdint>
#include <string_view>

#include "mls/keys.h"

namespace mls {

using CipherSuiteId = uint16_t;
// The number is the one registered for MLS and travels in messages, so it must not change.
inline constexpr CipherSuiteId kX25519Aes128GcmSha256Ed25519 = 0x0001;

// Both parts go to the receiver, who needs kem_output together with the private key to recover the
// key that opens ciphertext.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

// The result of SetupBaseS followed by an export (external commits).
struct HpkeExport {
  // Only this part is sent. The receiver passes it to hpke_export_receive and arrives at the same
  // secret.
  Bytes kem_output;
  SecretBytes secret;
};

// Each byte argument is a plain BytesView, so the compiler does not notice swapped keys, nonces or
// labels' contexts; argument order needs care at every call.
class CipherSuite {
 public:
  // Virtual so that a suite can be destroyed through a pointer to this base.
  virtual ~CipherSuite() = default;

  virtual CipherSuiteId id() const = 0;
  virtual uint16_t signature_scheme() const = 0;
  // KDF.Nh, which is also the hash size for every suite of RFC 9420.
  virtual size_t hash_size() const = 0;
  virtual size_t aead_key_size() const = 0;
  virtual size_t aead_nonce_size() const = 0;

  virtual Bytes hash(BytesView data) const = 0;
  virtual Bytes mac(BytesView key, BytesView data) const = 0;
  // The salt comes first and the input key material second. Swapping them still compiles but gives
  // a different secret.
  virtual SecretBytes kdf_extract(BytesView salt, BytesView ikm) const = 0;
  // HKDF yields at most 255 times the hash size, 8160 bytes for a 32-byte hash, so a longer
  // request cannot be met.
  virtual Result<SecretBytes> kdf_expand(BytesView prk, BytesView info, size_t length) const = 0;

  // A nonce must not be used twice under one key: with AES-GCM a repeat exposes the relation
  // between plaintexts and allows forgeries.
  virtual Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad,
                                  BytesView plaintext) const = 0;
  // The aad must match the sealed one byte for byte, or authentication fails.
  virtual Result<Bytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                                  BytesView ciphertext) const = 0;

  virtual SignaturePrivateKey generate_signature_key() const = 0;
  virtual Result<SignaturePrivateKey> signature_key(BytesView private_key) const = 0;
  virtual Result<Bytes> sign(const SignaturePrivateKey& key, BytesView message) const = 0;
  // False is the whole answer: the result does not tell a malformed key from a wrong signature,
  // and callers have to test it themselves.
  virtual bool verify(BytesView public_key, BytesView message, BytesView signature) const = 0;

  virtual HpkePrivateKey generate_hpke_key() const = 0;
  virtual Result<HpkePrivateKey> hpke_key(BytesView private_key) const = 0;
  // Deterministic, unlike generate_hpke_key: the same ikm gives the same pair, which lets group
  // members who share a secret derive the same tree key.
  virtual Result<HpkePrivateKey> derive_key_pair(BytesView ikm) const = 0;
  // The receiver must give hpke_open the same info and aad.
  virtual Result<HpkeCiphertext> hpke_seal(BytesView public_key, BytesView info, BytesView aad,
                                           BytesView plaintext) const = 0;
  // The same under an ephemeral key made beforehand; it must be fresh and used only once.
  virtual Result<HpkeCiphertext> hpke_seal(const HpkePrivateKey& ephemeral, BytesView public_key, BytesView info,
                                           BytesView aad, BytesView plaintext) const = 0;
  // The same with the key encapsulation made beforehand; it must be used only once.
  virtual Result<HpkeCiphertext> hpke_seal(const HpkeEncapsulation& encapsulation, BytesView info, BytesView aad,
                                           BytesView plaintext) const = 0;
  virtual Result<Bytes> hpke_open(const HpkePrivateKey& key, const HpkeCiphertext& ct, BytesView info,
                                  BytesView aad) const = 0;
  // Pairs with hpke_export_receive. Both sides must use the same info, exporter_context and length
  // to get the same secret.
  virtual Result<HpkeExport> hpke_export_send(BytesView public_key, BytesView info,
                                              BytesView exporter_context, size_t length) const = 0;
  virtual Result<SecretBytes> hpke_export_receive(const HpkePrivateKey& key, BytesView kem_output,
                                                  BytesView info, BytesView exporter_context,
                                                  size_t length) const = 0;

  // ---- RFC 9420 operations over the primitives.
  Result<SecretBytes> expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                        uint16_t length) const;
  // In MLS this is expand_with_label with an empty context and an output of hash_size() bytes.
  Result<SecretBytes> derive_secret(BytesView secret, std::string_view label) const;
  // The generation serves as the context, so each step of a ratchet gives a different value from
  // the same secret and label.
  Result<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label, uint32_t generation,
                                         uint16_t length) const;
  // The label is signed along with the content, so a signature made for one kind of structure does
  // not verify as another. verify_with_label needs the same label.
  Result<Bytes> sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                BytesView content) const;
  bool verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                         BytesView signature) const;
  Result<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                            BytesView context, BytesView plaintext) const;
  // The ephemeral key must be fresh for each call, as with the hpke_seal overload that takes one.
  Result<HpkeCiphertext> encrypt_with_label(const HpkePrivateKey& ephemeral, BytesView public_key,
                                            std::string_view label, BytesView context, BytesView plaintext) const;
  Result<HpkeCiphertext> encrypt_with_label(const HpkeEncapsulation& encapsulation, std::string_view label,
                                            BytesView context, BytesView plaintext) const;
  // Label and context must equal those used for encryption; they are bound into the HPKE info, so
  // a mismatch fails to open.
  Result<Bytes> decrypt_with_label(const HpkePrivateKey& key, std::string_view label, BytesView context,
                                   const HpkeCiphertext& ct) const;
  Bytes ref_hash(std::string_view label, BytesView value) const;
  Bytes make_key_package_ref(BytesView key_package) const;
  // Takes the encoded authenticated content, not the bare proposal, so the same proposal from two
  // senders has two references.
  Bytes make_proposal_ref(BytesView authenticated_content) const;
  // The length follows the suite's hash, 32 bytes for SHA-256.
  SecretBytes zero_secret() const { return SecretBytes(Bytes(hash_size(), 0)); }
};

// The suite for an id, or an error for one we do not implement.
Result<const CipherSuite*> cipher_suite(CipherSuiteId id);

}  // namespace mls

#include "mls/crypto.h"

#include "mls/hpke.h"
#include "primitives.h"

namespace mls {
namespace {

std::string mls_label(std::string_view label) { return "MLS 1.0 " + std::string(label); }

// label<V> followed by a second opaque<V>: SignContent, EncryptContext and RefHashInput.
Bytes labeled_pair(std::string_view label, BytesView value) {
  tls::Encoder e;
  e.opaque(base::as_bytes(label));
  e.opaque(value);
  return e.take();
}

class X25519Aes128GcmSha256Ed25519 final : public CipherSuite {
 public:
  CipherSuiteId id() const override { return kX25519Aes128GcmSha256Ed25519; }
  uint16_t signature_scheme() const override { return 0x0807; }
  size_t hash_size() const override { return 32; }
  size_t aead_key_size() const override { return 16; }
  size_t aead_nonce_size() const override { return 12; }

  Bytes hash(BytesView data) const override { return detail::sha256(data); }
  Bytes mac(BytesView key, BytesView data) const override { return detail::hmac_sha256(key, data); }
  SecretBytes kdf_extract(BytesView salt, BytesView ikm) const override {
    return detail::hkdf_sha256_extract(salt, ikm);
  }
  Result<SecretBytes> kdf_expand(BytesView prk, BytesView info, size_t length) const override {
    return detail::hkdf_sha256_expand(prk, info, length);
  }

  Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView pt) const override {
    return detail::aes128gcm_seal(key, nonce, aad, pt);
  }
  Result<Bytes> aead_open(BytesView key, BytesView nonce, BytesView aad, BytesView ct) const override {
    return detail::aes128gcm_open(key, nonce, aad, ct);
  }

  SignaturePrivateKey generate_signature_key() const override { return SignaturePrivateKey::generate(); }
  Result<SignaturePrivateKey> signature_key(BytesView priv) const override {
    return SignaturePrivateKey::from_raw(priv);
  }
  Result<Bytes> sign(const SignaturePrivateKey& key, BytesView message) const override {
    return detail::ed25519_sign(key, message);
  }
  bool verify(BytesView pub, BytesView message, BytesView sig) const override {
    return detail::ed25519_verify(pub, message, sig);
  }

  HpkePrivateKey generate_hpke_key() const override { return HpkePrivateKey::generate(); }
  Result<HpkePrivateKey> hpke_key(BytesView priv) const override { return HpkePrivateKey::from_raw(priv); }
  Result<HpkePrivateKey> derive_key_pair(BytesView ikm) const override { return hpke::derive_key_pair(ikm); }

  Result<HpkeCiphertext> hpke_seal(BytesView pub, BytesView info, BytesView aad, BytesView pt) const override {
    return hpke_seal(HpkePrivateKey::generate(), pub, info, aad, pt);
  }
  Result<HpkeCiphertext> hpke_seal(const HpkePrivateKey& ephemeral, BytesView pub, BytesView info, BytesView aad,
                                   BytesView pt) const override {
    MLS_ASSIGN(encapsulation, hpke::encapsulate(pub, ephemeral));
    return hpke_seal(encapsulation, info, aad, pt);
  }
  Result<HpkeCiphertext> hpke_seal(const HpkeEncapsulation& encapsulation, BytesView info, BytesView aad,
                                   BytesView pt) const override {
    MLS_ASSIGN(ct, hpke::seal_once(encapsulation, info, aad, pt));
    return HpkeCiphertext{encapsulation.enc, std::move(ct)};
  }
  Result<Bytes> hpke_open(const HpkePrivateKey& key, const HpkeCiphertext& ct, BytesView info,
                          BytesView aad) const override {
    return hpke::open_once(ct.kem_output, key, info, aad, ct.ciphertext);
  }
  Result<HpkeExport> hpke_export_send(BytesView pub, BytesView info, BytesView exporter_context,
                                      size_t length) const override {
    MLS_ASSIGN(setup, hpke::setup_base_s(pub, info));
    MLS_ASSIGN(secret, setup.context.export_secret(exporter_context, length));
    return HpkeExport{std::move(setup.enc), std::move(secret)};
  }
  Result<SecretBytes> hpke_export_receive(const HpkePrivateKey& key, BytesView kem_output, BytesView info,
                                          BytesView exporter_context, size_t length) const override {
    MLS_ASSIGN(ctx, hpke::setup_base_r(kem_output, key, info));
    return ctx.export_secret(exporter_context, length);
  }
};

}  // namespace

Result<SecretBytes> CipherSuite::expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                                   uint16_t length) const {
  tls::Encoder e;
  e.u16(length);
  e.opaque(base::as_bytes(mls_label(label)));
  e.opaque(context);
  return kdf_expand(secret, e.bytes(), length);
}

Result<SecretBytes> CipherSuite::derive_secret(BytesView secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, static_cast<uint16_t>(hash_size()));
}

Result<SecretBytes> CipherSuite::derive_tree_secret(BytesView secret, std::string_view label,
                                                    uint32_t generation, uint16_t length) const {
  tls::Encoder e;
  e.u32(generation);
  return expand_with_label(secret, label, e.bytes(), length);
}

Result<Bytes> CipherSuite::sign_with_label(const SignaturePrivateKey& key, std::string_view label,
                                           BytesView content) const {
  return sign(key, labeled_pair(mls_label(label), content));
}

bool CipherSuite::verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                                    BytesView signature) const {
  return verify(public_key, labeled_pair(mls_label(label), content), signature);
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(BytesView public_key, std::string_view label,
                                                       BytesView context, BytesView plaintext) const {
  return hpke_seal(public_key, labeled_pair(mls_label(label), context), {}, plaintext);
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(const HpkePrivateKey& ephemeral, BytesView public_key,
                                                       std::string_view label, BytesView context,
                                                       BytesView plaintext) const {
  return hpke_seal(ephemeral, public_key, labeled_pair(mls_label(label), context), {}, plaintext);
}

Result<HpkeCiphertext> CipherSuite::encrypt_with_label(const HpkeEncapsulation& encapsulation, std::string_view label,
                                                       BytesView context, BytesView plaintext) const {
  return hpke_seal(encapsulation, labeled_pair(mls_label(label), context), {}, plaintext);
}

Result<Bytes> CipherSuite::decrypt_with_label(const HpkePrivateKey& key, std::string_view label,
                                              BytesView context, const HpkeCiphertext& ct) const {
  return hpke_open(key, ct, labeled_pair(mls_label(label), context), {});
}

Bytes CipherSuite::ref_hash(std::string_view label, BytesView value) const {
  return hash(labeled_pair(label, value));
}

Bytes CipherSuite::make_key_package_ref(BytesView key_package) const {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

Bytes CipherSuite::make_proposal_ref(BytesView authenticated_content) const {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

Result<const CipherSuite*> cipher_suite(CipherSuiteId id) {
  static const X25519Aes128GcmSha256Ed25519 suite1;
  if (id == suite1.id()) return &suite1;
  return fail("unsupported cipher suite " + std::to_string(id));
}

}  // namespace mls

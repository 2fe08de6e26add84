#include "mls/hpke.h"

#include <algorithm>

#include "primitives.h"

namespace mls::hpke {
namespace {

constexpr size_t kNsecret = 32;
constexpr size_t kNk = 16;
constexpr size_t kNn = 12;
constexpr size_t kNh = 32;

Bytes i2osp2(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

const Bytes& kem_suite_id() {
  static const Bytes id = base::concat(base::as_bytes("KEM"), i2osp2(kKemX25519Sha256));
  return id;
}
const Bytes& hpke_suite_id() {
  static const Bytes id = base::concat(base::as_bytes("HPKE"), i2osp2(kKemX25519Sha256), i2osp2(kKdfHkdfSha256),
                                       i2osp2(kAeadAes128Gcm));
  return id;
}

SecretBytes labeled_extract(BytesView suite, BytesView salt, std::string_view label, BytesView ikm) {
  Bytes input = base::concat(base::as_bytes("HPKE-v1"), suite, base::as_bytes(label), ikm);
  auto out = detail::hkdf_sha256_extract(salt, input);
  base::secure_zero(input);
  return out;
}

Result<SecretBytes> labeled_expand(BytesView suite, BytesView prk, std::string_view label, BytesView info,
                                   size_t length) {
  if (length > 0xffff) return fail("HPKE output too long");
  Bytes labeled = base::concat(i2osp2(length), base::as_bytes("HPKE-v1"), suite, base::as_bytes(label), info);
  return detail::hkdf_sha256_expand(prk, labeled, length);
}

Result<SecretBytes> extract_and_expand(BytesView dh, BytesView kem_context) {
  const Bytes& suite = kem_suite_id();
  auto prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, prk, "shared_secret", kem_context, kNsecret);
}

// The base mode's key schedule context: it depends on `info` alone, and a commit's path
// encryptions all share one, so the last one is kept (per thread; nothing secret).
const Bytes& key_schedule_context(BytesView info) {
  const Bytes& suite = hpke_suite_id();
  static const SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  thread_local Bytes last_info, last_context;
  if (last_context.empty() || !std::ranges::equal(last_info, info)) {
    auto info_hash = labeled_extract(suite, {}, "info_hash", info);
    last_info.assign(info.begin(), info.end());
    last_context = base::concat(Bytes{0x00}, psk_id_hash.view(), info_hash.view());
  }
  return last_context;
}

// A context that seals or opens one message and exports nothing skips the exporter
// secret: a commit to a sparse tree of 1,000 members makes a thousand of them.
Result<Context> key_schedule(BytesView shared_secret, BytesView info, bool exports = true) {
  const Bytes& suite = hpke_suite_id();
  const Bytes& ks_context = key_schedule_context(info);
  auto secret = labeled_extract(suite, shared_secret, "secret", {});
  MLS_ASSIGN(key, labeled_expand(suite, secret, "key", ks_context, kNk));
  MLS_ASSIGN(nonce, labeled_expand(suite, secret, "base_nonce", ks_context, kNn));
  SecretBytes exporter;
  if (exports) {
    MLS_ASSIGN(exp, labeled_expand(suite, secret, "exp", ks_context, kNh));
    exporter = std::move(exp);
  }
  return Context(std::move(key), std::move(nonce), std::move(exporter));
}

}  // namespace

Result<Bytes> Context::nonce() {
  // The sequence number may not wrap: a repeated nonce would break the AEAD.
  if (seq_ == UINT64_MAX) return fail("HPKE message limit reached");
  Bytes n(base_nonce_.view().begin(), base_nonce_.view().end());
  for (size_t i = 0; i < 8; ++i) n[kNn - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::seal(BytesView aad, BytesView plaintext) {
  MLS_ASSIGN(n, nonce());
  MLS_ASSIGN(ct, detail::aes128gcm_seal(key_, n, aad, plaintext));
  ++seq_;
  return ct;
}

Result<Bytes> Context::open(BytesView aad, BytesView ciphertext) {
  MLS_ASSIGN(n, nonce());
  MLS_ASSIGN(pt, detail::aes128gcm_open(key_, n, aad, ciphertext));
  ++seq_;
  return pt;
}

Result<SecretBytes> Context::export_secret(BytesView exporter_context, size_t length) const {
  if (length > 255 * kNh) return fail("HPKE export too long");
  return labeled_expand(hpke_suite_id(), exporter_, "sec", exporter_context, length);
}

Result<SenderSetup> setup_base_s(BytesView recipient_public, BytesView info) {
  return setup_base_s(recipient_public, info, HpkePrivateKey::generate());
}

Result<SenderSetup> setup_base_s(BytesView recipient_public, BytesView info, const HpkePrivateKey& ephemeral) {
  MLS_ASSIGN(encapsulation, encapsulate(recipient_public, ephemeral));
  return setup_base_s(encapsulation, info);
}

Result<HpkeEncapsulation> encapsulate(BytesView recipient_public, const HpkePrivateKey& ephemeral) {
  MLS_ASSIGN(dh, detail::x25519(ephemeral, recipient_public));
  const Bytes& enc = ephemeral.public_key();
  Bytes kem_context = base::concat(enc, recipient_public);
  MLS_ASSIGN(shared, extract_and_expand(dh, kem_context));
  return HpkeEncapsulation{enc, std::move(shared)};
}

Result<SenderSetup> setup_base_s(const HpkeEncapsulation& encapsulation, BytesView info) {
  MLS_ASSIGN(ctx, key_schedule(encapsulation.shared_secret, info));
  return SenderSetup{encapsulation.enc, std::move(ctx)};
}

namespace {

Result<SecretBytes> decapsulate(BytesView enc, const HpkePrivateKey& recipient) {
  MLS_ASSIGN(dh, detail::x25519(recipient, enc));
  Bytes kem_context = base::concat(enc, recipient.public_key());
  return extract_and_expand(dh, kem_context);
}

}  // namespace

Result<Context> setup_base_r(BytesView enc, const HpkePrivateKey& recipient, BytesView info) {
  MLS_ASSIGN(shared, decapsulate(enc, recipient));
  return key_schedule(shared, info);
}

Result<Bytes> seal_once(const HpkeEncapsulation& encapsulation, BytesView info, BytesView aad, BytesView plaintext) {
  MLS_ASSIGN(ctx, key_schedule(encapsulation.shared_secret, info, false));
  return ctx.seal(aad, plaintext);
}

Result<Bytes> open_once(BytesView enc, const HpkePrivateKey& recipient, BytesView info, BytesView aad,
                        BytesView ciphertext) {
  MLS_ASSIGN(shared, decapsulate(enc, recipient));
  MLS_ASSIGN(ctx, key_schedule(shared, info, false));
  return ctx.open(aad, ciphertext);
}

Result<HpkePrivateKey> derive_key_pair(BytesView ikm) {
  const Bytes& suite = kem_suite_id();
  auto prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  MLS_ASSIGN(sk, labeled_expand(suite, prk, "sk", {}, 32));
  return HpkePrivateKey::from_raw(sk);
}

}  // namespace mls::hpke

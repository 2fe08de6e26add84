#include "group_state.h"

namespace mls {

namespace {

SecretBytes* secret_slots(EpochSecrets& s, size_t i) {
  SecretBytes* slots[] = {&s.sender_data_secret, &s.encryption_secret, &s.exporter_secret,
                          &s.epoch_authenticator, &s.external_secret,  &s.confirmation_key,
                          &s.membership_key,      &s.resumption_psk,   &s.init_secret};
  return i < 9 ? slots[i] : nullptr;
}

Result<SecretBytes> read_secret(tls::Decoder& d) {
  MLS_ASSIGN(v, d.opaque_view());
  return SecretBytes(v);
}

}  // namespace

void EpochState::encode_core(tls::Encoder& e) const {
  e.u16(suite->id());
  tls_write(e, context);
  Bytes k = keys.serialize();
  e.opaque(k);
  base::secure_zero(k);
  auto& s = const_cast<EpochSecrets&>(secrets);
  // The encryption secret's slot stays, empty, so that older states still read.
  for (size_t i = 0; i < 9; ++i) e.opaque(i == 1 ? BytesView() : secret_slots(s, i)->view());
  e.opaque(interim_transcript_hash);
  e.opaque(confirmation_tag);
  e.u32(static_cast<uint32_t>(update_keys.size()));
  for (const auto& [pub, priv] : update_keys) {
    e.opaque(pub);
    e.opaque(priv);
  }
  e.u32(static_cast<uint32_t>(resumption_psks.size()));
  for (const auto& [epoch, psk] : resumption_psks) {
    e.u64(epoch);
    e.opaque(psk);
  }
}

Result<EpochState> EpochState::decode_core(tls::Decoder& d) {
  EpochState st;
  MLS_ASSIGN(suite_id, d.u16());
  MLS_ASSIGN(suite, cipher_suite(suite_id));
  st.suite = suite;
  MLS_TRY(tls_read(d, st.context));
  MLS_ASSIGN(k, d.opaque_view());
  auto keys = TreePrivateKey::deserialize(*suite, k);
  if (!keys) return std::unexpected(keys.error());
  st.keys = std::move(*keys);
  for (size_t i = 0; i < 9; ++i) {
    MLS_ASSIGN(v, read_secret(d));
    if (i != 1) *secret_slots(st.secrets, i) = std::move(v);  // an old state's encryption secret is dropped
  }
  MLS_TRY(tls::read_opaque(d, st.interim_transcript_hash));
  MLS_TRY(tls::read_opaque(d, st.confirmation_tag));
  MLS_ASSIGN(n_upd, d.u32());
  for (uint32_t i = 0; i < n_upd; ++i) {
    MLS_ASSIGN(pub, d.opaque());
    MLS_ASSIGN(priv, read_secret(d));
    st.update_keys[std::move(pub)] = std::move(priv);
  }
  MLS_ASSIGN(n_psk, d.u32());
  for (uint32_t i = 0; i < n_psk; ++i) {
    MLS_ASSIGN(epoch, d.u64());
    MLS_ASSIGN(psk, read_secret(d));
    st.resumption_psks[epoch] = std::move(psk);
  }
  return st;
}

SecretBytes EpochState::encode_secret_tree() const {
  auto e = tls::Encoder::secret();
  secret_tree.write(e);
  return e.take_secret();
}

Result<void> EpochState::decode_secret_tree(BytesView data) {
  tls::Decoder d(data);
  MLS_ASSIGN(t, SecretTree::read(*suite, d));
  MLS_TRY(d.finish("trailing bytes after secret tree"));
  secret_tree = std::move(t);
  return {};
}

SecretBytes EpochState::encode_all() const {
  auto e = tls::Encoder::secret();
  encode_core(e);
  e.opaque(tree.encode());
  e.opaque(encode_secret_tree());
  return e.take_secret();
}

Result<EpochState> EpochState::decode_all(BytesView data) {
  tls::Decoder d(data);
  MLS_ASSIGN(st, decode_core(d));
  MLS_ASSIGN(tree_bytes, d.opaque_view());
  MLS_ASSIGN(tree, PublicTree::decode(*st.suite, tree_bytes));
  st.tree = std::move(tree);
  MLS_ASSIGN(st_bytes, d.opaque_view());
  MLS_TRY(st.decode_secret_tree(st_bytes));
  MLS_TRY(d.finish("trailing bytes after group state"));
  return st;
}

}  // namespace mls

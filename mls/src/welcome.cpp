#include "mls/welcome.h"

namespace mls {

namespace {
constexpr std::string_view kWelcomeLabel = "Welcome";
}

Result<EncryptedGroupSecrets> encrypt_group_secrets(const CipherSuite& suite, const KeyPackage& key_package,
                                                    const GroupSecrets& secrets, BytesView encrypted_group_info) {
  Bytes plain = encode(secrets);
  auto ct = suite.encrypt_with_label(key_package.init_key, kWelcomeLabel, encrypted_group_info, plain);
  base::secure_zero(plain);
  if (!ct) return std::unexpected(ct.error());
  return EncryptedGroupSecrets{key_package_ref(suite, key_package), std::move(*ct)};
}

const EncryptedGroupSecrets* find_group_secrets(const CipherSuite& suite, const Welcome& welcome,
                                                const KeyPackage& key_package) {
  Bytes ref = key_package_ref(suite, key_package);
  for (const auto& s : welcome.secrets)
    if (s.new_member == ref) return &s;
  return nullptr;
}

Result<GroupSecrets> decrypt_group_secrets(const CipherSuite& suite, const HpkePrivateKey& init_key,
                                           const EncryptedGroupSecrets& entry, BytesView encrypted_group_info) {
  auto plain = suite.decrypt_with_label(init_key, kWelcomeLabel, encrypted_group_info, entry.encrypted_group_secrets);
  if (!plain) return fail("group secrets decryption failed");
  // Decoded by hand so that a half-read value is wiped too.
  GroupSecrets secrets;
  tls::Decoder d(*plain);
  auto read = tls_read(d, secrets);
  if (read) read = d.finish("trailing bytes after structure");
  base::secure_zero(*plain);
  if (!read) {
    base::secure_zero(secrets.joiner_secret);
    if (secrets.path_secret) base::secure_zero(*secrets.path_secret);
    return context(Result<GroupSecrets>(std::unexpected(read.error())), "group secrets");
  }
  return secrets;
}

Result<Bytes> encrypt_group_info(const CipherSuite& suite, const GroupInfo& info, BytesView joiner_secret,
                                 BytesView psk_secret) {
  MLS_ASSIGN(welcome_secret, derive_welcome_secret(suite, joiner_secret, psk_secret));
  MLS_ASSIGN(key, derive_welcome_key(suite, welcome_secret));
  return suite.aead_seal(key.key, key.nonce, {}, encode(info));
}

Result<GroupInfo> decrypt_group_info(const CipherSuite& suite, BytesView encrypted_group_info,
                                     BytesView joiner_secret, BytesView psk_secret) {
  MLS_ASSIGN(welcome_secret, derive_welcome_secret(suite, joiner_secret, psk_secret));
  MLS_ASSIGN(key, derive_welcome_key(suite, welcome_secret));
  auto plain = suite.aead_open(key.key, key.nonce, {}, encrypted_group_info);
  if (!plain) return fail("group info decryption failed");
  return context(decode<GroupInfo>(*plain), "group info");
}

}  // namespace mls

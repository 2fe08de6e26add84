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

WelcomeSecrets::~WelcomeSecrets() {
  for (auto& j : joiners) {
    base::secure_zero(j.secrets.joiner_secret);
    if (j.secrets.path_secret) base::secure_zero(*j.secrets.path_secret);
  }
}

namespace {
constexpr uint8_t kSecretsLayout = 1;
}

SecretBytes encode_welcome_secrets(const WelcomeSecrets& s) {
  auto e = tls::Encoder::secret();
  e.u8(kSecretsLayout);
  e.u64(s.epoch);
  e.opaque(s.psk_secret);
  e.u32(static_cast<uint32_t>(s.joiners.size()));
  for (const auto& j : s.joiners) {
    tls_write(e, j.key_package);
    tls_write(e, j.secrets);
  }
  return SecretBytes(e.take());
}

Result<WelcomeSecrets> decode_welcome_secrets(BytesView bytes) {
  tls::Decoder d(bytes);
  WelcomeSecrets s;
  MLS_ASSIGN(layout, d.u8());
  if (layout != kSecretsLayout) return fail("welcome secrets: unknown layout");
  MLS_ASSIGN(epoch, d.u64());
  s.epoch = epoch;
  MLS_ASSIGN(psk, d.opaque());
  s.psk_secret = SecretBytes(std::move(psk));
  MLS_ASSIGN(n, d.u32());
  // Each joiner takes far more than a byte: a count beyond what is left is a lie.
  if (n == 0 || n > d.remaining()) return fail("welcome secrets: bad joiner count");
  for (uint32_t i = 0; i < n; ++i) {
    WelcomeSecrets::Joiner j;
    MLS_TRY(context(tls_read(d, j.key_package), "welcome secrets"));
    // Held by `s` before it is read, so that a half-read secret is wiped too.
    s.joiners.push_back(std::move(j));
    MLS_TRY(context(tls_read(d, s.joiners.back().secrets), "welcome secrets"));
  }
  MLS_TRY(d.finish("welcome secrets: trailing bytes"));
  return s;
}

Result<Welcome> welcome_of(const CipherSuite& suite, const GroupInfo& signed_info, const WelcomeSecrets& secrets) {
  if (secrets.joiners.empty()) return fail("a welcome for nobody");
  const Bytes& joiner = secrets.joiners.front().secrets.joiner_secret;
  Welcome welcome;
  welcome.cipher_suite = suite.id();
  MLS_ASSIGN(egi, encrypt_group_info(suite, signed_info, joiner, secrets.psk_secret));
  welcome.encrypted_group_info = std::move(egi);
  for (const auto& j : secrets.joiners) {
    MLS_ASSIGN(entry, encrypt_group_secrets(suite, j.key_package, j.secrets, welcome.encrypted_group_info));
    welcome.secrets.push_back(std::move(entry));
  }
  return welcome;
}

Result<MlsMessage> seal_welcome(const CipherSuite& suite, const SignaturePrivateKey& signer, WelcomeDraft draft) {
  MLS_TRY(sign_group_info(suite, signer, draft.info));
  MLS_ASSIGN(welcome, welcome_of(suite, draft.info, draft.secrets));
  return MlsMessage{ProtocolVersion::mls10, std::move(welcome)};
}

}  // namespace mls

#pragma once
// Building and opening the encrypted parts of a Welcome.
#include "mls/key_schedule.h"

namespace mls {

// EncryptWithLabel(init_key, "Welcome", encrypted_group_info, GroupSecrets)
Result<EncryptedGroupSecrets> encrypt_group_secrets(const CipherSuite& suite, const KeyPackage& key_package,
                                                    const GroupSecrets& secrets, BytesView encrypted_group_info);
// The entry of a Welcome for a key package, if there is one.
const EncryptedGroupSecrets* find_group_secrets(const CipherSuite& suite, const Welcome& welcome,
                                                const KeyPackage& key_package);
Result<GroupSecrets> decrypt_group_secrets(const CipherSuite& suite, const HpkePrivateKey& init_key,
                                           const EncryptedGroupSecrets& entry, BytesView encrypted_group_info);

// The GroupInfo under the welcome key derived from the joiner and PSK secrets.
Result<Bytes> encrypt_group_info(const CipherSuite& suite, const GroupInfo& info, BytesView joiner_secret,
                                 BytesView psk_secret);
Result<GroupInfo> decrypt_group_info(const CipherSuite& suite, BytesView encrypted_group_info,
                                     BytesView joiner_secret, BytesView psk_secret);

// What a Welcome into an epoch takes beside that epoch's state, so that it can be made
// after its commit: on another thread while the commit is saved, or again from the stored
// group after a crash. Its secrets are wiped when it goes.
struct WelcomeSecrets {
  struct Joiner {
    KeyPackage key_package;
    GroupSecrets secrets;
  };
  uint64_t epoch = 0;
  SecretBytes psk_secret;
  std::vector<Joiner> joiners;

  WelcomeSecrets() = default;
  WelcomeSecrets(WelcomeSecrets&&) = default;
  WelcomeSecrets& operator=(WelcomeSecrets&&) = default;
  ~WelcomeSecrets();
};
SecretBytes encode_welcome_secrets(const WelcomeSecrets& secrets);
Result<WelcomeSecrets> decode_welcome_secrets(BytesView bytes);

// A Welcome not yet made: its epoch's GroupInfo, unsigned, and the secrets for its joiners.
struct WelcomeDraft {
  GroupInfo info;
  WelcomeSecrets secrets;
};
// Signs the GroupInfo and seals it and each joiner's secrets. Uses nothing of the group,
// so it may run beside work on it.
Result<MlsMessage> seal_welcome(const CipherSuite& suite, const SignaturePrivateKey& signer, WelcomeDraft draft);
// The Welcome of a GroupInfo signed already.
Result<Welcome> welcome_of(const CipherSuite& suite, const GroupInfo& signed_info, const WelcomeSecrets& secrets);

}  // namespace mls

#pragma once
// The account's MLS member on this device: its storage map (all MLS state), its
// signature key pair and its credential, with the group operations the account uses.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "mavo/crypto/credential.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/crypto/error.h"
#include "mls/group.h"
#include "mls/storage.h"

namespace mavo::crypto {

// Key of the account binding entry in the storage map.
inline constexpr std::string_view kAccountBindingKey = "mavo/account-binding/v1";
inline constexpr uint16_t kEd25519Scheme = 0x0807;
// The group context extension that carries a group's owner, roles and bans, so that every
// member judges a commit by the same ones: those of the epoch it is made in. Every leaf of
// ours lists it among its capabilities.
inline constexpr uint16_t kGroupRolesExtension = 0xF0A7;

// A message received in a group, as the messaging engine sees it.
struct ReceivedMessage {
  mls::ContentType content_type = mls::ContentType::application;
  mls::Sender sender;
  // Of the message's epoch, which for an application message may be one the group has
  // left: the leaf may since hold another member or none.
  std::optional<mls::Credential> sender_credential;
  base::Bytes sender_signature_key;
  uint64_t epoch = 0;
  base::Bytes application_data;
  // For a commit: applied to a copy of the group, merged by `Member::merge_commit`.
  std::unique_ptr<mls::StagedCommit> staged_commit;
};

class Member {
 public:
  // All MLS state of the member. Held by pointer so that groups keep a stable reference
  // while the Member moves.
  std::unique_ptr<mls::StorageProvider> provider;
  mls::SignaturePrivateKey key_pair;
  mls::Credential credential;
  base::Bytes signature_key;
  std::string identity;

  static Result<Member> create(std::string identity, const SigningKey& account_key);
  static Result<Member> restore(std::string identity, base::BytesView sig_pub, base::BytesView snapshot);
  Result<base::Bytes> snapshot() const;

  Result<mls::Group> create_group() const;
  Result<mls::Group> create_group(std::vector<mls::Extension> context_extensions) const;
  Result<base::Bytes> encrypt_message(mls::Group& group, base::BytesView plaintext) const;
  // Checks every member's leaf and credential; with `parallel_for` those checks (two
  // signature verifications a member) are spread over the caller's threads.
  Result<mls::Group> join_welcome(base::BytesView welcome, const mls::ParallelFor& parallel_for = {}) const;
  // (commit bytes, Welcome bytes).
  Result<std::pair<base::Bytes, base::Bytes>> add_peer(mls::Group& group, std::string_view peer_identity,
                                                       base::BytesView key_package) const;
  // A peer's key package decoded and checked as `add_peer` checks it.
  Result<mls::KeyPackage> check_key_package(const mls::Group& group, std::string_view peer_identity,
                                            base::BytesView key_package) const;
  // The same before there is a group (of the suite every group of ours uses).
  Result<mls::KeyPackage> check_key_package(std::string_view peer_identity, base::BytesView key_package) const;
  // All of them in one commit with one Welcome (commit bytes, Welcome bytes).
  Result<std::pair<base::Bytes, base::Bytes>> add_peers(mls::Group& group,
                                                        std::span<const mls::KeyPackage> checked) const;
  // Key packages of several devices of one account in one commit, each checked as for
  // `add_peer`.
  Result<std::pair<base::Bytes, base::Bytes>> add_devices(mls::Group& group, std::string_view peer_identity,
                                                          std::span<const base::Bytes> key_packages) const;
  // The same with the Welcome left as a draft (commit bytes, draft), for `seal_welcome`
  // to make while the caller saves the commit.
  Result<std::pair<base::Bytes, mls::WelcomeDraft>> add_devices_drafted(mls::Group& group,
                                                                        std::string_view peer_identity,
                                                                        std::span<const base::Bytes> key_packages) const;
  // A Welcome draft signed and sealed: the Welcome's bytes. Reads no group, so it may run
  // on another thread while one is saved.
  Result<base::Bytes> seal_welcome(mls::WelcomeDraft draft) const;
  // Removes the leaves whose device keys are given (never this member's own).
  Result<base::Bytes> remove_devices(mls::Group& group, std::span<const base::Bytes> signature_keys) const;
  // Removes every leaf of the identity; given this member's own identity, every other
  // device of the account.
  Result<base::Bytes> remove_member(mls::Group& group, base::BytesView member_identity) const;
  // A commit whose one proposal sets the group context extensions to `extensions`.
  Result<base::Bytes> commit_context(mls::Group& group, std::vector<mls::Extension> extensions) const;

  // ---- For the messaging engine.
  // A new bare KeyPackage (its private keys stay in the storage map).
  Result<base::Bytes> build_key_package(bool last_resort = false) const;
  Result<mls::Group> load_group(base::BytesView group_id) const;
  // Decrypts and checks a received MLSMessage (leftover bytes ignored). Standalone
  // proposals and messages from outside the group are refused; a commit comes back
  // staged once every leaf it adds or replaces passes `check_changed_leaves`.
  Result<ReceivedMessage> process_message(mls::Group& group, base::BytesView message) const;
  Result<void> merge_commit(mls::Group& group, mls::StagedCommit staged) const;
};

void store_account_binding(mls::StorageProvider& storage, base::BytesView binding);

// Every leaf a commit adds or replaces carries a credential bound to its device key, and
// a replaced leaf keeps its identity and account.
Result<void> check_changed_leaves(const mls::StagedCommit& staged);

Result<MemberCredential> decode_basic_credential(const mls::Credential& credential);
// The device key of a key package that may join `group` as a device of `identity`
// (checked as `add_devices` checks it).
Result<base::Bytes> key_package_device_key(const mls::Group& group, base::BytesView key_package,
                                           std::string_view identity);
std::optional<base::Bytes> credential_identity(const mls::Credential& credential);
std::vector<base::Bytes> group_members(const mls::Group& group);
std::optional<base::Bytes> member_signature_key(const mls::Group& group, base::BytesView identity);

// The configurations every group of the account is created or joined with.
mls::CreateGroupOptions member_group_options();
mls::JoinOptions member_join_options();

}  // namespace mavo::crypto

#pragma once
// An MLS group as one member sees it (RFC 9420 sections 11 and 12): creating it,
// joining from a Welcome, proposals, commits, and application messages. Every change is
// written to the storage provider at once; a group can be loaded again by its id.
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "mls/framing.h"
#include "mls/key_stock.h"
#include "mls/messages.h"
#include "mls/public_tree.h"
#include "mls/storage.h"
#include "mls/types.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace base {
class Clock;
}

namespace mls {

struct GroupConfig {
  // Handshake messages: sent as PrivateMessage and only PrivateMessage accepted, unless changed.
  WireFormatPolicy wire_format{OutgoingWireFormat::private_message, IncomingWireFormat::private_only};
  uint32_t padding = 0;                  // PrivateMessage content padded to a multiple of this
  uint32_t out_of_order_tolerance = 5;   // skipped generations whose keys are kept
  uint32_t maximum_forward_distance = 1000;
  bool ratchet_tree_extension = true;    // put the tree into every Welcome's GroupInfo
  uint32_t resumption_psks = 0;          // resumption PSKs of past epochs kept
  // Key packages of Adds: checked against the current time (allowing `clock_skew`
  // seconds either way) when `check_key_package_lifetime` is set, and their whole
  // lifetime capped by `max_key_package_lifetime` seconds unless that is 0.
  bool check_key_package_lifetime = false;
  uint32_t clock_skew = 0;
  uint64_t max_key_package_lifetime = 0;
  // Application messages of up to `past_epochs` epochs before the current one are still
  // opened, for `past_epoch_lifetime` seconds after this member left each: a member who
  // has not yet seen a commit writes in the epoch before it. Every key kept weakens
  // forward secrecy, and a member removed by the commit can write there meanwhile.
  uint32_t past_epochs = 2;
  uint32_t past_epoch_lifetime = 300;
};

// Upper bounds of the settings above, checked whenever a group is created, joined or loaded.
inline constexpr uint32_t kMaxPadding = uint32_t{1} << 16;
inline constexpr uint32_t kMaxResumptionPsks = uint32_t{1} << 16;
inline constexpr uint32_t kMaxClockSkew = 86400;
inline constexpr uint32_t kMaxPastEpochs = 16;
inline constexpr uint32_t kMaxPastEpochLifetime = 86400;
Result<void> validate_config(const GroupConfig& config);

struct CreateGroupOptions {
  GroupConfig config;
  std::vector<Extension> group_context_extensions;
  Capabilities capabilities;
  Lifetime lifetime;
  std::vector<Extension> leaf_extensions;
  std::optional<Bytes> group_id;  // 16 random bytes when absent
};

struct GroupMember {
  LeafIndex index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

// A commit built by this member, with the Welcome for the members it adds.
struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;
  std::optional<GroupInfo> group_info;
  // In place of the two above, for a group set to give Welcome drafts.
  std::optional<WelcomeDraft> welcome_draft;
};

class EpochState;
class Group;
class PastEpochs;

// A leaf that a commit puts into the tree or replaces, for the caller's own checks of
// credentials (who may join, and that a member keeps its identity).
enum class LeafChange : uint8_t {
  added,      // by an Add proposal
  updated,    // by an Update proposal; `previous` holds the replaced credential
  committed,  // the committer's new leaf from its path; `previous` as for an update
  joined,     // an external joiner's leaf
};
struct ChangedLeaf {
  LeafIndex index = 0;
  LeafChange change = LeafChange::added;
  LeafNode leaf;
  std::optional<Credential> previous;
};

// A received commit checked and applied to a copy of the state, ready to merge.
class StagedCommit {
 public:
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;
  ~StagedCommit();

  // Whether this member is still in the group after the commit.
  bool self_removed() const { return self_removed_; }
  uint64_t epoch() const;
  const std::vector<Proposal>& proposals() const { return proposals_; }
  // Every leaf the commit adds or replaces, in the order it applies them.
  const std::vector<ChangedLeaf>& changed_leaves() const { return changed_; }

 private:
  friend class Group;
  StagedCommit();
  std::unique_ptr<EpochState> next_;
  std::vector<Proposal> proposals_;
  std::vector<ChangedLeaf> changed_;
  bool self_removed_ = false;
};

struct ProcessedMessage {
  ContentType content_type = ContentType::application;
  Sender sender;
  std::optional<Credential> sender_credential;  // as of the message's epoch
  Bytes sender_signature_key;                  // the key its signature was checked with
  Bytes authenticated_data;
  Bytes application_data;            // application messages
  std::optional<Proposal> proposal;  // proposals (now pending)
  std::unique_ptr<StagedCommit> staged_commit;  // commits, to merge
  uint64_t epoch = 0;  // below the group's for an application message of a past epoch
};

// Options for a join: the configuration of the joined group, and a tree passed beside
// the Welcome when its GroupInfo carries none.
struct JoinOptions {
  GroupConfig config;
  std::optional<RatchetTree> ratchet_tree;
  // Seconds since the Unix epoch for lifetime checks of the tree's leaves; not checked
  // when absent.
  std::optional<uint64_t> now;
  // Trees of more leaves are refused before anything else is done with them.
  uint32_t max_tree_leaves = uint32_t{1} << 16;
  // Spreads the checks of the tree's leaves over the caller's threads when set.
  ParallelFor parallel_for;
};

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  static Result<Group> create(StorageProvider& storage, const CipherSuite& suite,
                              const SignaturePrivateKey& signer, const Credential& credential,
                              const CreateGroupOptions& options);
  // Joins from a Welcome and stores the new group. The key package it was addressed to
  // is deleted from storage unless it is a last-resort one.
  static Result<Group> join(StorageProvider& storage, const Welcome& welcome, const JoinOptions& options);
  // The same, in two steps: `stage_welcome` checks everything and writes nothing;
  // `finish_join` stores the group and uses up the key package.
  class StagedWelcome;
  static Result<StagedWelcome> stage_welcome(StorageProvider& storage, const Welcome& welcome,
                                             const JoinOptions& options);
  static Result<Group> finish_join(StagedWelcome staged);
  static Result<Group> load(StorageProvider& storage, BytesView group_id);
  // Removes a group's whole state from storage.
  static void erase(StorageProvider& storage, BytesView group_id);

  const Bytes& group_id() const;
  uint64_t epoch() const;
  const CipherSuite& suite() const;
  const GroupContext& context() const;
  const PublicTree& tree() const;
  const GroupConfig& config() const { return config_; }
  LeafIndex own_leaf_index() const;
  // The leaf that signed the GroupInfo of the Welcome this member joined from; none for a
  // group made here or loaded from storage. Not stored.
  std::optional<LeafIndex> welcomed_by() const { return welcomed_by_; }
  // False once a commit removed this member; its state is then gone from storage.
  bool is_active() const { return active_; }
  // Occupied leaves in leaf order.
  std::vector<GroupMember> members() const;
  std::optional<GroupMember> member(LeafIndex leaf) const;
  Bytes epoch_authenticator() const;
  // The public key external joiners encrypt to in this epoch (a GroupInfo's external_pub).
  Result<Bytes> external_pub() const;
  Result<SecretBytes> export_secret(std::string_view label, BytesView context, size_t length) const;
  // The ratchet tree as a ratchet_tree extension would carry it.
  RatchetTree ratchet_tree() const;

  // ---- Proposals made by this member, sent as handshake messages and kept pending.
  // Received proposals are checked as far as they can be alone and kept pending; a
  // commit of this member covers the largest valid set of them and leaves the rest out.
  Result<MlsMessage> propose_add(const SignaturePrivateKey& signer, const KeyPackage& key_package);
  Result<MlsMessage> propose_remove(const SignaturePrivateKey& signer, LeafIndex removed);
  Result<MlsMessage> propose_update(const SignaturePrivateKey& signer);
  Result<MlsMessage> propose_psk(const SignaturePrivateKey& signer, const PreSharedKeyId& psk);
  Result<MlsMessage> propose_group_context_extensions(const SignaturePrivateKey& signer,
                                                      std::vector<Extension> extensions);
  size_t pending_proposal_count() const { return proposals_.size(); }
  void clear_pending_proposals();

  // ---- Commits. Each covers the pending proposals by reference and the given ones by
  // value; the UpdatePath is included whenever a proposal needs it, for an empty commit,
  // or when `force_path` says so. The result waits as the pending commit until merged.
  Result<CommitOutput> commit(const SignaturePrivateKey& signer, std::vector<Proposal> by_value = {},
                              bool force_path = false);
  Result<CommitOutput> add_members(const SignaturePrivateKey& signer, std::span<const KeyPackage> key_packages);
  Result<CommitOutput> remove_members(const SignaturePrivateKey& signer, std::span<const LeafIndex> leaves);
  bool has_pending_commit() const { return pending_ != nullptr; }
  // Spreads a commit's path key derivations and encryptions over the caller's threads;
  // not stored.
  void set_parallel_for(ParallelFor parallel_for) { parallel_for_ = std::move(parallel_for); }
  // Takes what a commit's path encryptions and new leaf key need from `stock` (the key
  // encapsulations made ahead, or fresh keys); not stored.
  void set_ephemeral_keys(std::shared_ptr<HpkeKeyStock> stock) { ephemeral_keys_ = std::move(stock); }
  // Whether a commit is written to storage while it waits to be merged (the default). A
  // caller that merges each commit at once and keeps the merged state itself spares the
  // copy of the whole next epoch; not stored.
  void set_pending_saved(bool saved) { pending_saved_ = saved; }
  // Whether a commit that adds members gives its Welcome as a draft, for the caller to
  // seal (`seal_welcome`), instead of signed and sealed; not stored.
  void set_welcome_drafts(bool drafts) { welcome_drafts_ = drafts; }
  // The draft of a Welcome into the present epoch, from the secrets its commit gave.
  Result<WelcomeDraft> welcome_draft(WelcomeSecrets secrets) const;
  Result<void> merge_pending_commit();
  void clear_pending_commit();

  // ---- Incoming handshake and application messages.
  Result<ProcessedMessage> process_message(const MlsMessage& message);
  Result<void> merge_staged_commit(StagedCommit staged);

  // ---- Past epochs (see GroupConfig::past_epochs). Their time is read from this clock
  // (the system's unless set; not stored, it must outlive the group). Their keys go once
  // the time is up, at the next message of such an epoch, merge, or call of
  // `expire_past_epochs`, which says whether any went.
  void set_clock(const base::Clock& clock) { clock_ = &clock; }
  Result<bool> expire_past_epochs();
  size_t past_epoch_count() const;

  // ---- Application messages (PrivateMessage). Plaintext and authenticated data longer
  // than a vector can carry are refused.
  Result<MlsMessage> encrypt_application(const SignaturePrivateKey& signer, BytesView plaintext,
                                         BytesView authenticated_data = {});

 private:
  struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    Sender sender;
  };
  struct PendingCommit;

  Group();
  Result<void> save();
  Result<void> save_secret_tree();
  Result<MlsMessage> send_proposal(const SignaturePrivateKey& signer, Proposal proposal);
  Result<MlsMessage> frame_handshake(const SignaturePrivateKey& signer, FramedContent content,
                                     const std::optional<Bytes>& confirmation_tag, AuthenticatedContent* out);
  // Past epochs (past_epochs.cpp).
  int64_t now_ms() const;
  void keep_left_epoch(const EpochState& next);
  Result<ProcessedMessage> open_past(const PrivateMessage& message);
  void write_past_epochs(tls::Encoder& e) const;
  Result<void> read_past_epochs(tls::Decoder& d, const EpochState& current);

  StorageProvider* storage_ = nullptr;
  GroupConfig config_;
  std::unique_ptr<EpochState> state_;
  std::vector<CachedProposal> proposals_;
  std::unique_ptr<PendingCommit> pending_;
  bool active_ = true;
  ParallelFor parallel_for_;
  std::shared_ptr<HpkeKeyStock> ephemeral_keys_;
  bool pending_saved_ = true;
  bool welcome_drafts_ = false;
  std::optional<LeafIndex> welcomed_by_;
  std::unique_ptr<PastEpochs> past_;  // none until an epoch is left
  const base::Clock* clock_ = nullptr;

  friend class StagedWelcome;
};

class Group::StagedWelcome {
 public:
  StagedWelcome(StagedWelcome&&) noexcept;
  StagedWelcome& operator=(StagedWelcome&&) noexcept;
  ~StagedWelcome();
  const PublicTree& tree() const;
  const GroupContext& context() const;
  std::vector<GroupMember> members() const;

 private:
  friend class Group;
  StagedWelcome();
  StorageProvider* storage_ = nullptr;
  GroupConfig config_;
  std::unique_ptr<EpochState> state_;
  Bytes key_package_ref_;
  bool last_resort_ = false;
  LeafIndex signer_ = 0;
};

}  // namespace mls

#pragma once
// The messaging engine of one loaded account: its store, its MLS member, its relay
// transport and its open chats. Only the holder of CoreState's lock touches a Client.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/core/error.h"
#include "mavo/core/event/chat_event.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/core/transport/relay_transport.h"
#include "mavo/core/store/store.h"
#include "mavo/core/transport/relay_transport.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/crypto/member.h"
#include "mls/group.h"

namespace mavo::core {

// ---- Names the engine uses.
inline constexpr std::string_view kSelfGroup = "self-group";
inline constexpr std::string_view kSavedChat = "saved";
inline constexpr std::string_view kSystemSender = "mavo:system";
// The saved chat has no chat row: its timer (seconds as a decimal text; "0" or absent is
// off) and its pinned note are entries of their own.
inline constexpr std::string_view kSavedTimerKey = "saved:timer";
inline constexpr std::string_view kSavedPinnedKey = "saved:pinned";
inline constexpr uint8_t kMaxAttempts = 6;
inline constexpr size_t kMaxBuffered = 128;
// The longest message timer, in seconds (a year; the front end offers no more): a longer
// one is refused on send and on receipt.
inline constexpr uint64_t kMaxTimerSecs = 365ull * 86400;
inline constexpr std::string_view kTimerTooLong = "timer longer than a year";
// Another member's commit holds the epoch a group change was made in: it is taken back,
// and may be made again once that commit is in.
inline constexpr std::string_view kGroupChangedMeanwhile = "the group changed meanwhile: try again";
// How far ahead of the receiver's clock a received event may be dated; a later stamp
// counts as the receive time plus this.
inline constexpr int64_t kMaxClockSkewMs = 120000;
// Blobs a receive pass takes from one mailbox before it lets the others and the commands
// have their turn.
inline constexpr uint64_t kDrainBatch = 256;

// Time sums that stop at the ends of the range instead of wrapping.
inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// Milliseconds since the Unix epoch, finest resolution; aborts with "system clock before
// 1970" when the clock reads earlier. (now_ms, the variant that gives 0, is in
// relay_transport.h.)
int64_t unix_time_ms();
// 16 random bytes as 32 lower-case hex digits: message, entry, mailbox and group ids.
std::string new_random_id();
// "grp-" and a new random id.
std::string new_group_chat_id();
// The two identities in byte order joined by "__".
std::string direct_chat_id(std::string_view a, std::string_view b);
// For a chat id with "__": its first "__"-part other than `own`; empty otherwise.
std::string direct_peer_of(std::string_view chat_id, std::string_view own);

// Ids that come from the relay or another member, checked before they name a mailbox, a
// row or a path: an account id ("MAVO-" and 16 groups of 4 upper-case hex digits) or 64
// lower-case hex digits.
bool is_member_id(std::string_view id);
// Whether two member ids name one account: the same text, or the two spellings of one
// account key (its account id and its 64 hex digits), both of which a device's credential
// may carry. A ban or a rank is the account's, whichever spelling its devices go by.
bool same_account(std::string_view a, std::string_view b);
// Whether `who` names the account of one of the ids in `ids` (a ban list, a member list).
template <typename List>
bool has_account(const List& ids, std::string_view who) {
  for (const auto& id : ids)
    if (same_account(id, who)) return true;
  return false;
}
// 1 to 128 characters of [A-Za-z0-9_-]: message ids and targets that arrive from others.
bool is_plain_id(std::string_view id);
// A random id (32 lower-case hex digits).
bool is_random_id(std::string_view id);
// "self-group", "grp-" with a random id, or a direct chat id of two member ids (the ids
// other subsystems make for chats and channels: 1 to 128 characters of [A-Za-z0-9_-]
// are accepted as well). Never "/", "..", ":" or white space.
bool is_chat_id(std::string_view id);

// The 64 lower-case hex digits of BLAKE3("mavo/device-fpr/v1" || key): names a device.
std::string device_fingerprint(base::BytesView signature_key);

// ---- Received items.
struct ReceivedEvent {
  std::string sender;
  ChatEvent event;
};

// A message whose MLS processing succeeded but whose application did not (yet): kept as
// its decrypted plaintext, never as spent ciphertext.
struct DecryptedMessage {
  std::string sender;
  base::Bytes plaintext;
  int64_t received_at = 0;  // the time of a bare event without envelope
  std::string device{};     // the fingerprint of the leaf that sent it
};

struct BufferedBlob {
  base::Bytes blob;  // the ciphertext, when `decrypted` is empty
  uint8_t attempts = 0;
  std::optional<DecryptedMessage> decrypted;
};

struct OpenChat {
  mls::Group group;
  std::string peer_inbox;
  std::string chat_id;
  std::vector<BufferedBlob> buffered;
  std::string peer;
  std::set<std::string> pending_removals;
  std::set<std::string> pending_joins;
  int64_t started_at = 0;
  bool hidden = false;
  bool started_here = false;

  explicit OpenChat(mls::Group g) : group(std::move(g)) {}
};

// ---- Account-local values.
struct StorageUsage {
  uint64_t attachment_bytes = 0;
  uint64_t file_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t database_bytes = 0;
  bool operator==(const StorageUsage&) const = default;
};

struct WelcomeMeta;

// What account creation, loading and device linking hand over to make a Client.
struct ClientParts {
  std::unique_ptr<Store> store;
  std::unique_ptr<RelayTransport> transport;
  // Present when this device holds the account key.
  std::optional<crypto::SigningKey> account_key;
};

class EarlyBatch;
class EphemeralKeys;
class PieceMemo;

class Client {
 public:
  // A new account or a newly linked device: writes "identity", "sig_pub", "mls_snapshot"
  // and "display_name", then makes sure the self-group exists.
  static CoreResult<std::unique_ptr<Client>> create(ClientParts parts, crypto::Member member,
                                                    std::string display_name);
  // An account already in the store: NoAccount unless "identity", "sig_pub" and
  // "mls_snapshot" are all there. Opens every stored chat (rows that cannot be opened
  // are skipped) and makes sure the self-group exists.
  static CoreResult<std::unique_ptr<Client>> load(ClientParts parts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Fields other subsystems read and write.
  std::unique_ptr<Store> store;
  std::unique_ptr<RelayTransport> transport;
  crypto::Member member;
  std::string identity;
  std::map<std::string, OpenChat, std::less<>> chats;
  // Hashes of received blobs dropped after their last try. Such a blob did not move the
  // mailbox position, so the relay hands it out again; it is not tried again.
  std::set<std::array<uint8_t, 32>> given_up;
  std::string display_name;
  std::optional<crypto::SigningKey> account_key;  // its seed is wiped with the Client
  // Made ahead for this device's commits.
  std::unique_ptr<EphemeralKeys> ephemeral_keys;
  // How the last save cut the large groups' trees into stored pieces.
  std::unique_ptr<PieceMemo> piece_memo;

  // ---- Chats, roles and members.
  CoreResult<std::optional<OpenChat>> load_chat_group(std::string_view chat_id);
  // Loads a stored chat and puts it among the open chats (peer from the id; hidden from
  // the row when `from_store`). Gives the open chat, none when it has no group.
  CoreResult<OpenChat*> open_chat(std::string_view chat_id, bool from_store = false);
  OpenChat* find_open(std::string_view chat_id);
  CoreResult<void> unhide_chat(std::string_view chat_id);
  CoreResult<std::string> role_of(std::string_view chat_id, std::string_view member_id);
  CoreResult<std::map<std::string, std::string>> chat_roles(std::string_view chat_id);
  CoreResult<bool> is_admin(std::string_view chat_id, std::string_view member_id);
  // Whether `sender` has a post in the chat stamped after `after_ms`.
  CoreResult<bool> posted_within(std::string_view chat_id, std::string_view sender, int64_t after_ms);
  // Whether a post of `sender` stamped `ts` keeps to the group's slow mode, as every
  // receiver checks it: a member below admin posts once per interval.
  CoreResult<bool> within_slow_mode(std::string_view chat_id, std::string_view sender, int64_t ts);
  CoreResult<std::string> direct_peer(const mls::Group& group) const;
  CoreResult<std::string> my_mailbox(std::string_view chat_id);
  CoreResult<void> ensure_self_group();
  CoreResult<void> save_mls_snapshot();
  CoreResult<uint64_t> revoke_device(const std::vector<std::string>& fingerprints);
  // Revocations that `account` signed: they count only for leaves whose credential names
  // that account. The own account's also mark the devices table. Gives how many are new.
  CoreResult<uint64_t> revoke_devices_of(std::string_view account, const std::vector<std::string>& fingerprints);

  // ---- Devices. This device's address for invitations and key packages: the account
  // id on the device that holds the account key, "{account}~{fingerprint}" on a linked one.
  std::string own_address() const;
  // Where this device reads the chat's traffic at the tree's present epoch.
  std::string own_chat_address(const mls::Group& group) const;
  // Every other device in the tree that is not revoked, once each, by address.
  CoreResult<std::vector<std::string>> recipient_addresses(const mls::Group& group);
  // One key package for each device of `member_id` that is not in the chat yet and not
  // revoked, with the address its invitation goes to. NoKeyPackage when the account is
  // not in the chat and none of its devices has one.
  struct DeviceKeyPackages {
    std::vector<std::string> addresses;
    std::vector<base::Bytes> key_packages;
    bool account_in = false;  // a device of the account is in the chat already
  };
  Task<CoreResult<DeviceKeyPackages>> fetch_device_key_packages(const OpenChat& chat, std::string member_id);
  // A device this one linked: it is added to every chat of the account, one commit per
  // chat, as soon as it has key packages out (kept on disk until every chat has it).
  // `history_cut` is the last message row the link's history held (the last stored now
  // when none is given): what the chat stores later is sent to the device once it is in.
  CoreResult<void> note_linked_device(std::string_view fingerprint, std::optional<int64_t> history_cut = std::nullopt);
  Task<CoreResult<void>> add_linked_devices(OpenChat& chat);
  // Sends each linked device in the chat what the chat stored after its link's history
  // (messages in epochs it never held), tried again in every pass until the relay has it;
  // `drained` says the chat's mailbox is read to its end.
  Task<CoreResult<void>> send_history_top_ups(OpenChat& chat, bool drained);

  // ---- Sending.
  Task<CoreResult<void>> send_event(OpenChat& chat, ChatEvent event);
  Task<CoreResult<std::string>> send_text(OpenChat& chat, std::string text,
                                          std::vector<std::string> mentions, bool silent);
  // The same with the message id given (a retried scheduled entry keeps its id, so a
  // receiver stores it once however often it arrives).
  Task<CoreResult<std::string>> send_text_with_id(OpenChat& chat, std::string id, std::string text,
                                                  std::vector<std::string> mentions, bool silent);
  Task<CoreResult<void>> send_ban(OpenChat& chat, std::string member_id, bool banned);
  // A sent event whose local copy could not be stored is kept and answered as sent (else
  // it would be sent again); this stores the chat's kept ones, oldest first.
  CoreResult<void> apply_kept_sends(std::string_view chat_id);
  // Sends again what a send cut short by a crash may not have sent (a repeat is ignored
  // by its receivers).
  Task<CoreResult<void>> resend_unsent(OpenChat& chat);
  CoreResult<void> store_franking_opening(std::string_view chat_id, std::string_view msg_id,
                                          std::string_view sender, int64_t ts,
                                          base::BytesView message, std::string_view key);

  // ---- Membership and receiving.
  Task<CoreResult<void>> add_member(OpenChat& chat, std::string member_id);
  Task<CoreResult<void>> remove_member(OpenChat& chat, std::string member_id);
  // The leaves of these device keys of `member_id` alone (all of its leaves when none
  // are given).
  Task<CoreResult<void>> remove_leaves(OpenChat& chat, std::string member_id, std::vector<base::Bytes> device_keys);
  // Removes this account's revoked devices from the chat (on the device that holds the
  // account key).
  Task<CoreResult<void>> remove_revoked_devices(OpenChat& chat);
  // A new one-to-one chat with `peer` (whose key package is given), saved with the
  // invitation it owes before that leaves, taken back when it cannot leave; opened as
  // started here.
  Task<CoreResult<void>> start_direct_chat(std::string chat_id, std::string peer, base::Bytes key_package);
  // A new group or channel owned by this account with every invitee whose key package
  // passes in one commit and one Welcome; gives the invitees left out, in order. When no
  // invitation could leave, nothing of it stays; once one did, the group is recorded.
  struct Invitee {
    std::string id;
    std::optional<base::Bytes> key_package;
    // The device's own address when it is not the account's first device.
    std::string address;
  };
  Task<CoreResult<std::vector<std::string>>> create_group_chat(std::string chat_id, std::string name, bool channel,
                                                               std::optional<std::string> ckey,
                                                               std::vector<Invitee> invitees);
  // Sends again the membership commits and Welcomes of the chat that did not reach their
  // members yet (a member who left since is owed nothing but its own removal).
  Task<CoreResult<void>> resend_owed(OpenChat& chat);
  // An add keeps its Welcome, until it is out, as what makes it again from the state
  // saved with it; after a crash those are made here, before anything moves the group on.
  CoreResult<void> seal_kept_welcomes(OpenChat& chat);
  CoreResult<void> store_welcome_meta(std::string_view chat_id, const WelcomeMeta& meta);
  // The chat row of a joined invitation: group and inbox, then name (a name makes it a
  // group), owner, channel flag, comment key and the rest of the metadata.
  CoreResult<void> store_joined_chat(std::string_view chat_id, base::BytesView group_id,
                                     std::string_view inbox, const WelcomeMeta& meta);
  // Buffered blobs first, then the mailbox until empty, or at most `max_batches` batches
  // (`more` then tells whether the mailbox may hold more). A relay failure part-way keeps
  // what was applied: the state is saved and the items so far are returned with it.
  // `early` may stand for the first request (see start_chat_read).
  struct Drained {
    std::vector<ReceivedEvent> items;
    std::optional<CoreError> error;
    bool more = false;
  };
  Task<Drained> drain_chat(OpenChat& chat, std::string fallback_sender, size_t max_batches = SIZE_MAX,
                           EarlyBatch* early = nullptr);
  void give_up(base::BytesView blob);
  // One blob; true when it was consumed (processed or ignored). Runs only as a step of
  // apply_and_save, which saves what it changed.
  bool process_incoming(OpenChat& chat, std::string_view fallback_sender, base::BytesView blob,
                        uint8_t attempts, std::vector<ReceivedEvent>& items);
  // Keeps the chat's buffer in the store, so that it survives a restart.
  CoreResult<void> save_buffer(const OpenChat& chat);
  // Runs `step` (which receives into `items`), then saves the MLS state, the chat's buffer
  // and `also` in one transaction; on failure everything is put back as before `step`.
  CoreResult<void> apply_and_save(OpenChat& chat, std::vector<ReceivedEvent>& items,
                                  const std::function<void()>& step,
                                  const std::function<CoreResult<void>()>& also = {});

  // ---- Key packages: tops the relay's stock up to eight.
  Task<CoreResult<void>> replenish_key_packages();

  // ---- Scheduled entries and disappearing messages.
  CoreResult<std::string> insert_scheduled(std::string_view chat_id, std::string_view body,
                                           int64_t fire_at);
  CoreResult<void> delete_scheduled(std::string_view id);
  CoreResult<std::vector<std::pair<std::string, std::string>>> sweep_expired(int64_t now);

  // ---- The store, as events change it.
  CoreResult<void> apply_event(std::string_view chat_id, std::string_view sender,
                               const ChatEvent& event, int64_t ts);
  // The same, and whether the event was taken: false when a rule refused it or it found
  // nothing it could change as its kind does (a message under an id the chat holds
  // already, a register a later claim holds). An event not taken is nobody's news: it is
  // not handed to the page, and a message's franking opening is kept only when taken.
  CoreResult<bool> take_event(std::string_view chat_id, std::string_view sender, const ChatEvent& event,
                              int64_t ts);
  // Whether `sender` may edit or delete message `target`: the owner or an admin, or
  // outside channels its author (a message not stored here counts as theirs). Receivers
  // and the own commands apply the same rule.
  CoreResult<bool> may_change_message(std::string_view chat_id, std::string_view sender,
                                      std::string_view target);
  CoreResult<std::vector<std::string>> banned_members(std::string_view chat_id);
  // Fills a received quote's sender and preview from the quoted message as stored here;
  // false (both emptied) when it is not stored: the quote is unverified.
  CoreResult<bool> rebuild_quote(std::string_view chat_id, ChatEvent::Reply& reply);
  CoreResult<std::optional<std::array<uint8_t, 32>>> comment_key(std::string_view chat_id);
  CoreResult<void> delete_chat(std::string_view chat_id);
  // A chat this device no longer takes part in (removed from its group): it stops being
  // opened, and its rows stay for the user to read.
  CoreResult<void> close_chat(std::string_view chat_id);
  CoreResult<bool> is_closed_chat(std::string_view chat_id);
  CoreResult<void> reopen_chat(std::string_view chat_id);
  // Members whose own Leave was received and who are still to be taken out of the group.
  CoreResult<std::set<std::string>> leavers(std::string_view chat_id);
  CoreResult<void> set_leaver(std::string_view chat_id, std::string_view who, bool leaving);
  // Why the committer's role does not allow this commit's Adds and Removes (or the error
  // that kept it from being judged, a Storage error to try again); none when allowed.
  std::optional<CoreError> commit_refused(const OpenChat& chat, std::string_view committer,
                                          const mls::StagedCommit& staged);
  // The owner, roles, bans and permissions this device holds for the chat in its row;
  // none for a chat without an owner (a direct chat, the account's own group).
  CoreResult<std::optional<GroupRoles>> stored_group_roles(std::string_view chat_id);
  // Writes the roles, bans and permissions the chat's group context carries into the
  // chat's row, where the rest of the program reads them; nothing when the context
  // carries none.
  CoreResult<void> adopt_context_roles(std::string_view chat_id, const mls::Group& group);
  // Whether the chat's roles, bans and permissions come from its group context (and role,
  // ban, owner and permission events are then ignored).
  CoreResult<bool> roles_fixed(std::string_view chat_id);
  // Commits the group's roles, bans and permissions as `roles`, sent to every member like
  // a removal.
  Task<CoreResult<void>> commit_roles(OpenChat& chat, GroupRoles roles);

  // ---- Account-local values and saved messages.
  CoreResult<std::optional<base::Bytes>> app_get(std::string_view name);
  CoreResult<void> app_set(std::string_view name, base::BytesView value);
  CoreResult<std::optional<std::string>> stored_display_name();
  void set_display_name(std::string name) { display_name = std::move(name); }
  CoreResult<std::array<uint8_t, 32>> view_secret();
  CoreResult<std::vector<std::string>> liked_comments();
  CoreResult<void> set_comment_key(std::string_view chat_id, base::BytesView key);
  CoreResult<std::vector<KvEntry>> export_app_settings();
  CoreResult<std::optional<std::string>> find_chat(std::string_view chat_id);
  CoreResult<StorageUsage> storage_usage();
  // The saved chat's timer in seconds, present only when it is on.
  CoreResult<std::optional<int64_t>> saved_timer();
  CoreResult<std::optional<std::string>> saved_pinned();
  CoreResult<std::string> saved_add_text(std::string text);
  CoreResult<std::string> saved_add_file(std::string name, std::string mime, uint64_t size,
                                         std::string data);
  CoreResult<std::string> saved_add_image(std::string data, uint32_t w, uint32_t h,
                                          std::string caption, std::string album);
  CoreResult<std::string> saved_add_voice(std::string mime, uint64_t size, std::string data,
                                          uint32_t dur_ms, std::vector<uint8_t> waveform);

  // ---- The revoked-device cache (absent: read from the store when next needed).
  // Fails closed: a store failure is an error, never "not revoked".
  // Whether `account` revoked its device with this fingerprint.
  CoreResult<bool> is_revoked_device(std::string_view account, std::string_view fingerprint);
  // The one check every leaf of a joined tree, an added member and a sender pass.
  CoreResult<bool> is_revoked(std::string_view account, std::string_view fingerprint);
  // The first member of `group` whose device is revoked, as an error; none when there is none.
  std::optional<CoreError> revoked_member(const mls::Group& group);
  void clear_revoked_cache();

 private:
  Client(ClientParts parts, crypto::Member member, std::string identity);
  CoreResult<void> open_stored_chats();
  std::optional<CoreError> sender_refused(const crypto::ReceivedMessage& message, std::string& sender_id,
                                          std::optional<base::Bytes>& device_key);
  // A received commit, as process_incoming takes it: the error to buffer it for, or none
  // when it was merged or dropped for good.
  std::optional<CoreError> take_commit(OpenChat& chat, crypto::ReceivedMessage& processed, uint8_t attempts,
                                       std::vector<ReceivedEvent>& items);

  std::shared_mutex revoked_mu_;
  std::optional<std::set<std::string, std::less<>>> revoked_cache_;
};

// The member's whole MLS storage as it was before a step, to put back when the step's
// result never reaches the disk or never leaves this device.
struct MlsBackup {
  mls::StorageProvider::Map saved;
  explicit MlsBackup(const crypto::Member& m) {
    m.provider->read_all([&](const mls::StorageProvider::Map& map) { saved = map; });
  }
  MlsBackup(const MlsBackup&) = delete;
  MlsBackup& operator=(const MlsBackup&) = delete;
  // A copy of the private keys that was not put back is zeroed.
  ~MlsBackup() {
    for (auto& [k, v] : saved) base::secure_zero(v);
  }
  // The storage only (no group object holds state of its own yet).
  void restore(crypto::Member& m) { m.provider->replace_all(std::move(saved)); }
  // The storage, and the chat's group loaded from it again.
  CoreResult<void> restore(crypto::Member& m, OpenChat& chat) {
    base::Bytes group_id = chat.group.group_id();
    restore(m);
    auto g = m.load_group(group_id);
    if (!g) return std::unexpected(CoreError(g.error()));
    chat.group = std::move(*g);
    return {};
  }
};

// The account part of an address ("{account}~{fingerprint}" or the account id).
std::string address_account(std::string_view address);
// Works out the names of every leaf of a group just loaded, so that the lists of its
// next trees, which share the unchanged leaves, only name the new ones.
void learn_leaf_names(const mls::Group& group);
// The account of each leaf with a readable member id, in leaf order; worked out once a tree.
std::shared_ptr<const std::vector<std::string>> member_accounts(const mls::Group& group);
// The identities of the group's other members, in leaf order, once each.
std::vector<std::string> other_members(std::string_view own, const mls::Group& group);
// At least one success is success; else the last failure; else "no recipient reachable".
CoreResult<void> fan_out_result(size_t successes, std::optional<CoreError> last);
CoreResult<void> import_kv_entries(Client& client, const std::vector<KvEntry>& entries);
// Byte strings kept under one kv key, each as a 4-byte length and its bytes; an absent,
// unreadable or cut entry reads as the items before the fault.
std::vector<base::Bytes> load_kept_list(Store& store, std::string_view key);
CoreResult<void> save_kept_list(Store& store, std::string_view key, const std::vector<base::Bytes>& list);

}  // namespace mavo::core

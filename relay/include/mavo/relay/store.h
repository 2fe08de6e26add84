#pragma once
// Mailbox blobs and key packages kept in SQLite, so that a restart loses nothing.
// Not thread-safe: the relay uses it from its one I/O thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mavo/relay/error.h"
#include "mavo/relay/string_hash.h"
#include "mavo/wire/frames.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mavo::relay {

using wire::kMaxBlobBytes;
inline constexpr size_t kMaxMailboxBlobs = 10'000;
// Clients over QUIC and the tunnel cannot count and publish a fresh batch at every
// bring-up; only the newest packages of an identity are kept.
inline constexpr size_t kMaxKeyPackages = 100;
// Staged payloads kept at once, in number and in bytes: past either, a payload goes in
// with its fan-out instead.
inline constexpr size_t kMaxStaged = 256;
inline constexpr size_t kMaxStagedBytes = 64u << 20;

// Drafts: one per chat of an account, the sealed text as the client sent it. The bounds
// keep the whole list of one account (in JSON, about four bytes a byte) near 32 MiB.
inline constexpr size_t kMaxDraftBlobBytes = 16 * 1024;
inline constexpr size_t kMaxDraftsPerAccount = 500;
// All drafts of one account together: one reply of them stays near 1.5 MiB in JSON.
inline constexpr size_t kMaxDraftBytesPerAccount = 384 * 1024;

struct StoredDraft {
  std::string chat_id;
  base::Bytes blob;
  int64_t ts = 0;
};

// Franking commitments of delivered one-to-one messages, kept so that a report can be
// checked against what the relay saw. They are found by the message's own bytes (their
// hash), so a sender cannot bury one under others of the same time; one message has
// one commitment per recipient mailbox.
inline constexpr int64_t kFrankKeepMs = 90LL * 24 * 3600 * 1000;
inline constexpr size_t kMaxFranksPerMessage = 64;

struct KeptFrank {
  base::Bytes commit;
  std::string mailbox;
};

enum class Shelf { Blobs, KeyPackages };

// A row handed out but not yet deleted: it is deleted once its reply has gone out,
// and offered again when the reply could not be written.
struct Taken {
  Shelf shelf;
  int64_t id;
  std::string key;  // the mailbox or identity it was filed under
  base::Bytes data;
};

enum class Put { Stored, Full, Stale };

// A draft write's result: Stale with the time of the draft kept.
struct DraftPut {
  Put put = Put::Stored;
  int64_t kept_ts = 0;
};

class WalCheckpointer;

class Store {
 public:
  static std::expected<std::unique_ptr<Store>, RelayError> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::expected<Put, RelayError> enqueue(std::string_view mailbox, base::BytesView blob);
  // One blob into each of `mailboxes` (a mailbox at its bound gets Full), its bytes kept
  // once for all of them; all stored or none.
  std::expected<std::vector<Put>, RelayError> enqueue_shared(std::span<const std::string_view> mailboxes,
                                                             base::BytesView blob);
  std::expected<std::vector<Put>, RelayError> enqueue_shared(const std::vector<std::string>& mailboxes,
                                                             base::BytesView blob);
  // A payload kept ahead of the fan-out that names it, for wire::kStagedKeepMs (`now` is
  // the relay's time): its handle, or none while the staging room is full. Nobody reads
  // a staged payload; one no fan-out named goes when it lapses or the store is opened
  // again.
  std::expected<std::optional<std::string>, RelayError> stage(base::BytesView payload, int64_t now);
  // The staged payload of `handle` into each of `mailboxes`, as enqueue_shared puts one;
  // none when the store holds no such payload (never staged, lapsed or named before).
  std::expected<std::optional<std::vector<Put>>, RelayError> enqueue_staged(std::span<const std::string_view> mailboxes,
                                                                           std::string_view handle, int64_t now);
  // The staged payload of `handle`, if any, goes unnamed.
  std::expected<void, RelayError> drop_staged(std::string_view handle);
  size_t staged_count() const { return staged_.size(); }
  std::expected<std::optional<Taken>, RelayError> take_blob(std::string_view mailbox);
  // The mailbox's blobs after the id `after`, oldest first, left in place: at most `max`
  // of them and, past the first, no more than `max_bytes` on the wire in all (each blob's
  // bytes with its id and length). Blobs on their way out through a plain dequeue are
  // left out.
  std::expected<std::vector<Taken>, RelayError> peek_blobs(std::string_view mailbox, int64_t after, size_t max,
                                                           size_t max_bytes);
  // The reader applied everything up to `through`: those blobs of the mailbox go.
  std::expected<void, RelayError> acknowledge(std::string_view mailbox, int64_t through);

  std::expected<void, RelayError> publish_key_package(std::string_view identity, base::BytesView kp);
  std::expected<std::optional<Taken>, RelayError> take_key_package(std::string_view identity);
  std::expected<uint64_t, RelayError> key_package_count(std::string_view identity);
  // The account's shelf and its devices' shelves ("{account}~{fpr}") that hold any.
  std::expected<std::vector<std::string>, RelayError> key_package_shelves(std::string_view account);

  // The reply carrying a taken row was written: the row goes for good. When the delete
  // fails, the row stays out and its mailbox gives nothing but this failure until a
  // retried delete succeeds.
  std::expected<void, RelayError> remove(const Taken& taken);
  // The reply was not written: the row may be taken again.
  void release(const Taken& taken);

  // Keeps the draft of one chat. Stale: a draft older (by its ts) than the one kept, which
  // stays. Full: the account keeps the most drafts or draft bytes already.
  std::expected<DraftPut, RelayError> put_draft(std::string_view account, std::string_view chat_id,
                                                base::BytesView blob, int64_t ts);
  std::expected<std::vector<StoredDraft>, RelayError> drafts(std::string_view account);

  // Files the signature of an accepted request until `stale_after` (relay time); false
  // when it was filed already, so the request is a replay.
  std::expected<bool, RelayError> remember_signature(base::BytesView sig, int64_t stale_after, int64_t now);

  // Files the commitment that came with a signed enqueue of `sender` (its canonical id)
  // into `mailbox`, the message being stamped `ts`. Older than `kFrankKeepMs`, they go.
  std::expected<void, RelayError> keep_frank(base::BytesView commit, std::string_view sender, std::string_view chat,
                                             std::string_view mailbox, base::BytesView payload_hash, int64_t ts,
                                             int64_t now);
  std::expected<std::vector<KeptFrank>, RelayError> franks(base::BytesView payload_hash, std::string_view sender,
                                                           int64_t ts, std::string_view chat);

  // Made once with the store: ids start again only in a store of another epoch.
  uint64_t epoch() const { return epoch_; }
  // The highest id an acknowledged dequeue of the mailbox may name: the last handed out
  // since this process opened the store, or any id given before that.
  int64_t handed_out(std::string_view mailbox) const;
  void note_handed_out(std::string_view mailbox, int64_t id);

  // Deletes the key packages and drafts filed under `account` and every mailbox that
  // `owned` says is the account's.
  std::expected<void, RelayError> drop_account(const std::string& account,
                                               const std::function<bool(std::string_view)>& owned);

  // Mailboxes whose blob count is held in memory; those that emptied are dropped.
  size_t counted_mailboxes() const { return counted_; }

  // The library version actually linked, for the check that no other build shadows it.
  static std::string engine_version();

 private:
  explicit Store(sqlite3* db);
  std::expected<void, RelayError> prepare_all();
  std::expected<void, RelayError> open_epoch();
  std::expected<int64_t, RelayError> highest_blob_id();
  // What is known of a mailbox without asking the database, filled lazily: its number in
  // the store (0 until read or given) and, while it holds blobs, how many once counted.
  struct Known {
    int64_t box = 0;
    size_t count = 0;
    bool counted = false;
  };
  // Forgets everything when `more` entries would not fit; entries stay put otherwise.
  void make_room(size_t more);
  Known& known(std::string_view mailbox);
  // The mailbox's number in the store, 0 when it never held a blob.
  std::expected<int64_t, RelayError> number(std::string_view mailbox, Known& k);
  std::expected<size_t, RelayError> blob_count(std::string_view mailbox, Known& k);
  // One more blob is in, `before` being the count read before it went in.
  void count_stored(Known& k, size_t before);
  // A mailbox's number in the store, none when it never held a blob.
  std::expected<std::optional<int64_t>, RelayError> box_of(std::string_view mailbox);
  // The number, given to it now if it has none; one given inside a transaction goes into
  // `made`, to be taken back if the transaction is rolled back.
  std::expected<int64_t, RelayError> make_box(std::string_view mailbox, Known& k, std::vector<Known*>* made);
  std::expected<void, RelayError> migrate_mailbox_names();
  // Rows for `mailboxes` naming one body: `blob`, put in with them, or the stored body
  // `body`; all stored or none.
  std::expected<std::vector<Put>, RelayError> put_rows(std::span<const std::string_view> mailboxes,
                                                       std::optional<base::BytesView> blob, int64_t body);
  // A stored body that no row names goes.
  std::expected<void, RelayError> drop_unnamed_body(int64_t body);
  void sweep_staged(int64_t now);
  struct StagedBody;
  // The staged payload of `handle`, no longer counted as staged.
  std::optional<StagedBody> take_staged(std::string_view handle);
  std::expected<std::optional<Taken>, RelayError> take(Shelf shelf, std::string_view key);
  void forget_blobs(std::string_view mailbox, size_t n);
  std::expected<void, RelayError> delete_row(Shelf shelf, int64_t id, std::string_view key);
  std::expected<void, RelayError> retry_stuck(Shelf shelf, std::string_view key);
  RelayError fail(std::string_view what) const;

  sqlite3* db_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  struct Statements;
  std::unique_ptr<Statements> st_;
  std::set<std::pair<Shelf, int64_t>> out_;           // taken, reply not yet written
  // Rows handed out whose delete failed, by shelf and mailbox or identity.
  std::map<std::pair<Shelf, std::string>, std::vector<int64_t>> stuck_;
  unsigned since_prune_ = 0;
  unsigned since_frank_prune_ = 0;
  uint64_t epoch_ = 0;
  int64_t given_before_ = 0;  // the highest blob id when the store was opened
  std::map<std::string, int64_t, std::less<>> handed_;
  std::unordered_map<std::string, Known, StringHash, std::equal_to<>> known_;
  size_t counted_ = 0;  // entries of known_ that hold a count
  struct StagedBody {
    int64_t body = 0;  // its row in shared_bodies
    size_t bytes = 0;
    int64_t until = 0;
  };
  std::unordered_map<std::string, StagedBody, StringHash, std::equal_to<>> staged_;
  size_t staged_bytes_ = 0;
};

}  // namespace mavo::relay

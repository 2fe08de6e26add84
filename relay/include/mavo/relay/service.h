#pragma once
// What the relay does, apart from how a request arrived: the same service answers
// HTTP, QUIC streams and framed TCP.
#include <atomic>
#include <utility>  // before Asio, whose awaitable needs it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mavo/relay/auth.h"
#include "mavo/relay/identity.h"
#include "mavo/relay/mailbox_names.h"
#include "mavo/relay/store.h"

namespace mavo::relay {

// Longest a waiting request is held open, whatever it asks for.
inline constexpr uint64_t kMaxWaitSeconds = 300;

// How long a wake-up that came while nobody waited is kept for the next long poll, and
// how many such wake-ups are kept at most: a client that has not asked again by then is
// offline and drains its mailboxes when it comes back anyway.
inline constexpr auto kUnseenUpdateKeep = std::chrono::seconds(60);
inline constexpr size_t kMaxUnseenUpdates = 100'000;

// Waiting requests held at once: from one peer address, and in all. A request past
// either is answered at once as if it had not asked to wait, so waits cannot take every
// connection from requests that do not wait.
inline constexpr size_t kMaxWaitsPerPeer = 256;
inline constexpr size_t kMaxWaits = 768;

// Invalid: a request no relay could serve, such as one for the empty mailbox name.
// Gone: the request is bound to a deleted account. AckRefused: an acknowledgement beyond
// what was handed out (the answer names the last id handed out and the store's epoch).
// Stale: a draft older than the one kept. Lapsed: a fan-out names a staged payload the
// relay does not hold.
enum class Outcome { Ack, Blob, Empty, Unauthorised, TooLarge, QueueFull, Invalid, Failed, Batch, Gone, AckRefused,
                     Stale, Lapsed };

// Most blobs one acknowledged dequeue hands out, whatever it asks for; the batch stays
// within what a frame transport accepts as one reply, and one blob of any size fits.
inline constexpr size_t kMaxBatchBlobs = 256;
inline constexpr size_t kMaxBatchBytes =
    wire::kMaxReplyFrame - 1 - wire::kBatchEpochBytes - wire::kBatchHeaderBytes;

class RelayService;
class ServiceBook;

// Raised by a listener when the peer of a waiting request has gone: the wait ends at
// once and nothing is taken for it.
class Hangup {
 public:
  bool gone() const { return gone_; }
  // The peer's address, by which its waits are counted; empty where unknown.
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }
  void hang_up() {
    gone_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  friend class RelayService;
  bool gone_ = false;
  boost::asio::steady_timer* timer_ = nullptr;
  std::string peer_;
};

// A name as a log line shows it: printable ASCII only, cut after a few dozen bytes.
std::string log_name(std::string_view name);

// A blob or key package on its way out. Deleted when `written()` is called after the
// reply went out in full; offered again if the delivery is dropped unwritten.
class Delivery {
 public:
  Delivery() = default;
  Delivery(RelayService* service, Taken taken) : service_(service), taken_(std::move(taken)) {}
  Delivery(Delivery&& o) noexcept : service_(std::exchange(o.service_, nullptr)), taken_(std::move(o.taken_)) {}
  Delivery& operator=(Delivery&& o) noexcept;
  ~Delivery();

  bool has_data() const { return service_ != nullptr; }
  const base::Bytes& data() const { return taken_.data; }
  void written();

 private:
  void drop();
  RelayService* service_ = nullptr;
  Taken taken_;
};

struct Answer {
  Outcome outcome = Outcome::Failed;
  Delivery delivery;                   // for Outcome::Blob
  std::vector<wire::QueuedBlob> batch = {};  // for Outcome::Batch
  // Every answer of an acknowledged dequeue names the store's epoch; a refused
  // acknowledgement names the last id handed out for the mailbox.
  uint64_t epoch = 0;
  uint64_t last = 0;
};

class RelayService {
 public:
  using Log = std::function<void(std::string_view)>;
  RelayService(Store& store, const base::Clock& clock, Log log)
      : store_(store), clock_(clock), auth_(clock), log_(std::move(log)) {}

  void set_revocation_check(RevocationCheck check) { auth_.set_revocation_check(std::move(check)); }
  // Whether the account (by its canonical id) was deleted: every request bound to it is
  // refused from then on.
  void set_deleted_check(std::function<bool(std::string_view)> check) { deleted_ = std::move(check); }
  // Where group epochs are claimed, the book the HTTP routes use too; none (every claim
  // refused) until set.
  void set_epoch_book(ServiceBook* book) { epoch_book_ = book; }
  ServiceBook* epoch_book() const { return epoch_book_; }
  const base::Clock& clock() const { return clock_; }
  bool is_deleted(const PublicKey& key) const;
  // By the text of an identity; false for one that names no key.
  bool is_deleted(std::string_view identity) const;
  // Drops the account's key packages, mailboxes and drafts; false when storage failed.
  bool drop_account(const PublicKey& key);

  // `frank_commit`: the sender's franking commitment of the payload (32 bytes), kept when
  // the enqueue is signed.
  Outcome enqueue(std::string_view mailbox, base::BytesView payload, const QueueAuth& auth,
                  std::optional<base::BytesView> frank_commit = std::nullopt);
  // One payload into many mailboxes, kept once: one outcome per mailbox, in order. Only
  // mailboxes anyone may write into are taken; one that asks for a signature is refused.
  // Nothing for a list that names a mailbox twice: it is refused whole.
  std::optional<std::vector<Outcome>> enqueue_many(std::span<const std::string_view> mailboxes,
                                                   base::BytesView payload);
  // A payload handed in ahead of the fan-out that will name it: Ack with its handle;
  // TooLarge, QueueFull (the staging room is full) or Failed without.
  struct Staged {
    Outcome outcome = Outcome::Failed;
    std::string handle;
  };
  Staged stage_payload(base::BytesView payload);
  // As enqueue_many, with the payload staged under `handle`: each open mailbox is Lapsed
  // when the relay holds no such payload. A handle is named once.
  std::optional<std::vector<Outcome>> enqueue_staged(std::span<const std::string_view> mailboxes,
                                                     std::string_view handle);
  // The staged payload of `handle` will not be named (its fan-out part was left out).
  void drop_staged(std::string_view handle);
  // Whether a commitment kept from a signed enqueue by `sender`, into a mailbox of
  // `reporter` in `chat`, opens to this message, time stamp and key.
  std::expected<bool, RelayError> franked(std::string_view reporter, std::string_view sender, std::string_view chat,
                                          base::BytesView message, int64_t ts, const std::array<uint8_t, 32>& key);
  // With wait > 0, holds on until a blob arrives, the wait is over or `hangup` is raised.
  boost::asio::awaitable<Answer> dequeue(std::string mailbox, QueueAuth auth, uint64_t wait_s,
                                         Hangup* hangup = nullptr);

  // Deletes the blobs up to `ack`, then hands out up to `max` of the next ones, which stay
  // stored until acknowledged; with wait > 0, holds on as `dequeue` does.
  boost::asio::awaitable<Answer> dequeue_acked(std::string mailbox, QueueAuth auth, uint64_t ack, uint64_t max,
                                               uint64_t wait_s, Hangup* hangup = nullptr);

  Outcome publish_key_package(std::string_view identity, base::BytesView kp);
  Answer fetch_key_package(std::string_view identity);
  std::optional<uint64_t> key_package_count(std::string_view identity);
  // The addresses of the account's devices that hold key packages (revoked ones left out).
  std::optional<std::vector<std::string>> key_package_devices(std::string_view identity);

  // Ack when something was enqueued for the identity before the wait ended, Empty when
  // not; the request must be signed by the identity.
  boost::asio::awaitable<Outcome> wait_for_updates(std::string identity, QueueAuth auth, uint64_t wait_s,
                                                   Hangup* hangup = nullptr);

  // The account's drafts, each request signed by the account (or a device it certified).
  // Invalid: a body that is no draft record.
  // Stale: an older draft than the one kept, whose time is `kept_ts`.
  struct DraftWrite {
    Outcome outcome = Outcome::Failed;
    int64_t kept_ts = 0;
  };
  DraftWrite put_draft(std::string_view account, base::BytesView body, const QueueAuth& auth);
  struct DraftList {
    Outcome outcome = Outcome::Failed;  // Ack with the list
    std::vector<StoredDraft> drafts;
  };
  DraftList get_drafts(std::string_view account, const QueueAuth& auth);

  // Ends every wait at once (the relay is stopping).
  void wake_all();
  // Requests waiting now; readable from any thread, so tests can await a wait's start
  // or end instead of guessing how long it takes.
  size_t waiting() const { return waits_.load(std::memory_order_acquire); }
  // Told the new count each time a wait begins or ends, on the relay's thread.
  void set_waits_watch(std::function<void(size_t)> watch) { waits_watch_ = std::move(watch); }
  void log(std::string_view line) const {
    if (log_) log_(line);
  }

 private:
  friend class Delivery;
  using Timer = boost::asio::steady_timer;
  // Whether anything was waiting on `key`.
  bool wake(const std::string& key);
  // Whether one more request of this peer may wait now.
  bool may_wait(const Hangup* hangup) const;
  // True when woken before `until`.
  boost::asio::awaitable<bool> sleep_until_woken(const std::string& key,
                                                 std::chrono::steady_clock::time_point until, Hangup* hangup);
  void finish(Taken& taken, bool written);
  // Nothing when the request may go on; otherwise why it may not. A valid signature is
  // good for one request only.
  std::optional<Outcome> refusal(Verdict verdict, const QueueAuth& auth);
  void note_unseen(const std::string& key);
  // Wakes the mailbox's readers and its owner's wake-up after a blob went in.
  void announce(std::string_view mailbox);
  // `key` is room for the keys it wakes, kept from one mailbox to the next.
  void announce(std::string_view mailbox, const MailboxName& name, std::string& key);
  // Gone when the mailbox's owner or its one-to-one writer was deleted.
  bool mailbox_gone(std::string_view mailbox) const;
  bool mailbox_gone(const MailboxName& name) const;
  bool take_unseen(const std::string& key);
  bool distinct(std::span<const std::string_view> mailboxes);
  // The checks every fan-out gets, then `put_rows` for the mailboxes that passed; it gives
  // nothing when the payload is not there to put (a lapsed handle).
  using PutRows = std::expected<std::vector<Put>, RelayError>;
  std::optional<std::vector<Outcome>> fan_out(
      std::span<const std::string_view> mailboxes,
      const std::function<std::optional<PutRows>(std::span<const std::string_view>)>& put_rows);

  Store& store_;
  const base::Clock& clock_;
  Authoriser auth_;
  MailboxNames names_;
  bool shelf_revoked(std::string_view identity) const;
  Log log_;
  std::function<bool(std::string_view)> deleted_;
  ServiceBook* epoch_book_ = nullptr;
  std::unordered_multimap<std::string, Timer*> waiters_;
  // Woke while nobody was waiting: the time, and the keys in the order they came.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> unseen_updates_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> unseen_order_;
  // The devices of an account that hold its wake-up (by device fingerprint; the empty
  // text for the account key), and those of them waiting now: each gets its own note of
  // what came while it was not waiting.
  std::unordered_map<std::string, std::set<std::string>> readers_;
  std::multiset<std::string> waiting_readers_;
  bool stopping_ = false;
  std::function<void(size_t)> waits_watch_;
  std::unordered_map<std::string, size_t> waits_by_peer_;
  std::atomic<size_t> waits_ = 0;
};

}  // namespace mavo::relay

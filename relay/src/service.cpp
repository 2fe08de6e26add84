/*
 * Takes payloads into mailboxes kept in a store and hands them to readers, who may sleep until
 * something arrives. An enqueue passes its checks, is stored and is then announced, which cancels
 * the timers filed in `waiters_` under a mailbox key and under its owner's key. A woken reader
 * looks in the store again, because a wake promises nothing. Blobs leave either through a
 * `Delivery`, settled as removed or released, or in batches deleted by a later acknowledgement.
 * The tables of waiters, readers and unseen notes are used without a lock, so calls must not run
 * side by side.
 */
#include "mavo/relay/service.h"

#include <utility>
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "mavo/crypto/blake3.h"
#include "mavo/relay/identity.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::relay {

namespace asio = boost::asio;

namespace {

// The "q:" and "u:" prefixes keep mailbox sleepers and account sleepers apart in the one
// `waiters_` table.
std::string queue_key(std::string_view mailbox) { return "q:" + std::string(mailbox); }

// `announce` spells the same key from `owner_id` instead of calling this, so a change of form here
// must be made there too, or account sleepers are no longer woken.
std::string updates_key(const PublicKey& key) { return "u:" + base::hex_encode(key); }

// The wait is capped before it becomes a duration, so a huge number from a client can neither
// overflow the clock arithmetic nor hold a request beyond the limit.
std::chrono::steady_clock::time_point deadline_after(uint64_t wait_s) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::min(wait_s, kMaxWaitSeconds));
}

constexpr size_t kLoggedNameBytes = 64;

}  // namespace

// Makes a name that came from outside fit for one log line: printable ASCII stays and other bytes
// become hex escapes, so a newline (0x0a) is written as \x0a and cannot start a new entry.
std::string log_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name.substr(0, kLoggedNameBytes)) {
    // The backslash is escaped too, so an escape in the log cannot be confused with a name that
    // spelled those characters itself.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // The full length is told when the name was cut: a name of 70 bytes shows its first 64 and then
  // "...(70 bytes)".
  if (name.size() > kLoggedNameBytes) out += "...(" + std::to_string(name.size()) + " bytes)";
  return out;
}

Delivery& Delivery::operator=(Delivery&& o) noexcept {
  if (this != &o) {
    // What this object already holds is given back first; overwriting it would leave that row
    // taken with nobody to settle it.
    drop();
    // Emptying the source leaves a single owner, so its destructor does not settle the same row
    // again.
    service_ = std::exchange(o.service_, nullptr);
    taken_ = std::move(o.taken_);
  }
  return *this;
}

Delivery::~Delivery() { drop(); }

// Call once the reply has gone out. It clears `service_`, so the destructor that follows finds
// nothing to release.
void Delivery::written() {
  if (auto* s = std::exchange(service_, nullptr)) s->finish(taken_, true);
}

// Anything not reported as written counts as undelivered and goes back to the store, which covers
// early returns and destroyed requests alike.
void Delivery::drop() {
  if (auto* s = std::exchange(service_, nullptr)) s->finish(taken_, false);
}

// Settles a taken row for `Delivery`: removed for good if it was written, otherwise released so
// that another reader can have it.
void RelayService::finish(Taken& taken, bool written) {
  if (written) {
    if (auto r = store_.remove(taken); !r) log("error " + r.error().message);
    return;
  }
  // The release comes before the wake, so a reader that resumes finds the blob back in its
  // mailbox. Key packages wake nobody, since no request here sleeps on their shelf.
  store_.release(taken);
  // While stopping, waiting requests are being torn down and must not be touched.
  if (taken.shelf == Shelf::Blobs && !stopping_) wake(queue_key(taken.key));
}

// Cancels the timers of all who sleep on the key and tells whether there were any. Cancelling only
// queues their resumption, so no waiter erases itself from the table during this loop. When one
// blob wakes several readers, the late ones find nothing and sleep on until their old deadline.
bool RelayService::wake(const std::string& key) {
  auto [first, last] = waiters_.equal_range(key);
  for (auto it = first; it != last; ++it) it->second->cancel();
  return first != last;
}

void RelayService::wake_all() {
  // Set before the timers are cancelled: the woken loops read it and answer Empty instead of going
  // back to sleep.
  stopping_ = true;
  for (auto& [key, timer] : waiters_) timer->cancel();
}

// Two limits apply, one on all sleepers and one per peer. A request without a known peer counts
// towards the first alone. Callers that are refused answer at once rather than fail.
bool RelayService::may_wait(const Hangup* hangup) const {
  if (waits_ >= kMaxWaits) return false;
  if (!hangup || hangup->peer().empty()) return true;
  auto it = waits_by_peer_.find(hangup->peer());
  return it == waits_by_peer_.end() || it->second < kMaxWaitsPerPeer;
}

// Sleeps until the deadline or a cancel and returns true only for the cancel. A cancel may come
// from an announcement, a released blob or a shutdown, so callers must check `stopping_`, the
// hangup and the store for themselves.
asio::awaitable<bool> RelayService::sleep_until_woken(const std::string& key,
                                                      std::chrono::steady_clock::time_point until,
                                                      Hangup* hangup) {
  if (hangup && hangup->gone()) co_return false;
  // Declared before the registration, so it is destroyed after it: the table never keeps a pointer
  // to a dead timer.
  Timer timer(co_await asio::this_coro::executor, until);
  // Leaves the table also when the request is destroyed while it waits.
  struct Registration {
    RelayService& s;
    std::unordered_multimap<std::string, Timer*>::iterator it;
    Hangup* hangup;
    Registration(RelayService& service, std::unordered_multimap<std::string, Timer*>::iterator i, Hangup* h)
        : s(service), it(i), hangup(h) {
      ++s.waits_;
      if (hangup && !hangup->peer().empty()) ++s.waits_by_peer_[hangup->peer()];
      if (s.waits_watch_) s.waits_watch_(s.waits_);
    }
    ~Registration() {
      // Erased by iterator, because other requests may be asleep under the same key and must stay
      // registered.
      s.waiters_.erase(it);
      --s.waits_;
      if (s.waits_watch_) s.waits_watch_(s.waits_);
      if (!hangup) return;
      hangup->timer_ = nullptr;
      // The peer's entry goes when its count reaches zero, so the map holds only peers that are
      // waiting now. An empty peer was never counted and is not found here.
      if (auto p = s.waits_by_peer_.find(hangup->peer()); p != s.waits_by_peer_.end() && --p->second == 0) {
        s.waits_by_peer_.erase(p);
      }
    }
  } registration{*this, waiters_.emplace(key, &timer), hangup};
  // Gives the hangup a timer to cancel while the request sleeps; the registration clears the
  // pointer on the way out.
  if (hangup) hangup->timer_ = &timer;
  boost::system::error_code ec;
  // The error goes into `ec`, since a cancel is the normal way to be woken and would otherwise be
  // thrown as an exception.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted;
}

// The size, shape and deletion checks run before the signature is looked at, because `refusal`
// uses a signature up: a message turned away for its size has not spent it. One turned away later
// by a full queue has, and needs a new signature to try again.
Outcome RelayService::enqueue(std::string_view mailbox, base::BytesView payload,
                              const QueueAuth& auth, std::optional<base::BytesView> frank_commit) {
  if (mailbox.empty()) return Outcome::Invalid;
  if (payload.size() > kMaxBlobBytes) return Outcome::TooLarge;
  if (frank_commit && frank_commit->size() != 32) return Outcome::Invalid;
  if (mailbox_gone(mailbox)) return Outcome::Gone;
  const Verdict verdict = auth_.enqueue(mailbox, payload, auth);
  if (auto refused = refusal(verdict, auth)) return *refused;
  auto put = store_.enqueue(mailbox, payload);
  if (!put) {
    log("error " + put.error().message);
    return Outcome::Failed;
  }
  if (*put == Put::Full) return Outcome::QueueFull;
  // Only a signed enqueue proves its sender, so only its commitment can back a report.
  // A commitment that cannot be kept costs the report, not the message.
  if (frank_commit && verdict == Verdict::Signed) {
    if (auto sender = canonical_account(auth.sender)) {
      // The chat is what stands before "::", so "room::bob" gives "room"; a mailbox without the
      // separator gives its whole name.
      const auto chat = mailbox.substr(0, mailbox.find("::"));
      // `franked` looks the record up by this hash of the whole payload, so both sides must hash
      // the same bytes.
      const auto hash = crypto::blake3_hash(payload);
      auto kept = store_.keep_frank(*frank_commit, *sender, chat, mailbox, hash, static_cast<int64_t>(auth.ts),
                                    clock_.now_ms());
      if (!kept) log("error " + kept.error().message);
    }
  }
  // Must follow the store call, or a woken reader could look too early, find nothing and sleep on.
  announce(mailbox);
  return Outcome::Ack;
}

void RelayService::announce(std::string_view mailbox) {
  std::string key;
  announce(mailbox, names_.of(mailbox), key);
}

// Wakes those who sleep on the mailbox, then the devices of its owner, and leaves a note for each
// known device that is not waiting. `key` is a buffer lent by the caller, so a large fan-out does
// not allocate for every mailbox.
void RelayService::announce(std::string_view mailbox, const MailboxName& name, std::string& key) {
  key.assign("q:").append(mailbox);  // queue_key(mailbox)
  wake(key);
  if (!name.owner) return;
  key.assign("u:").append(name.owner_id);  // updates_key(*name.owner)
  const bool waited = wake(key);
  // A device that is busy draining while another one waits still hears of it.
  auto readers = readers_.find(key);
  // With no device known, the note goes under the account key plus a bare "/", where the first
  // device to ask will find it; if somebody was woken, no note is needed.
  if (readers == readers_.end()) {
    if (waited) return;
    key += '/';
    note_unseen(key);
    return;
  }
  const size_t account = key.size();
  // For the account key "u:ab", a reader "f1" is noted as "u:ab/f1". The buffer is cut back to the
  // account part before each reader, or the names would pile up.
  for (const auto& r : readers->second) {
    key.resize(account);
    key.append("/").append(r);
    if (!waiting_readers_.contains(key)) note_unseen(key);
  }
}

std::optional<std::vector<Outcome>> RelayService::enqueue_many(std::span<const std::string_view> mailboxes,
                                                              base::BytesView payload) {
  if (payload.size() > kMaxBlobBytes) {
    // Repeated names are refused as a whole here too, so the caller gets the same answer to a bad
    // list whatever the payload's size.
    if (!distinct(mailboxes)) return std::nullopt;
    return std::vector<Outcome>(mailboxes.size(), Outcome::TooLarge);
  }
  return fan_out(mailboxes, [&](std::span<const std::string_view> open) -> std::optional<PutRows> {
    return store_.enqueue_shared(open, payload);
  });
}

// The store can answer in three ways: an error marks the open mailboxes Failed, no value for the
// handle marks them Lapsed, and rows give each its own outcome.
std::optional<std::vector<Outcome>> RelayService::enqueue_staged(std::span<const std::string_view> mailboxes,
                                                                std::string_view handle) {
  return fan_out(mailboxes, [&](std::span<const std::string_view> open) -> std::optional<PutRows> {
    auto put = store_.enqueue_staged(open, handle, clock_.now_ms());
    if (!put) return PutRows(std::unexpected(put.error()));
    if (!*put) return std::nullopt;
    return PutRows(std::move(**put));
  });
}

// Keeps a payload once under a handle that `enqueue_staged` can name later. A store that gives no
// handle without reporting an error is answered as QueueFull.
RelayService::Staged RelayService::stage_payload(base::BytesView payload) {
  if (payload.size() > kMaxBlobBytes) return {Outcome::TooLarge, {}};
  auto handle = store_.stage(payload, clock_.now_ms());
  if (!handle) {
    log("error " + handle.error().message);
    return {Outcome::Failed, {}};
  }
  if (!*handle) return {Outcome::QueueFull, {}};
  return {Outcome::Ack, std::move(**handle)};
}

void RelayService::drop_staged(std::string_view handle) {
  if (auto r = store_.drop_staged(handle); !r) log("error " + r.error().message);
}

namespace {

// One entry a name, so a name given twice is an entry met twice.
bool repeats(const std::vector<const MailboxName*>& names) {
  // A copy is sorted, because the caller's order ties each name to its mailbox. `std::less` gives
  // a total order even for unrelated pointers, which a plain `<` does not promise.
  std::vector<const MailboxName*> sorted(names);
  std::sort(sorted.begin(), sorted.end(), std::less<>());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

bool RelayService::distinct(std::span<const std::string_view> mailboxes) { return !repeats(names_.of(mailboxes)); }

// Sorts out which mailboxes may be written, hands those to `put_rows` in one call and puts the
// results back in the caller's order. Nothing is returned if a name is repeated; otherwise there
// is one outcome per mailbox, so some may fail while others are stored.
std::optional<std::vector<Outcome>> RelayService::fan_out(
    std::span<const std::string_view> mailboxes,
    const std::function<std::optional<PutRows>(std::span<const std::string_view>)>& put_rows) {
  // What each name says of its owner and its writer is read once and kept: a fan-out
  // names a thousand.
  const auto names = names_.of(mailboxes);
  if (repeats(names)) return std::nullopt;
  // Empty names are skipped below and keep this Invalid.
  std::vector<Outcome> out(mailboxes.size(), Outcome::Invalid);
  // A mailbox whose writer must sign takes its signed enqueue alone.
  std::vector<size_t> at;
  // `at` maps a row of the store's answer to its place in the list. With three mailboxes and the
  // second one gone, it holds 0 and 2, so row 1 is the outcome of mailbox 2.
  at.reserve(mailboxes.size());
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    const std::string_view m = mailboxes[i];
    if (m.empty()) continue;
    const MailboxName& name = *names[i];
    if (mailbox_gone(name)) {
      out[i] = Outcome::Gone;
    } else if (name.writer && auth_.enqueue(m, {}, QueueAuth{}) != Verdict::Open) {
      // (Only a mailbox with a writer of its own is closed to an unsigned enqueue.)
      out[i] = Outcome::Unauthorised;
    } else {
      at.push_back(i);
    }
  }
  // With nothing open, the store is not asked at all.
  if (at.empty()) return out;
  // Usually every mailbox is open: the list goes to the store as it came.
  std::vector<std::string_view> some;
  if (at.size() < mailboxes.size()) {
    some.reserve(at.size());
    for (size_t i : at) some.push_back(mailboxes[i]);
  }
  auto put = put_rows(at.size() < mailboxes.size() ? some : mailboxes);
  if (!put) {
    for (size_t i : at) out[i] = Outcome::Lapsed;
    return out;
  }
  if (!*put) {
    log("error " + put->error().message);
    for (size_t i : at) out[i] = Outcome::Failed;
    return out;
  }
  std::string key;
  for (size_t k = 0; k < at.size(); ++k) {
    const size_t i = at[k];
    out[i] = (**put)[k] == Put::Full ? Outcome::QueueFull : Outcome::Ack;
    // Only a row newly stored is announced; other results that are not Full are acknowledged
    // without waking anyone.
    if ((**put)[k] == Put::Stored) announce(mailboxes[i], *names[i], key);
  }
  return out;
}

// Tells whether a reported message really passed through here from that sender to that reporter.
// Records kept by `enqueue` are narrowed by hash, sender, time and chat, then the commitment is
// recomputed with the reporter's key. Unreadable names give false; an error means the store could
// not answer.
std::expected<bool, RelayError> RelayService::franked(std::string_view reporter, std::string_view sender,
                                                     std::string_view chat, base::BytesView message, int64_t ts,
                                                     const std::array<uint8_t, 32>& key) {
  auto reporter_key = wire::identity_public_key(reporter);
  auto sender_id = canonical_account(sender);
  if (!reporter_key || !sender_id) return false;
  auto kept = store_.franks(crypto::blake3_hash(message), *sender_id, ts, chat);
  if (!kept) return std::unexpected(kept.error());
  for (const auto& k : *kept) {
    // The commitment names the mailbox it went into: the reporter must own it, and the
    // opening must give back exactly the bytes the relay was handed. Only those are hashed.
    std::string_view mailbox = k.mailbox;
    auto sep = mailbox.find("::");
    if (sep == std::string_view::npos || mailbox.substr(0, sep) != chat) continue;
    // A mailbox that names no owner differs from the reporter's key as well, so its record cannot
    // back the report.
    if (dequeue_owner(mailbox) != reporter_key) continue;
    // For "room::bob" the hashed recipient is "bob", the part after the separator. The input must
    // be built exactly as the sender built it, or an honest report will not match.
    auto again = crypto::blake3_keyed_hash(
        key, wire::franking_input(sender, mailbox.substr(sep + 2), chat, message, static_cast<uint64_t>(ts)));
    if (std::ranges::equal(again, k.commit)) return true;
  }
  return false;
}

// Without a `deleted_` callback no account counts as deleted.
bool RelayService::is_deleted(const PublicKey& key) const { return deleted_ && deleted_(canonical_account(key)); }

// A device address is judged by its account; a name that gives no key is not deleted.
bool RelayService::is_deleted(std::string_view identity) const {
  auto addr = wire::split_address(identity);
  auto key = addr ? wire::identity_public_key(addr->account) : std::nullopt;
  return key && is_deleted(*key);
}

// Either end is enough: a mailbox is gone when its reader's or its writer's account is.
bool RelayService::mailbox_gone(std::string_view mailbox) const {
  if (!deleted_) return false;
  auto owner = dequeue_owner(mailbox);
  auto writer = enqueue_signer(mailbox);
  return (owner && is_deleted(*owner)) || (writer && is_deleted(*writer));
}

// Whether it is gone is asked anew each time: an account may be deleted at any moment.
bool RelayService::mailbox_gone(const MailboxName& name) const {
  if (!deleted_) return false;
  return (name.owner && deleted_(name.owner_id)) || (name.writer && is_deleted(*name.writer));
}

// Ownership is read from the mailbox name, so the mailboxes this account reads are picked, not
// those it merely writes to.
bool RelayService::drop_account(const PublicKey& key) {
  auto dropped = store_.drop_account(canonical_account(key), [&key](std::string_view mailbox) {
    auto owner = dequeue_owner(mailbox);
    return owner && *owner == key;
  });
  if (!dropped) {
    log("error " + dropped.error().message);
    return false;
  }
  return true;
}

// No value means go ahead. A signed request is filed as it passes, so call this once per request:
// a second call with the same signature would be refused as a replay.
std::optional<Outcome> RelayService::refusal(Verdict verdict, const QueueAuth& auth) {
  if (verdict == Verdict::Open) return std::nullopt;
  if (verdict == Verdict::Refused) return Outcome::Unauthorised;
  // The signature is filed with the time at which it goes stale, after which its age alone rules
  // it out.
  auto first = store_.remember_signature(auth.sig, Authoriser::stale_after(auth.ts), clock_.now_ms());
  if (!first) {
    log("error " + first.error().message);
    return Outcome::Failed;
  }
  if (!*first) {
    log("refused a replayed signature of " + log_name(auth.sender));
    return Outcome::Unauthorised;
  }
  return std::nullopt;
}

// Remembers that a reader missed an update. The map holds the newest time per key and the queue
// holds every note in time order, so old notes are dropped from the front, by age or to make room
// for this one.
void RelayService::note_unseen(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  while (!unseen_order_.empty() &&
         (unseen_order_.front().first + kUnseenUpdateKeep < now || unseen_order_.size() >= kMaxUnseenUpdates)) {
    auto& [when, old] = unseen_order_.front();
    // Only the newest note of a key holds its entry.
    if (auto it = unseen_updates_.find(old); it != unseen_updates_.end() && it->second == when) {
      unseen_updates_.erase(it);
    }
    unseen_order_.pop_front();
  }
  // The same `now` goes into both places, as the comparison above relies on their being equal.
  unseen_updates_[key] = now;
  unseen_order_.emplace_back(now, key);
}

// Uses the note up, even one too old to count. Its queue entry stays behind and is passed over
// when it reaches the front.
bool RelayService::take_unseen(const std::string& key) {
  auto it = unseen_updates_.find(key);
  if (it == unseen_updates_.end()) return false;
  bool fresh = it->second + kUnseenUpdateKeep >= std::chrono::steady_clock::now();
  unseen_updates_.erase(it);
  return fresh;
}

// Takes one blob, sleeping if there is none. The arguments are held by value, because the
// coroutine outlives the call that started it.
asio::awaitable<Answer> RelayService::dequeue(std::string mailbox, QueueAuth auth, uint64_t wait_s,
                                               Hangup* hangup) {
  if (mailbox.empty()) co_return Answer{Outcome::Invalid, {}};
  if (mailbox_gone(mailbox)) co_return Answer{Outcome::Gone, {}};
  if (auto refused = refusal(auth_.dequeue(mailbox, auth), auth)) co_return Answer{*refused, {}};
  auto until = deadline_after(wait_s);
  auto key = queue_key(mailbox);
  for (;;) {
    // Nothing is handed to a peer known to be gone.
    if (hangup && hangup->gone()) co_return Answer{Outcome::Empty, {}};
    auto taken = store_.take_blob(mailbox);
    if (!taken) {
      log("error " + taken.error().message);
      co_return Answer{Outcome::Failed, {}};
    }
    // The blob stays taken until the `Delivery` is settled, so a reply that fails returns it to
    // the mailbox.
    if (*taken) co_return Answer{Outcome::Blob, Delivery(this, std::move(**taken))};
    // Checked after the store, so a reader whose time has run out still gets one last look.
    if (wait_s == 0 || stopping_ || std::chrono::steady_clock::now() >= until || !may_wait(hangup)) {
      co_return Answer{Outcome::Empty, {}};
    }
    co_await sleep_until_woken(key, until, hangup);
  }
}

// Deletes what the reader confirms and hands out the next batch without removing it. A lost reply
// costs nothing: the same rows come again until a later call acknowledges them.
asio::awaitable<Answer> RelayService::dequeue_acked(std::string mailbox, QueueAuth auth, uint64_t ack,
                                                   uint64_t max, uint64_t wait_s, Hangup* hangup) {
  // Every answer carries the epoch, refusals included, so a reader can tell when its numbering
  // belongs to another store.
  const uint64_t epoch = store_.epoch();
  auto answer = [epoch](Outcome outcome) {
    Answer a{outcome, {}, {}};
    a.epoch = epoch;
    return a;
  };
  if (mailbox.empty()) co_return answer(Outcome::Invalid);
  if (mailbox_gone(mailbox)) co_return answer(Outcome::Gone);
  if (auto refused = refusal(auth_.dequeue_acked(mailbox, ack, max, wait_s, auth), auth)) {
    co_return answer(*refused);
  }
  // An acknowledgement of what was never handed out would delete what nobody read: it
  // belongs to another store (this one was reset) or it lies.
  const int64_t handed = store_.handed_out(mailbox);
  // If 7 was the last id handed out, an acknowledgement of 9 is refused and the answer carries 7
  // as `last`.
  if (ack > static_cast<uint64_t>(handed)) {
    Answer a = answer(Outcome::AckRefused);
    a.last = static_cast<uint64_t>(handed);
    co_return a;
  }
  const int64_t through = static_cast<int64_t>(ack);
  // What the reader has applied goes first, whether or not it is still there to hear more.
  if (auto r = store_.acknowledge(mailbox, through); !r) {
    log("error " + r.error().message);
    co_return answer(Outcome::Failed);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, kMaxBatchBlobs));
  // A `max` of zero is a plain acknowledgement: the deletion above is done and nothing is read.
  if (want == 0) co_return answer(Outcome::Empty);
  auto until = deadline_after(wait_s);
  auto key = queue_key(mailbox);
  for (;;) {
    if (hangup && hangup->gone()) co_return answer(Outcome::Empty);
    auto rows = store_.peek_blobs(mailbox, through, want, kMaxBatchBytes);
    if (!rows) {
      log("error " + rows.error().message);
      co_return answer(Outcome::Failed);
    }
    if (!rows->empty()) {
      Answer a = answer(Outcome::Batch);
      a.batch.reserve(rows->size());
      for (auto& t : *rows) a.batch.push_back({static_cast<uint64_t>(t.id), std::move(t.data)});
      // Filed so that the next acknowledgement is accepted: after a batch with ids 5, 6 and 7, the
      // reader may confirm up to 7.
      store_.note_handed_out(mailbox, static_cast<int64_t>(a.batch.back().id));
      co_return a;
    }
    if (wait_s == 0 || stopping_ || std::chrono::steady_clock::now() >= until || !may_wait(hangup)) {
      co_return answer(Outcome::Empty);
    }
    co_await sleep_until_woken(key, until, hangup);
  }
}

namespace {

// Key packages of an account are filed under its canonical id; a name that is no id
// stays as written.
// A device's shelf is "{canonical id}~{fingerprint}".
std::string key_package_shelf(std::string_view identity) {
  auto addr = wire::split_address(identity);
  auto account = addr ? canonical_account(addr->account) : std::nullopt;
  if (!account) return std::string(identity);
  return addr->device ? wire::device_address(*account, *addr->device) : std::move(*account);
}

}  // namespace

// Only a name with a device part can be revoked; a bare account name passes.
bool RelayService::shelf_revoked(std::string_view identity) const {
  auto addr = wire::split_address(identity);
  if (!addr || !addr->device) return false;
  auto account = canonical_account(addr->account);
  return account && auth_.device_revoked(*account, *addr->device);
}

// An unreadable identity gives an empty list, while no value at all means the store failed.
// Shelves of revoked devices are left out.
std::optional<std::vector<std::string>> RelayService::key_package_devices(std::string_view identity) {
  auto account = canonical_account(identity);
  if (!account) return std::vector<std::string>{};
  auto shelves = store_.key_package_shelves(*account);
  if (!shelves) {
    log("error " + shelves.error().message);
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (auto& s : *shelves)
    if (!shelf_revoked(s)) out.push_back(std::move(s));
  return out;
}

Outcome RelayService::publish_key_package(std::string_view identity, base::BytesView kp) {
  if (kp.size() > kMaxBlobBytes) return Outcome::TooLarge;
  if (is_deleted(identity)) return Outcome::Gone;
  if (shelf_revoked(identity)) return Outcome::Unauthorised;
  if (auto r = store_.publish_key_package(key_package_shelf(identity), kp); !r) {
    log("error " + r.error().message);
    return Outcome::Failed;
  }
  return Outcome::Ack;
}

// Takes a package off the shelf for one requester. The `Delivery` puts it back if the reply is not
// written. A revoked device looks the same as an empty shelf.
Answer RelayService::fetch_key_package(std::string_view identity) {
  if (is_deleted(identity)) return {Outcome::Gone, {}};
  if (shelf_revoked(identity)) return {Outcome::Empty, {}};
  auto taken = store_.take_key_package(key_package_shelf(identity));
  if (!taken) {
    log("error " + taken.error().message);
    return {Outcome::Failed, {}};
  }
  if (!*taken) return {Outcome::Empty, {}};
  return {Outcome::Blob, Delivery(this, std::move(**taken))};
}

std::optional<uint64_t> RelayService::key_package_count(std::string_view identity) {
  auto n = store_.key_package_count(key_package_shelf(identity));
  if (!n) {
    log("error " + n.error().message);
    return std::nullopt;
  }
  return *n;
}

// Tells a device that something arrived for its account, without saying what; the device then
// drains its mailboxes. A note left earlier answers at once, otherwise the request sleeps on the
// account's key.
asio::awaitable<Outcome> RelayService::wait_for_updates(std::string identity, QueueAuth auth, uint64_t wait_s,
                                                        Hangup* hangup) {
  if (is_deleted(identity)) co_return Outcome::Gone;
  // Only an identity that names a key can sign, so `owner` exists past this point.
  if (auto refused = refusal(auth_.updates(identity, auth), auth)) co_return *refused;
  std::string key = updates_key(*wire::identity_public_key(identity));
  // Without a device key the name ends in a bare "/", the same key under which `announce` files
  // notes for an account with no known readers.
  const std::string reader =
      key + "/" + (auth.device_key.empty() ? std::string() : wire::device_key_fingerprint(auth.device_key));
  bool first = false;
  {
    // The table is emptied rather than left to grow. A device forgotten this way counts as new on
    // its next poll.
    if (readers_.size() >= kMaxUnseenUpdates && !readers_.contains(key)) readers_.clear();
    auto& known = readers_[key];
    // A bounded few per account: an account has few devices.
    if (known.size() >= 16 && !known.contains(reader.substr(key.size() + 1))) known.clear();
    first = known.insert(reader.substr(key.size() + 1)).second;
  }
  // An enqueue that came while the client was busy draining still counts; one that came
  // before any device of the account was known is for whoever asks first.
  if (take_unseen(reader) || (first && take_unseen(key + "/"))) co_return Outcome::Ack;
  if (wait_s == 0 || stopping_ || !may_wait(hangup)) co_return Outcome::Empty;
  // While listed here the reader gets no note from `announce`, since the wake itself will tell it.
  waiting_readers_.insert(reader);
  bool woken = co_await sleep_until_woken(key, deadline_after(wait_s), hangup);
  waiting_readers_.erase(waiting_readers_.find(reader));
  if (hangup && hangup->gone()) {
    // Nobody is left to tell: keep it for the next long poll.
    if (woken) note_unseen(reader);
    co_return Outcome::Empty;
  }
  // The answer about to be given covers any note left meanwhile, which would otherwise set off a
  // needless second round.
  unseen_updates_.erase(reader);
  co_return woken && !stopping_ ? Outcome::Ack : Outcome::Empty;
}

}  // namespace mavo::relay

/*
 * Signs relay requests, turns replies into results, and supplies both default transport behaviour
 * and a transport built on request frames. RelayTransport's defaults reduce richer calls to plain
 * enqueue and dequeue, or answer that a feature is not offered. FrameTransport's methods share one
 * path: sign where the request carries authorisation, wrap the arguments, take the deadline, await
 * exchange, then narrow the reply to the expected kinds. Signing and deadline must come before the
 * moves that empty their inputs.
 */
#include "mavo/core/transport/relay_transport.h"

#include <algorithm>

#include <atomic>
#include <chrono>

#include "base/secure.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

// Moving the key copies its bytes, so the source is wiped afterwards to leave one live copy.
FrankingData::FrankingData(FrankingData&& o) noexcept : mailbox(std::move(o.mailbox)), key(o.key), ts(o.ts) {
  o.wipe();
}

FrankingData& FrankingData::operator=(FrankingData&& o) noexcept {
  // Without this check a self-move would zero the key before copying it from itself.
  if (this != &o) {
    wipe();
    mailbox = std::move(o.mailbox);
    key = o.key;
    ts = o.ts;
    o.wipe();
  }
  return *this;
}

FrankingData::~FrankingData() { wipe(); }

void FrankingData::wipe() { base::secure_zero(key); }

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 reads as 0, which keeps the later casts to uint64_t from
  // producing huge values.
  return ms < 0 ? 0 : ms;
}

// Gives each signature in this process a distinct, rising timestamp, even across threads or when
// the clock steps back. If the last value was 1000 and the clock still says 1000, the result is
// 1001. The counter restarts with the process.
int64_t signing_time_ms() {
  static std::atomic<int64_t> last{0};
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = std::max(now_ms(), prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

namespace {

// The sender is the account identity even when a device key signs; the attached certificate and
// public key then link that key to the account. ts must be the value already inside msg.
QueueAuthorisation signed_with(const crypto::Signer& signer, base::BytesView msg, int64_t ts) {
  QueueAuthorisation a;
  a.sender = signer.identity();
  a.ts = ts;
  base::Bytes sig = crypto::sign_ed25519(signer.key(), msg);
  std::copy_n(sig.begin(), std::min(sig.size(), a.sig.size()), a.sig.begin());
  if (signer.device_certificate()) a.device = DeviceProof{signer.key().public_key(), *signer.device_certificate()};
  return a;
}

}  // namespace

// Who signs for reading the signer's own mailbox: the signer for one of its account, the
// device's own certified key for one that names this device; nobody for another's.
static std::optional<crypto::Signer> reader_of(const crypto::Signer& signer, std::string_view mailbox) {
  auto inbox = wire::dequeue_inbox(mailbox);
  if (!inbox) return std::nullopt;
  auto addr = wire::split_address(*inbox);
  if (!addr || addr->account != signer.identity()) return std::nullopt;
  if (!addr->device) return signer;
  auto device = signer.device();
  // The fingerprint in the address must match this device's own key, so a mailbox of a sibling
  // device on the same account gets no signature.
  if (!device || *addr->device != wire::device_key_fingerprint(device->key.public_key())) return std::nullopt;
  return crypto::Signer(signer.identity(), device->key, device->certificate);
}

// The signed bytes name the account from the original signer, while the key that signs is the one
// reader_of picked. A nullopt means the mailbox is not this signer's to read.
std::optional<QueueAuthorisation> sign_dequeue(const crypto::Signer& signer, std::string_view mailbox) {
  auto reader = reader_of(signer, mailbox);
  if (!reader) return std::nullopt;
  int64_t ts = signing_time_ms();
  auto msg = wire::dequeue_signed_bytes(signer.identity(), mailbox, static_cast<uint64_t>(ts));
  return signed_with(*reader, msg, ts);
}

// ack, max and wait are covered by the signature, so the request must carry exactly the values
// passed here.
std::optional<QueueAuthorisation> sign_dequeue_acked(const crypto::Signer& signer, std::string_view mailbox,
                                                     uint64_t ack, uint64_t max, uint64_t wait) {
  auto reader = reader_of(signer, mailbox);
  if (!reader) return std::nullopt;
  int64_t ts = signing_time_ms();
  auto msg = wire::dequeue_ack_signed_bytes(signer.identity(), mailbox, ack, max, wait, static_cast<uint64_t>(ts));
  return signed_with(*reader, msg, ts);
}

// The identity fills both name arguments of the signed bytes, since the signer asks about its own
// account.
QueueAuthorisation sign_updates(const crypto::Signer& signer) {
  int64_t ts = signing_time_ms();
  return signed_with(signer, wire::updates_signed_bytes(signer.identity(), signer.identity(), static_cast<uint64_t>(ts)),
                     ts);
}

// The signature covers a BLAKE3 hash of the body, so body must be the exact bytes that are sent;
// serialising it again could invalidate the signature.
QueueAuthorisation sign_drafts(const crypto::Signer& signer, base::BytesView body) {
  int64_t ts = signing_time_ms();
  auto msg = wire::drafts_signed_bytes(signer.identity(), signer.identity(), crypto::blake3_hash(body), static_cast<uint64_t>(ts));
  return signed_with(signer, msg, ts);
}

// Signing applies when the mailbox's peer is the signer's account, or when it is a device mailbox
// of that account. Other mailboxes are sent to without a sender signature.
bool signs_enqueue(const crypto::Signer& signer, std::string_view mailbox) {
  auto peer = wire::mailbox_peer(mailbox);
  auto own_device = wire::device_mailbox_account(mailbox);
  return (peer && *peer == signer.identity()) || (own_device && *own_device == signer.identity());
}

// Unlike the other signers this one takes ts from the caller; FrameTransport::enqueue passes
// signing_time_ms() to keep it rising.
std::optional<QueueAuthorisation> sign_enqueue(const crypto::Signer& signer, std::string_view mailbox,
                                               base::BytesView payload, int64_t ts) {
  if (!signs_enqueue(signer, mailbox)) return std::nullopt;
  auto msg = wire::enqueue_signed_bytes(signer.identity(), mailbox, crypto::blake3_hash(payload),
                                  static_cast<uint64_t>(ts));
  return signed_with(signer, msg, ts);
}

// The result depends on every argument, so checking it later needs the same key, names, payload
// and ts.
std::array<uint8_t, 32> franking_commit(const std::array<uint8_t, 32>& key, std::string_view sender,
                                        std::string_view recipient, std::string_view chat_id,
                                        base::BytesView payload, uint64_t ts) {
  return crypto::blake3_keyed_hash(key, wire::franking_input(sender, recipient, chat_id, payload, ts));
}

// An empty reply is a success holding no blob, which lets callers tell an empty queue from a
// failure. The reply is taken by value so the data can be moved out.
CoreResult<Blob> expect_blob(wire::RelayReply reply) {
  if (auto* b = std::get_if<wire::ReplyBlob>(&reply)) return Blob(std::move(b->data));
  if (std::holds_alternative<wire::ReplyEmpty>(reply)) return Blob();
  if (std::holds_alternative<wire::ReplyAck>(reply)) return transport_fail("expected blob, got ack");
  return transport_fail("expected blob, got nack");
}

// A nack is worded as a full queue to retry later; any other kind of reply is reported as
// unexpected.
CoreResult<void> expect_ack(const wire::RelayReply& reply) {
  if (std::holds_alternative<wire::ReplyAck>(reply)) return {};
  if (std::holds_alternative<wire::ReplyNack>(reply)) return transport_fail("relay rejected: queue full, retry later");
  return transport_fail("expected ack, got " + wire::reply_debug(reply));
}

CoreResult<std::vector<std::string>> expect_names(wire::RelayReply reply) {
  if (auto* n = std::get_if<wire::ReplyNames>(&reply)) {
    // Blank names are dropped, so the resulting list can be empty even though the call succeeded.
    std::erase_if(n->names, [](const std::string& s) { return s.empty(); });
    return std::move(n->names);
  }
  if (std::holds_alternative<wire::ReplyNack>(reply)) return transport_fail("relay refused the device list");
  return transport_fail("expected names, got " + wire::reply_debug(reply));
}

// Losing the claim is an ordinary result, Taken, and not an error; errors mean that the relay
// refused or answered with something else.
CoreResult<RelayTransport::EpochClaim> expect_claim(const wire::RelayReply& reply) {
  if (std::holds_alternative<wire::ReplyAck>(reply)) return RelayTransport::EpochClaim::Granted;
  if (std::holds_alternative<wire::ReplyTaken>(reply)) return RelayTransport::EpochClaim::Taken;
  if (std::holds_alternative<wire::ReplyNack>(reply)) return transport_fail("relay refused the epoch claim");
  return transport_fail("expected a claim's answer, got " + wire::reply_debug(reply));
}

CoreResult<std::vector<wire::QueuedBlob>> expect_batch(wire::RelayReply reply) {
  if (auto* b = std::get_if<wire::ReplyBatch>(&reply)) return std::move(b->blobs);
  if (std::holds_alternative<wire::ReplyEmpty>(reply)) return std::vector<wire::QueuedBlob>{};
  if (std::holds_alternative<wire::ReplyNack>(reply)) return transport_fail("expected batch, got nack");
  return transport_fail("expected batch, got " + wire::reply_debug(reply));
}

// Default for transports without acknowledgements: the ack argument is ignored and at most one
// blob is returned, whatever max says. It is built on dequeue, so an override of dequeue must not
// call back into this method.
Task<CoreResult<std::vector<wire::QueuedBlob>>> RelayTransport::dequeue_acked(std::string mailbox, uint64_t,
                                                                        uint64_t max) const {
  std::vector<wire::QueuedBlob> out;
  // Asking for nothing must return before dequeue is called, because a fetched blob would have
  // nowhere to go.
  if (max == 0) co_return out;
  auto blob = co_await dequeue(std::move(mailbox));
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // The outer test was for an error; this one is for an empty queue. A blob from plain dequeue has
  // no number of its own, so it gets 0.
  if (*blob) out.push_back({0, std::move(**blob)});
  co_return out;
}

// A refused acknowledgement is passed on as a successful but empty batch carrying the relay's
// epoch and last value, so the caller can react to it.
CoreResult<MarkedBatch> expect_marked_batch(wire::RelayReply reply) {
  if (auto* r = std::get_if<wire::ReplyAckRefused>(&reply)) return MarkedBatch{{}, r->epoch, r->last};
  // The epoch is read before expect_batch takes the reply by move. Replies that are not a batch
  // get epoch 0.
  const uint64_t epoch = std::holds_alternative<wire::ReplyBatch>(reply) ? std::get<wire::ReplyBatch>(reply).epoch : 0;
  auto blobs = expect_batch(std::move(reply));
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return MarkedBatch{std::move(*blobs), epoch};
}

// A plain list has no place for a refusal, so it becomes an error here; returning the empty list
// would look like an empty queue.
CoreResult<std::vector<wire::QueuedBlob>> unmarked_batch(CoreResult<MarkedBatch> marked) {
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (marked->refused_after) return transport_fail("relay refused the acknowledgement");
  return std::move(marked->blobs);
}

// The default wraps dequeue_acked and leaves the marks at their defaults. FrameTransport reverses
// the dependency, so a subclass that routes dequeue_acked through dequeue_marked must override
// both, or the two would call each other endlessly.
Task<CoreResult<MarkedBatch>> RelayTransport::dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const {
  auto blobs = co_await dequeue_acked(std::move(mailbox), ack, max);
  if (!blobs) co_return std::unexpected(std::move(blobs.error()));
  co_return MarkedBatch{std::move(*blobs)};
}

// No count is reported by default; nullopt differs from a count of zero.
Task<std::optional<uint64_t>> RelayTransport::key_package_count(std::string) const { co_return std::nullopt; }

// NotKept tells the caller that no claim was recorded, which is neither a grant nor a loss.
Task<CoreResult<RelayTransport::EpochClaim>> RelayTransport::claim_epoch(std::string, std::string) const {
  co_return EpochClaim::NotKept;
}

// Succeeds without doing anything, matching the default claim_epoch, which records nothing to
// release.
Task<CoreResult<void>> RelayTransport::release_epoch(std::string, std::string) const { co_return CoreResult<void>{}; }

// Without a device list the identity itself stands as the sole entry, so callers can loop over the
// result in the same way.
Task<CoreResult<std::vector<std::string>>> RelayTransport::key_package_devices(std::string identity) const {
  co_return std::vector<std::string>{std::move(identity)};
}

Task<CoreResult<void>> RelayTransport::enqueue_franked(std::string mailbox, base::Bytes payload,
                                                       FrankingData franking) const {
  // Wiped before the enqueue too: this path never needs the key.
  franking.wipe();
  co_return co_await enqueue(std::move(mailbox), std::move(payload));
}

// Sends one at a time and keeps going after a failure, so result i belongs to mailbox i. The
// payload is copied for each mailbox because enqueue takes ownership.
Task<std::vector<CoreResult<void>>> RelayTransport::enqueue_many(std::vector<std::string> mailboxes,
                                                                 base::Bytes payload) const {
  std::vector<CoreResult<void>> out;
  out.reserve(mailboxes.size());
  for (auto& m : mailboxes) out.push_back(co_await enqueue(std::move(m), payload));
  co_return out;
}

// Sends parts in order, giving one result list per part and one result per mailbox. A part marked
// after_one goes out only if some mailbox accepted the latest part that was sent. If part 1 fails
// everywhere, a dependent part 2 is left out, and so is a dependent part 3, since a skipped part
// leaves took false.
Task<std::vector<std::vector<CoreResult<void>>>> RelayTransport::enqueue_parts(std::vector<EnqueuePart> parts) const {
  std::vector<std::vector<CoreResult<void>>> out;
  out.reserve(parts.size());
  bool took = false;
  for (auto& p : parts) {
    if (p.after_one && !took) {
      // Every mailbox of the skipped part gets its own error, which keeps the result shape equal
      // to the input.
      out.emplace_back(p.mailboxes.size(), transport_fail(std::string(kPartLeftOut)));
      continue;
    }
    // payload is dereferenced without a check, so each part that is sent must hold one.
    auto results = co_await enqueue_many(std::move(p.mailboxes), *p.payload);
    took = std::any_of(results.begin(), results.end(), [](const CoreResult<void>& r) { return r.has_value(); });
    out.push_back(std::move(results));
  }
  co_return out;
}

// nullopt means that nothing was staged, so the payload still has to travel with the request.
Task<std::optional<std::string>> RelayTransport::stage_payload(std::shared_ptr<const base::Bytes>) const {
  co_return std::nullopt;
}

// No signer and a mailbox that is not the signer's own both give nullopt; frame_auth turns that
// into empty fields, and the request still goes out.
std::optional<QueueAuthorisation> RelayTransport::dequeue_auth(std::string_view mailbox) const {
  if (!signer_) return std::nullopt;
  return sign_dequeue(*signer_, mailbox);
}

std::optional<QueueAuthorisation> RelayTransport::dequeue_acked_auth(std::string_view mailbox, uint64_t ack,
                                                                    uint64_t max, uint64_t wait) const {
  if (!signer_) return std::nullopt;
  return sign_dequeue_acked(*signer_, mailbox, ack, max, wait);
}

std::optional<QueueAuthorisation> RelayTransport::enqueue_auth(std::string_view mailbox, base::BytesView payload,
                                                               int64_t ts) const {
  if (!signer_) return std::nullopt;
  return sign_enqueue(*signer_, mailbox, payload, ts);
}

namespace {

// The device fields stay empty when the account key signed, so their presence marks a signature by
// a certified device key.
wire::FrameAuth frame_auth(const std::optional<QueueAuthorisation>& a) {
  if (!a) return {};
  wire::FrameAuth f{a->sender, static_cast<uint64_t>(a->ts), base::Bytes(a->sig.begin(), a->sig.end()), {}, {}};
  if (a->device) {
    f.device_key.assign(a->device->key.begin(), a->device->key.end());
    f.device_cert.assign(a->device->certificate.begin(), a->device->certificate.end());
  }
  return f;
}

}  // namespace

// The exchange must outlast the wait asked of the relay, so 15 seconds are added: a wait of 25
// gives 40 seconds. A DequeueWait of 0 gives 15, while a DequeueAcked of 0 counts as an ordinary
// request and gives 20.
std::chrono::milliseconds exchange_deadline(const wire::RelayRequest& request) {
  using namespace std::chrono;
  uint64_t wait = 0;
  if (const auto* w = std::get_if<wire::DequeueWait>(&request)) wait = w->wait;
  if (const auto* w = std::get_if<wire::DequeueAcked>(&request)) wait = w->wait;
  const bool waits = std::holds_alternative<wire::DequeueWait>(request) || wait > 0;
  if (!waits) return seconds(20);
  // A wait too long to count in milliseconds is bounded by what the clock can hold.
  constexpr uint64_t kMaxSecs = 1'000'000'000;
  // The cap is applied before the addition, so even the largest uint64_t wait cannot wrap round to
  // a short deadline.
  return seconds(std::min<uint64_t>(wait, kMaxSecs) + 15);
}

Task<CoreResult<void>> FrameTransport::publish_key_package(std::string identity, base::Bytes key_package) const {
  wire::RelayRequest req = wire::PublishKeyPackage{std::move(identity), std::move(key_package)};
  // Must be computed before req is moved into exchange, since it inspects the request's type; the
  // sibling methods follow the same order.
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_ack(*reply);
}

Task<CoreResult<Blob>> FrameTransport::fetch_key_package(std::string identity) const {
  wire::RelayRequest req = wire::FetchKeyPackage{std::move(identity)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_blob(std::move(*reply));
}

Task<CoreResult<std::vector<std::string>>> FrameTransport::key_package_devices(std::string identity) const {
  wire::RelayRequest req = wire::KeyPackageDevices{std::move(identity)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_names(std::move(*reply));
}

Task<CoreResult<void>> FrameTransport::enqueue(std::string mailbox, base::Bytes payload) const {
  // The signature hashes the payload and names the mailbox, so it has to be made before both are
  // moved into the request.
  auto auth = frame_auth(enqueue_auth(mailbox, payload, signing_time_ms()));
  wire::RelayRequest req = wire::Enqueue{std::move(mailbox), std::move(payload), std::move(auth)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_ack(*reply);
}

Task<CoreResult<Blob>> FrameTransport::dequeue(std::string mailbox) const {
  auto auth = frame_auth(dequeue_auth(mailbox));
  wire::RelayRequest req = wire::Dequeue{std::move(mailbox), std::move(auth)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_blob(std::move(*reply));
}

Task<CoreResult<Blob>> FrameTransport::dequeue_wait(std::string mailbox, uint64_t wait_secs) const {
  // The wait is not covered by this signature, unlike the one made by sign_dequeue_acked.
  auto auth = frame_auth(dequeue_auth(mailbox));
  wire::RelayRequest req = wire::DequeueWait{std::move(mailbox), wait_secs, std::move(auth)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_blob(std::move(*reply));
}

Task<CoreResult<std::vector<wire::QueuedBlob>>> FrameTransport::dequeue_acked(std::string mailbox, uint64_t ack,
                                                                        uint64_t max) const {
  // Goes through dequeue_marked so that both calls share one request, and a refused
  // acknowledgement surfaces as an error.
  co_return unmarked_batch(co_await dequeue_marked(std::move(mailbox), ack, max));
}

Task<CoreResult<MarkedBatch>> FrameTransport::dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const {
  // The wait of 0 signed here must match the 0 placed in the request below.
  auto auth = frame_auth(dequeue_acked_auth(mailbox, ack, max, 0));
  wire::RelayRequest req = wire::DequeueAcked{std::move(mailbox), ack, max, 0, std::move(auth)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_marked_batch(std::move(*reply));
}

Task<CoreResult<RelayTransport::EpochClaim>> FrameTransport::claim_epoch(std::string name, std::string digest) const {
  wire::RelayRequest req = wire::ClaimEpoch{std::move(name), std::move(digest)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  co_return expect_claim(*reply);
}

Task<CoreResult<void>> FrameTransport::release_epoch(std::string name, std::string digest) const {
  wire::RelayRequest req = wire::ReleaseEpoch{std::move(name), std::move(digest)};
  auto deadline = exchange_deadline(req);
  auto reply = co_await exchange(std::move(req), deadline);
  if (!reply) co_return std::unexpected(reply.error());
  // Only an ack counts as released; every other reply becomes an error that includes its debug
  // text.
  if (std::holds_alternative<wire::ReplyAck>(*reply)) co_return CoreResult<void>{};
  co_return transport_fail("relay did not give the epoch up: " + wire::reply_debug(*reply));
}

}  // namespace mavo::core

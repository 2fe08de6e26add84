#pragma once
// The relay connection: seven asynchronous operations, implemented over HTTPS, QUIC
// and a SOCKS tunnel. All failures are CoreError Transport; nothing is retried here.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"
#include "mavo/crypto/signer.h"
#include "mavo/wire/asio.h"
#include "mavo/wire/frames.h"

namespace mavo::core {

template <typename T>
using Task = boost::asio::awaitable<T>;

using Blob = std::optional<base::Bytes>;

// A device key with the account's certificate over it, sent beside a signature made
// by that device key.
struct DeviceProof {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 64> certificate{};
};

struct QueueAuthorisation {
  std::string sender;
  int64_t ts = 0;
  std::array<uint8_t, 64> sig{};
  std::optional<DeviceProof> device{};
};

// The input of a franked enqueue. The key is wiped whenever the value goes away.
struct FrankingData {
  std::string mailbox;
  std::array<uint8_t, 32> key{};
  uint64_t ts = 0;

  FrankingData() = default;
  FrankingData(std::string mb, const std::array<uint8_t, 32>& k, uint64_t t) : mailbox(std::move(mb)), key(k), ts(t) {}
  FrankingData(FrankingData&& o) noexcept;
  FrankingData& operator=(FrankingData&& o) noexcept;
  FrankingData(const FrankingData&) = delete;
  FrankingData& operator=(const FrankingData&) = delete;
  ~FrankingData();
  void wipe();
};

// Milliseconds since the Unix epoch from the system clock; 0 before 1970.
int64_t now_ms();
// `now_ms`, but never the same value twice in this process: the relay takes each signed
// request once, and two dequeues of one mailbox within a millisecond would sign alike.
int64_t signing_time_ms();

std::optional<QueueAuthorisation> sign_dequeue(const crypto::Signer& signer, std::string_view mailbox);
// The signature of the signer's own wake-up long poll.
QueueAuthorisation sign_updates(const crypto::Signer& signer);
// The signature of a read (empty body) or write of the signer's own drafts.
QueueAuthorisation sign_drafts(const crypto::Signer& signer, base::BytesView body);
// Whether an enqueue into `mailbox` by this signer is signed (the one-to-one mailboxes it
// writes into, and its account's device mailboxes).
bool signs_enqueue(const crypto::Signer& signer, std::string_view mailbox);
std::optional<QueueAuthorisation> sign_enqueue(const crypto::Signer& signer, std::string_view mailbox,
                                               base::BytesView payload, int64_t ts);
std::array<uint8_t, 32> franking_commit(const std::array<uint8_t, 32>& key, std::string_view sender,
                                        std::string_view recipient, std::string_view chat_id,
                                        base::BytesView payload, uint64_t ts);

CoreResult<Blob> expect_blob(wire::RelayReply reply);
CoreResult<void> expect_ack(const wire::RelayReply& reply);
// The names of a device list; a refusal is a failure, not a list of none.
CoreResult<std::vector<std::string>> expect_names(wire::RelayReply reply);

// An acknowledged dequeue's answer with the relay's marks: the store's epoch (0 when the
// relay gives none) and, when the relay refused the acknowledgement and deleted nothing,
// the last id it handed out.
struct MarkedBatch {
  std::vector<wire::QueuedBlob> blobs;
  uint64_t epoch = 0;
  std::optional<uint64_t> refused_after{};
};
CoreResult<MarkedBatch> expect_marked_batch(wire::RelayReply reply);
// The blobs alone, for a reader that cannot start over: a refusal is its failure.
CoreResult<std::vector<wire::QueuedBlob>> unmarked_batch(CoreResult<MarkedBatch> marked);
// A batch gives its blobs, Empty gives none.
CoreResult<std::vector<wire::QueuedBlob>> expect_batch(wire::RelayReply reply);
std::optional<QueueAuthorisation> sign_dequeue_acked(const crypto::Signer& signer, std::string_view mailbox,
                                                     uint64_t ack, uint64_t max, uint64_t wait);

inline std::unexpected<CoreError> transport_fail(std::string text) {
  return core_fail(CoreError::Transport, std::move(text));
}

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;

  virtual Task<CoreResult<void>> publish_key_package(std::string identity, base::Bytes key_package) const = 0;
  virtual Task<CoreResult<Blob>> fetch_key_package(std::string identity) const = 0;
  // Base: unknown, without asking the relay.
  virtual Task<std::optional<uint64_t>> key_package_count(std::string identity) const;
  // The addresses under which the account's devices keep key packages: the account id
  // itself and "{account}~{fingerprint}" per device. Base: the account id alone.
  virtual Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string identity) const;
  virtual Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const = 0;
  // Base: a plain enqueue; the franking key is wiped and no commitment is sent.
  virtual Task<CoreResult<void>> enqueue_franked(std::string mailbox, base::Bytes payload,
                                                 FrankingData franking) const;
  // One payload into each mailbox: one result per mailbox, in order, each as its own
  // enqueue would have given. Base: one enqueue after another.
  virtual Task<std::vector<CoreResult<void>>> enqueue_many(std::vector<std::string> mailboxes,
                                                           base::Bytes payload) const;
  // Payloads for mailboxes, part after part. A part marked `after_one` is put only once a
  // mailbox of the part before took that part's payload; otherwise each of its mailboxes
  // fails with kPartLeftOut. One result a mailbox, part by part. Base: `enqueue_many` for
  // each part.
  // `staged` may name the payload as the relay holds it staged (see stage_payload); a
  // transport that cannot say so, or a relay that no longer holds it, gets the payload.
  struct EnqueuePart {
    std::vector<std::string> mailboxes;
    std::shared_ptr<const base::Bytes> payload;
    bool after_one = false;
    std::string staged = {};
  };
  static constexpr std::string_view kPartLeftOut = "the part before reached no mailbox";
  virtual Task<std::vector<std::vector<CoreResult<void>>>> enqueue_parts(std::vector<EnqueuePart> parts) const;
  // Hands the relay a payload ahead of the fan-out that will name it, so that its bytes
  // travel and are stored while the sender does something else (an add's Welcome, while
  // the commit is saved). Nobody can read it until a fan-out names it, and unnamed it
  // lapses. The handle, or nothing where the relay takes none. Base: nothing.
  virtual Task<std::optional<std::string>> stage_payload(std::shared_ptr<const base::Bytes> payload) const;
  virtual Task<CoreResult<Blob>> dequeue(std::string mailbox) const = 0;
  virtual Task<CoreResult<Blob>> dequeue_wait(std::string mailbox, uint64_t wait_secs) const = 0;
  // Deletes the mailbox's blobs up to the id `ack` (0: none), then hands out up to `max`
  // of the following ones, which stay stored until a later call acknowledges them.
  // Base: one plain dequeue, whose blob (id 0) the relay deleted already.
  virtual Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                                  uint64_t max) const;
  // `dequeue_acked` with the relay's epoch and its refusal of an acknowledgement.
  // Base: `dequeue_acked`, unmarked; a refusal is then its failure.
  virtual Task<CoreResult<MarkedBatch>> dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const;
  // Claims the group epoch named `name` for the commit that `digest` names (lower-case
  // hex both; a random token of the committer's): Granted when the relay holds it under
  // this one, Taken when under another. Base: the relay keeps no claims.
  enum class EpochClaim : uint8_t { Granted, Taken, NotKept };
  virtual Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const;
  // Gives a claim up whose commit was taken back. Base: nothing to give up.
  virtual Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const;
  // Which relay this is, for what a reader keeps per relay: its address as configured.
  // Base: empty.
  virtual std::string address() const { return {}; }

  const std::optional<crypto::Signer>& signer() const { return signer_; }
  void set_signer(std::optional<crypto::Signer> signer) { signer_ = std::move(signer); }

 protected:
  RelayTransport() = default;
  explicit RelayTransport(std::optional<crypto::Signer> signer) : signer_(std::move(signer)) {}

  std::optional<QueueAuthorisation> dequeue_auth(std::string_view mailbox) const;
  std::optional<QueueAuthorisation> dequeue_acked_auth(std::string_view mailbox, uint64_t ack, uint64_t max,
                                                      uint64_t wait) const;
  std::optional<QueueAuthorisation> enqueue_auth(std::string_view mailbox, base::BytesView payload,
                                                 int64_t ts) const;

 private:
  std::optional<crypto::Signer> signer_;
};

// The QUIC and tunnel transports: one request frame out, one reply frame back.
class FrameTransport : public RelayTransport {
 public:
  Task<CoreResult<void>> publish_key_package(std::string identity, base::Bytes key_package) const override;
  Task<CoreResult<Blob>> fetch_key_package(std::string identity) const override;
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string identity) const override;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override;
  Task<CoreResult<Blob>> dequeue(std::string mailbox) const override;
  Task<CoreResult<Blob>> dequeue_wait(std::string mailbox, uint64_t wait_secs) const override;
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override;
  Task<CoreResult<MarkedBatch>> dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const override;
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override;
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override;

  // One exchange, bounded by `deadline`.
  virtual Task<CoreResult<wire::RelayReply>> exchange(wire::RelayRequest request,
                                                std::chrono::milliseconds deadline) const = 0;

 protected:
  using RelayTransport::RelayTransport;
};

// A claim's answer over the frames: Ack is held, Taken is held by another; anything else
// fails, a Nack too (a relay that does not know the frame answers one), so that no
// commit goes out unclaimed.
CoreResult<RelayTransport::EpochClaim> expect_claim(const wire::RelayReply& reply);

// How long a frame exchange may take: the wait plus 15 s for a waiting dequeue, else 20 s.
std::chrono::milliseconds exchange_deadline(const wire::RelayRequest& request);

}  // namespace mavo::core

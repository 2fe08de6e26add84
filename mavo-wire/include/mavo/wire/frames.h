#pragma once
// The binary request and reply frames exchanged with the relay over QUIC and the
// SOCKS tunnel. Pure: bytes in, bytes out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace mavo::wire {

// The largest blob a mailbox holds.
inline constexpr size_t kMaxBlobBytes = 0x100000;
// What a batch costs on the wire beyond its blobs' bytes.
inline constexpr size_t kBatchHeaderBytes = 4;
inline constexpr size_t kBatchEntryOverhead = 12;
// The store epoch that marks a batch.
inline constexpr size_t kBatchEpochBytes = 8;
// Largest reply accepted over either frame transport: a marked batch of one largest blob
// (tag, epoch, count, id and length), so that no mailbox can hold what never comes out.
inline constexpr size_t kMaxReplyFrame =
    1 + kBatchEpochBytes + kBatchHeaderBytes + kBatchEntryOverhead + kMaxBlobBytes;

// The queue authorisation as it travels in a frame; an unsigned request carries an
// empty sender, ts 0 and an empty signature. A linked device signs with its own key
// and adds that key and the account's certificate over it, as two more fields at the
// end; requests signed by the account key carry neither, so their frames are unchanged.
struct FrameAuth {
  std::string sender;
  uint64_t ts = 0;
  base::Bytes sig;
  base::Bytes device_key{};
  base::Bytes device_cert{};
  bool operator==(const FrameAuth&) const = default;
};

struct PublishKeyPackage {
  std::string identity;
  base::Bytes key_package;
  bool operator==(const PublishKeyPackage&) const = default;
};
struct FetchKeyPackage {
  std::string identity;
  bool operator==(const FetchKeyPackage&) const = default;
};
struct Enqueue {
  std::string mailbox;
  base::Bytes payload;
  FrameAuth auth;
  bool operator==(const Enqueue&) const = default;
};
struct Dequeue {
  std::string mailbox;
  FrameAuth auth;
  bool operator==(const Dequeue&) const = default;
};
struct DequeueWait {
  std::string mailbox;
  uint64_t wait = 0;  // seconds
  FrameAuth auth;
  bool operator==(const DequeueWait&) const = default;
};

// The acknowledged dequeue: deletes the mailbox's blobs up to and including `ack` (what
// the reader has applied and saved; 0 for none), then hands out up to `max` of the next
// ones without deleting them, waiting up to `wait` seconds for one to arrive.
struct DequeueAcked {
  std::string mailbox;
  uint64_t ack = 0;
  uint64_t max = 0;
  uint64_t wait = 0;  // seconds
  FrameAuth auth;
  bool operator==(const DequeueAcked&) const = default;
};

// The addresses under which an account's devices keep key packages.
struct KeyPackageDevices {
  std::string identity;
  bool operator==(const KeyPackageDevices&) const = default;
};

// A group epoch held at the relay for the commit of this digest (both 64 lower-case hex
// characters, as over HTTP): Ack when held for it, Taken when another commit holds it.
struct ClaimEpoch {
  std::string name;
  std::string digest;
  bool operator==(const ClaimEpoch&) const = default;
};
// Gives the epoch up if this digest holds it: Ack.
struct ReleaseEpoch {
  std::string name;
  std::string digest;
  bool operator==(const ReleaseEpoch&) const = default;
};

using RelayRequest = std::variant<PublishKeyPackage, FetchKeyPackage, Enqueue, Dequeue, DequeueWait, DequeueAcked,
                                  KeyPackageDevices, ClaimEpoch, ReleaseEpoch>;

struct ReplyAck {
  bool operator==(const ReplyAck&) const = default;
};
struct ReplyBlob {
  base::Bytes data;
  bool operator==(const ReplyBlob&) const = default;
};
struct ReplyEmpty {
  bool operator==(const ReplyEmpty&) const = default;
};
struct ReplyNack {
  bool operator==(const ReplyNack&) const = default;
};

// A blob with the relay's id for it, which its acknowledgement names.
struct QueuedBlob {
  uint64_t id = 0;
  base::Bytes data;
  bool operator==(const QueuedBlob&) const = default;
};
// The answer of an acknowledged dequeue: blobs in mailbox order. A relay that marks its
// answers names its store's epoch (never 0); 0 is an answer without the mark.
struct ReplyBatch {
  std::vector<QueuedBlob> blobs;
  uint64_t epoch = 0;
  bool operator==(const ReplyBatch&) const = default;
};
// An acknowledged dequeue whose `ack` was beyond what the store handed out: nothing was
// deleted; `last` is the last id handed out for the mailbox in the epoch `epoch`.
struct ReplyAckRefused {
  uint64_t epoch = 0;
  uint64_t last = 0;
  bool operator==(const ReplyAckRefused&) const = default;
};

// The answer of `KeyPackageDevices`: a 4-byte count, then each name length-prefixed.
struct ReplyNames {
  std::vector<std::string> names;
  bool operator==(const ReplyNames&) const = default;
};

// The answer of `ClaimEpoch` when another commit holds the epoch. Its own tag, so that
// no refusal (a relay's Nack for a frame it does not know among them) reads as one.
struct ReplyTaken {
  bool operator==(const ReplyTaken&) const = default;
};

using RelayReply =
    std::variant<ReplyAck, ReplyBlob, ReplyEmpty, ReplyNack, ReplyBatch, ReplyAckRefused, ReplyNames, ReplyTaken>;

class FrameError {
 public:
  enum class Kind { Truncated, UnknownTag };

  static FrameError truncated() { return FrameError(Kind::Truncated, 0); }
  static FrameError unknown_tag(uint8_t tag) { return FrameError(Kind::UnknownTag, tag); }

  Kind kind() const { return kind_; }
  uint8_t tag() const { return tag_; }
  std::string message() const;
  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind k, uint8_t t) : kind_(k), tag_(t) {}
  Kind kind_;
  uint8_t tag_;
};

base::Bytes encode_request(const RelayRequest& request);
std::expected<RelayReply, FrameError> decode_reply(base::BytesView frame);

// The relay's side of the same frames.
base::Bytes encode_reply(const RelayReply& reply);
// Unlike a reply, a request must hold exactly its fields (trailing bytes are refused as
// Truncated), so a relay never acts on a frame it only half understood.
std::expected<RelayRequest, FrameError> decode_request(base::BytesView frame);

// A batch's content as it follows the tag of its frame and forms the body of its HTTP
// answer: a 4-byte count, then for each blob its 8-byte id and its length-prefixed bytes.
base::Bytes encode_batch(const std::vector<QueuedBlob>& blobs);
std::expected<std::vector<QueuedBlob>, FrameError> decode_batch(base::BytesView content);
// One payload for many mailboxes, the body of "POST /v1/queue": a 4-byte count, each
// mailbox as a 2-byte length and its name, then the payload to the end. The answer holds
// one status code a line, in the mailboxes' order.
inline constexpr size_t kMaxFanOutMailboxes = 4096;
// What one mailbox adds to a fan-out body beyond its name.
inline constexpr size_t kFanOutEntryOverhead = 2;
inline constexpr size_t kFanOutHeaderBytes = 4;
struct FanOutBody {
  std::vector<std::string> mailboxes;
  base::BytesView payload;
};
base::Bytes encode_fan_out(const std::vector<std::string>& mailboxes, base::BytesView payload);
// Nothing for a body that holds no mailbox, more than the bound, or a name cut short.
std::optional<FanOutBody> decode_fan_out(base::BytesView body);
// The same without copying the names: they and the payload point into `body`.
struct FanOutView {
  std::vector<std::string_view> mailboxes;
  base::BytesView payload;
};
std::optional<FanOutView> decode_fan_out_view(base::BytesView body);
// Several payloads, each for its mailboxes, the body of "POST /v1/fan-outs": a 1-byte
// count of parts, then each part as a flags byte (bit 0: stored only once a mailbox of
// the part before took that one's payload; bit 1: the payload is the handle of one the
// relay holds staged), a 4-byte count and the mailboxes as above, a 4-byte length and
// the payload. The answer holds one status code a line for every mailbox of every part
// in order; a part left out gets kFanOutPartLeftOut for each, a staged payload the relay
// no longer holds kFanOutStagedLapsed.
inline constexpr size_t kMaxFanOutParts = 8;
inline constexpr uint8_t kPartAfterOne = 0x01;
inline constexpr uint8_t kPartStaged = 0x02;
inline constexpr long kFanOutPartLeftOut = 412;
inline constexpr long kFanOutStagedLapsed = 424;
// A payload handed to the relay ahead of the fan-out that names it ("POST /v1/staged",
// the payload as the body; the answer is the handle, 32 lower-case hex digits, and a
// newline). Nobody reads it before; unnamed, it lapses after this long.
inline constexpr int64_t kStagedKeepMs = 60'000;
inline constexpr size_t kStagedHandleBytes = 32;
struct FanOutPartView {
  bool after_one = false;
  bool staged = false;  // `payload` is a staged payload's handle
  std::vector<std::string_view> mailboxes;
  base::BytesView payload;
};
struct FanOutPartRef {
  bool after_one = false;
  const std::vector<std::string>* mailboxes = nullptr;
  base::BytesView payload;
  bool staged = false;
};
// A handle as the relay gives it: 32 lower-case hex digits.
bool is_staged_handle(std::string_view handle);
base::Bytes encode_fan_out_parts(const std::vector<FanOutPartRef>& parts);
// Nothing for no part or more than the bound, a part without mailboxes, more mailboxes
// in all than one fan-out takes, an unknown flag, anything cut short or left over.
std::optional<std::vector<FanOutPartView>> decode_fan_out_parts(base::BytesView body);
// Debug form of a reply: Ack, Empty, Nack, or Blob([1, 2]).
std::string reply_debug(const RelayReply& reply);

}  // namespace mavo::wire

#pragma once
// Byte layouts of the relay's queue authorisations and franking commitment, shared by
// the client that signs and the relay that checks. Hashing and signing are left to the
// caller so that these layouts need nothing but bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace mavo::wire {

inline constexpr std::string_view kDequeueLabel = "mavo/dequeue/v1";
inline constexpr std::string_view kEnqueueLabel = "mavo/enqueue/v1";
inline constexpr std::string_view kFrankingLabel = "mavo/franking/v2";
inline constexpr std::string_view kUpdatesLabel = "mavo/updates/v1";
inline constexpr std::string_view kDequeueAckLabel = "mavo/dequeue-ack/v1";
inline constexpr std::string_view kDraftsLabel = "mavo/drafts/v1";

// HTTP headers of a signed queue request.
inline constexpr std::string_view kHeaderEnqSender = "x-enq-sender";
inline constexpr std::string_view kHeaderEnqTs = "x-enq-ts";
inline constexpr std::string_view kHeaderEnqSig = "x-enq-sig";
inline constexpr std::string_view kHeaderFrankCommit = "x-frank-commit";
inline constexpr std::string_view kHeaderDeqSender = "x-deq-sender";
inline constexpr std::string_view kHeaderDeqTs = "x-deq-ts";
inline constexpr std::string_view kHeaderDeqSig = "x-deq-sig";
// A linked device's key and the account's certificate over it (standard Base64),
// beside a signature made by that device key.
inline constexpr std::string_view kHeaderEnqDevice = "x-enq-device";
inline constexpr std::string_view kHeaderEnqCert = "x-enq-cert";
inline constexpr std::string_view kHeaderDeqDevice = "x-deq-device";
inline constexpr std::string_view kHeaderDeqCert = "x-deq-cert";

// On every answer of an acknowledged dequeue: the relay store's epoch in decimal. Ids
// count within one epoch; a store made anew starts again at 1 under another epoch.
inline constexpr std::string_view kHeaderStoreEpoch = "x-store-epoch";

// A time stamp this far from the relay's clock is refused.
inline constexpr int64_t kSignatureSkewMs = 5 * 60 * 1000;

// Writes the shared layout: each field as a 4-byte big-endian length and its bytes.
void put_length_prefixed(base::Bytes& out, base::BytesView field);
void put_u64_be(base::Bytes& out, uint64_t v);

// A device's own name beside its account's: "{account}~{device fingerprint}". An account
// whose only device reads its mailboxes goes by the account id alone.
inline constexpr char kDeviceSeparator = '~';
std::string device_address(std::string_view account, std::string_view fingerprint);
// An address split into its account and, for a device address, the device's fingerprint
// (64 lower-case hex digits). Nothing for a malformed device part.
struct Address {
  std::string account;
  std::optional<std::string> device;
};
std::optional<Address> split_address(std::string_view address);

// The identity that may enqueue into `mailbox` under its own signature: for "{chat}::{r}"
// the first "__"-part of the chat id that differs from r's account. Nothing without "::".
std::optional<std::string> mailbox_peer(std::string_view mailbox);

// For a device's mailbox of a one-to-one chat, "{a}__{b}::{r}~{fpr}": r, whose own other
// devices write into it as the other member does. Nothing for any other mailbox.
std::optional<std::string> device_mailbox_account(std::string_view mailbox);

// The owner of a mailbox whose dequeue is signed: "{id}-welcome" gives id, "{chat}::{id}"
// gives id; anything else gives nothing.
std::optional<std::string> dequeue_inbox(std::string_view mailbox);

// "mavo/dequeue/v1" | len identity | len mailbox | ts.
base::Bytes dequeue_signed_bytes(std::string_view identity, std::string_view mailbox, uint64_t ts);

// "mavo/dequeue-ack/v1" | len identity | len mailbox | ack | max | wait | ts: an
// acknowledged dequeue, which deletes what the reader has applied, so every field is signed.
base::Bytes dequeue_ack_signed_bytes(std::string_view identity, std::string_view mailbox, uint64_t ack,
                                     uint64_t max, uint64_t wait, uint64_t ts);

// "mavo/updates/v1" | len identity | len watched identity | ts: the wake-up long poll,
// which tells when an account receives, so only its owner may hold it.
base::Bytes updates_signed_bytes(std::string_view identity, std::string_view watched, uint64_t ts);

// "mavo/drafts/v1" | len identity | len account id | BLAKE3(body) raw | ts: a read or
// write of the account's drafts, bound to the request's body (empty for a read).
base::Bytes drafts_signed_bytes(std::string_view identity, std::string_view account_id,
                                const std::array<uint8_t, 32>& body_hash, uint64_t ts);

// "mavo/enqueue/v1" | len identity | len mailbox | BLAKE3(payload) raw | ts.
base::Bytes enqueue_signed_bytes(std::string_view identity, std::string_view mailbox,
                                 const std::array<uint8_t, 32>& payload_hash, uint64_t ts);

// The input of the keyed franking hash: "mavo/franking/v2" | len sender | len recipient |
// len chat id | len payload | ts.
base::Bytes franking_input(std::string_view sender, std::string_view recipient,
                           std::string_view chat_id, base::BytesView payload, uint64_t ts);

// The Ed25519 public key named by an identity, in either of its forms: 64 hex digits,
// or the account id "MAVO-" with the 64 upper-case digits in groups of four.
std::optional<std::array<uint8_t, 32>> identity_public_key(std::string_view identity);

}  // namespace mavo::wire

/*
 * Turns relay requests, replies and fan-out bodies into bytes and back. A request or reply frame
 * is one tag byte followed by big-endian integers and length-prefixed fields; each encoder has a
 * decoder that must read the same fields in the same order. The decoders pull from a base::Reader
 * whose reads yield an empty optional when the bytes run out, and each read is tried only if the
 * one before it succeeded, so testing the last value covers the whole chain. Counts are bounded
 * before memory is reserved for them. The fan-out view decoders copy nothing and point into the
 * caller's body.
 */
#include "mavo/wire/frames.h"

#include <algorithm>

#include "base/endian.h"

namespace mavo::wire {
namespace {

// These values travel on the wire, so encode_request and decode_request at both ends must agree on
// them. Requests and replies are numbered separately: 17 asks for key package devices in a request
// but marks a batch with an epoch in a reply.
enum : uint8_t {
  kReqPublish = 1,
  kReqFetch = 2,
  kReqEnqueue = 3,
  kReqDequeue = 4,
  kReqDequeueWait = 5,
  // Kept apart from the first five, which older relays know.
  kReqDequeueAcked = 16,
  kReqKeyPackageDevices = 17,
  kReqClaimEpoch = 18,
  kReqReleaseEpoch = 19,
};
// 17 and 18: a batch marked with the store's epoch, and a refused acknowledgement.
enum : uint8_t { kAck = 1, kBlob = 2, kEmpty = 3, kNack = 4, kBatch = 16, kMarkedBatch = 17, kAckRefused = 18,
                  kNames = 19, kTaken = 20 };

void put_field(base::Writer& w, base::BytesView v) {
  // The length comes first so that the reader knows how much to take: "abc" is written as 00 00 00
  // 03 61 62 63.
  w.u32_be(static_cast<uint32_t>(v.size()));
  w.bytes(v);
}
void put_field(base::Writer& w, std::string_view v) { put_field(w, base::as_bytes(v)); }

void put_auth(base::Writer& w, const FrameAuth& a) {
  put_field(w, a.sender);
  w.u64_be(a.ts);
  put_field(w, a.sig);
  // No flag announces the device proof; get_auth infers it from bytes being left over. The
  // authorisation must therefore stay the last thing written in a request, since a field added
  // after it would be read as a device key.
  if (!a.device_key.empty()) {
    put_field(w, a.device_key);
    put_field(w, a.device_cert);
  }
}

// Returns an owned copy, so the decoded request or reply does not depend on the frame's buffer
// staying alive.
std::optional<base::Bytes> get_bytes(base::Reader& r) {
  auto n = r.u32_be();
  if (!n) return std::nullopt;
  return r.copy(*n);
}
std::optional<std::string> get_text(base::Reader& r) {
  auto b = get_bytes(r);
  if (!b) return std::nullopt;
  return base::to_string(*b);
}
std::optional<FrameAuth> get_auth(base::Reader& r) {
  FrameAuth a;
  auto s = get_text(r);
  auto ts = s ? r.u64_be() : std::nullopt;
  auto sig = ts ? get_bytes(r) : std::nullopt;
  // sig is set only when sender and ts were read too, so this one test makes the dereferences
  // below valid.
  if (!sig) return std::nullopt;
  a.sender = std::move(*s);
  a.ts = *ts;
  a.sig = std::move(*sig);
  // The authorisation ends every request that has one, so what follows is the device proof.
  if (!r.empty()) {
    // A whole proof takes 104 bytes: 4 + 32 for the key and 4 + 64 for the certificate. A present
    // but empty key is refused as well, because put_auth expresses "no proof" by writing nothing.
    // Bytes after the certificate are left in the reader, where decode_request's final check finds
    // them.
    auto key = get_bytes(r);
    auto cert = key ? get_bytes(r) : std::nullopt;
    // Only a whole proof (an Ed25519 key and its certificate) is one: anything else
    // would read as a second spelling of the same frame.
    if (!cert || key->size() != 32 || cert->size() != 64) return std::nullopt;
    a.device_key = std::move(*key);
    a.device_cert = std::move(*cert);
  }
  return a;
}

}  // namespace

std::string FrameError::message() const {
  if (kind_ == Kind::Truncated) return "frame ended unexpectedly";
  return "unknown frame tag " + std::to_string(tag_);
}

base::Bytes encode_request(const RelayRequest& request) {
  base::Writer w;
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PublishKeyPackage>) {
          w.u8(kReqPublish);
          put_field(w, q.identity);
          put_field(w, q.key_package);
        } else if constexpr (std::is_same_v<T, FetchKeyPackage>) {
          w.u8(kReqFetch);
          put_field(w, q.identity);
        } else if constexpr (std::is_same_v<T, Enqueue>) {
          w.u8(kReqEnqueue);
          put_field(w, q.mailbox);
          put_field(w, q.payload);
          put_auth(w, q.auth);
        } else if constexpr (std::is_same_v<T, Dequeue>) {
          w.u8(kReqDequeue);
          put_field(w, q.mailbox);
          put_auth(w, q.auth);
        } else if constexpr (std::is_same_v<T, DequeueWait>) {
          w.u8(kReqDequeueWait);
          put_field(w, q.mailbox);
          w.u64_be(q.wait);
          put_auth(w, q.auth);
        } else if constexpr (std::is_same_v<T, KeyPackageDevices>) {
          w.u8(kReqKeyPackageDevices);
          put_field(w, q.identity);
        } else if constexpr (std::is_same_v<T, ClaimEpoch> || std::is_same_v<T, ReleaseEpoch>) {
          // Claim and release share one layout and differ in the tag alone, which is why
          // decode_request also reads them in a joint case.
          w.u8(std::is_same_v<T, ClaimEpoch> ? kReqClaimEpoch : kReqReleaseEpoch);
          put_field(w, q.name);
          put_field(w, q.digest);
        } else {
          // A request type added to the variant without a branch of its own lands here and stops
          // the build, instead of being sent as an acknowledged dequeue.
          static_assert(std::is_same_v<T, DequeueAcked>);
          w.u8(kReqDequeueAcked);
          put_field(w, q.mailbox);
          w.u64_be(q.ack);
          w.u64_be(q.max);
          w.u64_be(q.wait);
          put_auth(w, q.auth);
        }
      },
      request);
  return w.take();
}

// The tag selects the layout. Bytes after a complete reply are ignored, except after kTaken,
// whereas decode_request refuses leftovers for every tag.
std::expected<RelayReply, FrameError> decode_reply(base::BytesView frame) {
  if (frame.empty()) return std::unexpected(FrameError::truncated());
  switch (frame[0]) {
    case kAck:
      return ReplyAck{};
    case kEmpty:
      return ReplyEmpty{};
    case kNack:
      return ReplyNack{};
    case kBlob: {
      base::Reader r(frame.subspan(1));
      auto blob = get_bytes(r);
      if (!blob) return std::unexpected(FrameError::truncated());
      return ReplyBlob{std::move(*blob)};
    }
    case kBatch: {
      auto blobs = decode_batch(frame.subspan(1));
      if (!blobs) return std::unexpected(blobs.error());
      return ReplyBatch{std::move(*blobs)};
    }
    case kMarkedBatch: {
      base::Reader r(frame.subspan(1));
      auto epoch = r.u64_be();
      if (!epoch) return std::unexpected(FrameError::truncated());
      // Skips the tag (1 byte) and the epoch (8 bytes). The epoch read above has already shown
      // that the frame holds at least 9 bytes, so the subspan stays within it.
      auto blobs = decode_batch(frame.subspan(9));
      if (!blobs) return std::unexpected(blobs.error());
      return ReplyBatch{std::move(*blobs), *epoch};
    }
    case kAckRefused: {
      base::Reader r(frame.subspan(1));
      auto epoch = r.u64_be();
      auto last = epoch ? r.u64_be() : std::nullopt;
      if (!last) return std::unexpected(FrameError::truncated());
      return ReplyAckRefused{*epoch, *last};
    }
    case kNames: {
      base::Reader r(frame.subspan(1));
      auto n = r.u32_be();
      // Each name takes at least its length field.
      if (!n || *n > r.remaining() / 4) return std::unexpected(FrameError::truncated());
      ReplyNames out;
      // The count is bounded by now: with 40 bytes remaining, at most 10 names can be claimed, so
      // a short frame cannot cause a huge reservation.
      out.names.reserve(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        auto name = get_text(r);
        if (!name) return std::unexpected(FrameError::truncated());
        out.names.push_back(std::move(*name));
      }
      return out;
    }
    case kTaken:
      // Nothing may follow: a claim's answer is read strictly.
      if (frame.size() != 1) return std::unexpected(FrameError::truncated());
      return ReplyTaken{};
    default:
      return std::unexpected(FrameError::unknown_tag(frame[0]));
  }
}

base::Bytes encode_reply(const RelayReply& reply) {
  base::Writer w;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ReplyAck>) {
          w.u8(kAck);
        } else if constexpr (std::is_same_v<T, ReplyBlob>) {
          w.u8(kBlob);
          put_field(w, a.data);
        } else if constexpr (std::is_same_v<T, ReplyEmpty>) {
          w.u8(kEmpty);
        } else if constexpr (std::is_same_v<T, ReplyBatch>) {
          // Epoch 0 means "no epoch": the batch then goes out under the plain tag without the
          // extra 8 bytes. Tag and epoch field must be chosen by the same condition, or
          // decode_reply would take the epoch for the start of the batch.
          w.u8(a.epoch != 0 ? kMarkedBatch : kBatch);
          if (a.epoch != 0) w.u64_be(a.epoch);
          w.bytes(encode_batch(a.blobs));
        } else if constexpr (std::is_same_v<T, ReplyAckRefused>) {
          w.u8(kAckRefused);
          w.u64_be(a.epoch);
          w.u64_be(a.last);
        } else if constexpr (std::is_same_v<T, ReplyNames>) {
          w.u8(kNames);
          w.u32_be(static_cast<uint32_t>(a.names.size()));
          for (const auto& n : a.names) put_field(w, n);
        } else if constexpr (std::is_same_v<T, ReplyTaken>) {
          w.u8(kTaken);
        } else {
          // As in encode_request, a reply type without its own branch fails to compile here rather
          // than going out as a Nack.
          static_assert(std::is_same_v<T, ReplyNack>);
          w.u8(kNack);
        }
      },
      reply);
  return w.take();
}

std::expected<RelayRequest, FrameError> decode_request(base::BytesView frame) {
  if (frame.empty()) return std::unexpected(FrameError::truncated());
  base::Reader r(frame.subspan(1));
  // Stays empty until a case has read its last field. A case that runs out of bytes simply breaks,
  // and the check after the switch reports the failure for all of them.
  std::optional<RelayRequest> out;
  switch (frame[0]) {
    case kReqPublish: {
      auto id = get_text(r);
      auto kp = id ? get_bytes(r) : std::nullopt;
      if (kp) out = PublishKeyPackage{std::move(*id), std::move(*kp)};
      break;
    }
    case kReqFetch: {
      auto id = get_text(r);
      if (id) out = FetchKeyPackage{std::move(*id)};
      break;
    }
    case kReqEnqueue: {
      auto mb = get_text(r);
      auto payload = mb ? get_bytes(r) : std::nullopt;
      auto auth = payload ? get_auth(r) : std::nullopt;
      if (auth) out = Enqueue{std::move(*mb), std::move(*payload), std::move(*auth)};
      break;
    }
    case kReqDequeue: {
      auto mb = get_text(r);
      auto auth = mb ? get_auth(r) : std::nullopt;
      if (auth) out = Dequeue{std::move(*mb), std::move(*auth)};
      break;
    }
    case kReqDequeueWait: {
      auto mb = get_text(r);
      auto wait = mb ? r.u64_be() : std::nullopt;
      auto auth = wait ? get_auth(r) : std::nullopt;
      if (auth) out = DequeueWait{std::move(*mb), *wait, std::move(*auth)};
      break;
    }
    case kReqDequeueAcked: {
      auto mb = get_text(r);
      auto ack = mb ? r.u64_be() : std::nullopt;
      auto max = ack ? r.u64_be() : std::nullopt;
      auto wait = max ? r.u64_be() : std::nullopt;
      auto auth = wait ? get_auth(r) : std::nullopt;
      if (auth) out = DequeueAcked{std::move(*mb), *ack, *max, *wait, std::move(*auth)};
      break;
    }
    case kReqKeyPackageDevices: {
      auto id = get_text(r);
      if (id) out = KeyPackageDevices{std::move(*id)};
      break;
    }
    case kReqClaimEpoch:
    case kReqReleaseEpoch: {
      auto name = get_text(r);
      auto digest = name ? get_text(r) : std::nullopt;
      if (!digest) break;
      if (frame[0] == kReqClaimEpoch) {
        out = ClaimEpoch{std::move(*name), std::move(*digest)};
      } else {
        out = ReleaseEpoch{std::move(*name), std::move(*digest)};
      }
      break;
    }
    default:
      return std::unexpected(FrameError::unknown_tag(frame[0]));
  }
  // Leftover bytes count as an error too, so a fetch request with one extra byte at its end is
  // reported as truncated although all its fields were read.
  if (!out || !r.empty()) return std::unexpected(FrameError::truncated());
  return std::move(*out);
}

// Layout: a 4-byte count, then for each blob an 8-byte id, a 4-byte length and the data. Two blobs
// of 3 and 5 bytes give 4 + 2 * 12 + 8 = 36 bytes.
base::Bytes encode_batch(const std::vector<QueuedBlob>& blobs) {
  base::Writer w;
  w.u32_be(static_cast<uint32_t>(blobs.size()));
  for (const auto& b : blobs) {
    w.u64_be(b.id);
    put_field(w, b.data);
  }
  return w.take();
}

// Takes the content without the reply's tag or epoch, which decode_reply strips first. A count of
// 0 is valid and gives an empty vector; one cut-off entry fails the whole batch, so no partial
// result is returned.
std::expected<std::vector<QueuedBlob>, FrameError> decode_batch(base::BytesView content) {
  base::Reader r(content);
  auto n = r.u32_be();
  if (!n) return std::unexpected(FrameError::truncated());
  std::vector<QueuedBlob> out;
  // Each entry takes at least its fixed overhead, so a count beyond what the bytes can
  // hold is refused before anything is reserved for it.
  if (*n > r.remaining() / kBatchEntryOverhead) return std::unexpected(FrameError::truncated());
  out.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto id = r.u64_be();
    auto data = id ? get_bytes(r) : std::nullopt;
    if (!data) return std::unexpected(FrameError::truncated());
    out.push_back({*id, std::move(*data)});
  }
  return out;
}

std::string reply_debug(const RelayReply& reply) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ReplyAck>) {
          return "Ack";
        } else if constexpr (std::is_same_v<T, ReplyEmpty>) {
          return "Empty";
        } else if constexpr (std::is_same_v<T, ReplyNack>) {
          return "Nack";
        } else if constexpr (std::is_same_v<T, ReplyBatch>) {
          return "Batch(" + std::to_string(a.blobs.size()) + ")";
        } else if constexpr (std::is_same_v<T, ReplyAckRefused>) {
          return "AckRefused(" + std::to_string(a.last) + ")";
        } else if constexpr (std::is_same_v<T, ReplyNames>) {
          return "Names(" + std::to_string(a.names.size()) + ")";
        } else if constexpr (std::is_same_v<T, ReplyTaken>) {
          return "Taken";
        } else {
          // Lists every byte in decimal, so the bytes 1 and 255 print as "Blob([1, 255])". The
          // string grows with the blob and reveals its content, while a batch prints only its
          // count.
          std::string s = "Blob([";
          for (size_t i = 0; i < a.data.size(); ++i) {
            if (i) s += ", ";
            s += std::to_string(a.data[i]);
          }
          return s + "])";
        }
      },
      reply);
}

base::Bytes encode_fan_out(const std::vector<std::string>& mailboxes, base::BytesView payload) {
  base::Writer w;
  w.u32_be(static_cast<uint32_t>(mailboxes.size()));
  for (const auto& m : mailboxes) {
    // Mailbox names use 2-byte lengths here, unlike the 4-byte lengths of put_field; read_names
    // expects this shorter form.
    w.u16_be(static_cast<uint16_t>(m.size()));
    w.bytes(base::as_bytes(m));
  }
  // The payload needs no length because it runs to the end of the body. One mailbox "ab" with a
  // 3-byte payload makes 4 + 2 + 2 + 3 = 11 bytes. Nothing can be appended after it without
  // becoming part of the payload.
  w.bytes(payload);
  return w.take();
}

namespace {

// `n` names, each a 2-byte length and its bytes, pointing into the reader's body.
bool read_names(base::Reader& r, uint32_t n, std::vector<std::string_view>& out) {
  // Reserves for n as given, so callers must have checked the count against kMaxFanOutMailboxes
  // first, as both decoders do.
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto len = r.u16_be();
    auto name = len ? r.bytes(*len) : std::nullopt;
    if (!name) return false;
    out.emplace_back(reinterpret_cast<const char*>(name->data()), name->size());
  }
  return true;
}

}  // namespace

// The views in the result are valid only while the memory behind `body` lives. A body naming no
// mailbox is refused, but an empty payload is accepted.
std::optional<FanOutView> decode_fan_out_view(base::BytesView body) {
  base::Reader r(body);
  auto n = r.u32_be();
  if (!n || *n == 0 || *n > kMaxFanOutMailboxes) return std::nullopt;
  FanOutView out;
  if (!read_names(r, *n, out.mailboxes)) return std::nullopt;
  out.payload = r.rest();
  return out;
}

base::Bytes encode_fan_out_parts(const std::vector<FanOutPartRef>& parts) {
  base::Writer w;
  w.u8(static_cast<uint8_t>(parts.size()));
  for (const auto& p : parts) {
    // Both markers share one byte. The decoder refuses any other bit, so a new flag must be known
    // to the receiving side before it is sent.
    w.u8(static_cast<uint8_t>((p.after_one ? kPartAfterOne : 0) | (p.staged ? kPartStaged : 0)));
    w.u32_be(static_cast<uint32_t>(p.mailboxes->size()));
    for (const auto& m : *p.mailboxes) {
      w.u16_be(static_cast<uint16_t>(m.size()));
      w.bytes(base::as_bytes(m));
    }
    // Unlike in encode_fan_out, the payload carries its length, since another part may follow it.
    w.u32_be(static_cast<uint32_t>(p.payload.size()));
    w.bytes(p.payload);
  }
  return w.take();
}

std::optional<std::vector<FanOutPartView>> decode_fan_out_parts(base::BytesView body) {
  base::Reader r(body);
  auto count = r.u8();
  if (!count || *count == 0 || *count > kMaxFanOutParts) return std::nullopt;
  std::vector<FanOutPartView> out(*count);
  // Counts the mailboxes of all parts together, so splitting a fan-out into more parts does not
  // raise the limit.
  size_t names = 0;
  for (auto& part : out) {
    auto flags = r.u8();
    auto n = flags ? r.u32_be() : std::nullopt;
    // The subtraction cannot wrap below zero, because each count added to `names` has passed this
    // same test. Were the limit 100 with 70 names already used, a part naming 30 would pass and
    // one naming 31 would be refused.
    if (!n || (*flags & ~(kPartAfterOne | kPartStaged)) != 0 || *n == 0 || *n > kMaxFanOutMailboxes - names)
      return std::nullopt;
    names += *n;
    part.after_one = (*flags & kPartAfterOne) != 0;
    part.staged = (*flags & kPartStaged) != 0;
    if (!read_names(r, *n, part.mailboxes)) return std::nullopt;
    auto len = r.u32_be();
    auto payload = len ? r.bytes(*len) : std::nullopt;
    if (!payload) return std::nullopt;
    part.payload = *payload;
    // A staged part's payload must be a well-formed handle. This checks its form only, not whether
    // anything exists under it.
    if (part.staged &&
        !is_staged_handle(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size())))
      return std::nullopt;
  }
  // The declared parts must account for the whole body; stray bytes after the last one refuse all
  // of it.
  if (!r.empty()) return std::nullopt;
  return out;
}

bool is_staged_handle(std::string_view handle) {
  // Upper-case hex digits are refused, so a handle has a single spelling. The length test is
  // needed beside all_of, which is true for an empty range.
  return handle.size() == kStagedHandleBytes &&
         std::all_of(handle.begin(), handle.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Leaves the parsing to decode_fan_out_view, so both accept and refuse exactly the same bodies.
std::optional<FanOutBody> decode_fan_out(base::BytesView body) {
  auto view = decode_fan_out_view(body);
  if (!view) return std::nullopt;
  return FanOutBody{{view->mailboxes.begin(), view->mailboxes.end()}, view->payload};
}

}  // namespace mavo::wire

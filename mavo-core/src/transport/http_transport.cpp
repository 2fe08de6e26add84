/*
 * Speaks the relay's HTTP routes: key packages, epoch claims and mailbox queues. Calls build a
 * request, add signed headers where an authorisation exists, pass it through send and turn the
 * status and body into a result. Deliveries to many mailboxes are packed into as few requests as
 * the limits allow, and their per-mailbox answers are put back in the caller's order. Three flags
 * remember that a relay lacks a newer route; once one is cleared, later calls go straight to the
 * older way. Large payloads can be staged first and then named by a handle in enqueue_parts.
 */
#include "mavo/core/transport/http_transport.h"

#include "base/encoding.h"
#include "decimal.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

namespace {

// A count is a short decimal number.
constexpr size_t kMaxKeyPackageCountReply = 32;

}  // namespace

// The base address loses its trailing slashes here because route and the fan-out calls append
// paths that start with one.
CoreResult<std::unique_ptr<HttpTransport>> HttpTransport::create(std::string_view base_url,
                                                                 const std::optional<ProxyConfig>& proxy) {
  auto client = HttpClient::build(relay_client_settings(proxy));
  if (!client) return transport_fail(client.error());
  return std::unique_ptr<HttpTransport>(new HttpTransport(trim_trailing_slashes(base_url), std::move(*client)));
}

// Only `name` is encoded. `family` and `tail` go in as they are, so a tail may hold a further path
// or a query: family "queue" and tail "?wait=30" give "/v1/queue/", the encoded name, then
// "?wait=30".
std::string HttpTransport::route(std::string_view family, std::string_view name, std::string_view tail) const {
  std::string url = base_;
  url += "/v1/";
  url += family;
  url += "/";
  url += encode_path_segment(name);
  url += tail;
  return url;
}

Task<CoreResult<HttpResponse>> HttpTransport::send(HttpRequest request, size_t max_reply) const {
  // Read before the request is moved away, as it is needed to word the error below.
  const bool read = request.read_body;
  auto resp = co_await relay_fetch(*client_, std::move(request), ReplyLimits{max_reply, kSmallReply.deadline});
  // A body error means too large a reply only if a body was wanted; otherwise the error keeps its
  // own text.
  if (!resp) co_return transport_fail(read && resp.error() == kDecodeBodyError ? "reply too large" : resp.error());
  co_return std::move(*resp);
}

// Only the status matters, so the reply's body is not read. This holds for the other calls that
// clear read_body too.
Task<CoreResult<void>> HttpTransport::publish_key_package(std::string identity, base::Bytes key_package) const {
  HttpRequest req = http_post(route("keypackages", identity), std::move(key_package));
  req.read_body = false;
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return CoreResult<void>{};
}

// Three outcomes are answers and not errors: granted, taken by another claim, and not kept by this
// relay. The special statuses must be tested before the 2xx check, which would turn them into
// failures.
Task<CoreResult<RelayTransport::EpochClaim>> HttpTransport::claim_epoch(std::string name, std::string digest) const {
  HttpRequest req = http_post(route("epochs", name), base::Bytes(digest.begin(), digest.end()));
  // http_post supplies the body; HttpClient sends any method other than GET and POST under the
  // name set here.
  req.method = "PUT";
  req.read_body = false;
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status == 409) co_return EpochClaim::Taken;
  // A relay without the route keeps no claims.
  if (resp->status == 404 || resp->status == 405) co_return EpochClaim::NotKept;
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return EpochClaim::Granted;
}

// Sends the same name and digest as claim_epoch. Here no status has a meaning of its own: a 404 or
// 409 is a failure like any other status outside 2xx.
Task<CoreResult<void>> HttpTransport::release_epoch(std::string name, std::string digest) const {
  HttpRequest req = http_post(route("epochs", name), base::Bytes(digest.begin(), digest.end()));
  req.method = "DELETE";
  req.read_body = false;
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return CoreResult<void>{};
}

Task<CoreResult<Blob>> HttpTransport::get_blob(HttpRequest request, size_t max_reply) const {
  auto resp = co_await send(std::move(request), max_reply);
  if (!resp) co_return std::unexpected(resp.error());
  // Nothing to hand out is a normal answer: the caller gets a success with an empty Blob and can
  // tell it from a failed request.
  if (resp->status == 204 || resp->status == 404) co_return Blob();
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return Blob(std::move(resp->body));
}

Task<CoreResult<Blob>> HttpTransport::fetch_key_package(std::string identity) const {
  // The relay keeps no key package larger than a blob.
  co_return co_await get_blob(http_get(route("keypackages", identity)), wire::kMaxBlobBytes);
}

// Trimming first lets a reply such as "12" followed by a newline count as 12.
std::optional<uint64_t> parse_key_package_count(base::BytesView body) {
  return detail::parse_decimal(trim_unicode(base::to_string(body)));
}

// A failed request, a status outside 2xx and an unreadable number all give no value, so the caller
// learns that the count is unknown but not why.
Task<std::optional<uint64_t>> HttpTransport::key_package_count(std::string identity) const {
  HttpRequest req = http_get(route("keypackages", identity, "/count"));
  auto resp = co_await send(std::move(req), kMaxKeyPackageCountReply);
  if (!resp || resp->status < 200 || resp->status > 299) co_return std::nullopt;
  co_return parse_key_package_count(resp->body);
}

Task<CoreResult<std::vector<std::string>>> HttpTransport::key_package_devices(std::string identity) const {
  HttpRequest req = http_get(route("keypackages", identity, "/devices"));
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  // A relay that lists no devices keeps one shelf per account.
  if (resp->status == 404) co_return std::vector<std::string>{std::move(identity)};
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  std::vector<std::string> out;
  std::string body = base::to_string(resp->body);
  // One device a line; empty lines are skipped and the last line needs no newline. "a\n\nb" gives
  // "a" and "b": the search finds ends at 1, 2 and 4, and the second has no text before it.
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    if (end > at) out.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  co_return out;
}

namespace {

// The header names are parameters because enqueue and dequeue use different ones. Without a device
// nothing is added.
void add_device_headers(HttpRequest& req, const QueueAuthorisation& auth, std::string_view key_header,
                        std::string_view cert_header) {
  if (!auth.device) return;
  req.headers.emplace_back(key_header, base::base64_encode(auth.device->key));
  req.headers.emplace_back(cert_header, base::base64_encode(auth.device->certificate));
}

}  // namespace

// The payload stays out of the request until the end, because both the signature and the franking
// commitment are computed over it. Without an authorisation the message goes unsigned, and any
// franking data is then left out as well.
Task<CoreResult<void>> HttpTransport::post_enqueue(std::string mailbox, base::Bytes payload, int64_t ts,
                                                   const FrankingData* franking) const {
  HttpRequest req = http_post(route("queue", mailbox), {});
  req.read_body = false;
  if (auto auth = enqueue_auth(mailbox, payload, ts)) {
    req.headers.emplace_back(wire::kHeaderEnqSender, auth->sender);
    req.headers.emplace_back(wire::kHeaderEnqTs, std::to_string(auth->ts));
    req.headers.emplace_back(wire::kHeaderEnqSig, base::base64_encode(auth->sig));
    add_device_headers(req, *auth, wire::kHeaderEnqDevice, wire::kHeaderEnqCert);
    // Signed means this is the peer's mailbox of a one-to-one chat: the commitment binds
    // the franking key to it.
    if (franking) {
      // A mailbox is a chat id, "::" and an identity. For "a::b", sep is 1, so the identity starts
      // at 3 and is "b", and the chat id is the first character, "a".
      auto sep = mailbox.find("::");
      auto commit = franking_commit(franking->key, auth->sender, std::string_view(mailbox).substr(sep + 2),
                                    std::string_view(mailbox).substr(0, sep), payload, franking->ts);
      req.headers.emplace_back(wire::kHeaderFrankCommit, base::base64_encode(commit));
    }
  }
  req.body = std::move(payload);
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return CoreResult<void>{};
}

// Signs with the current time; enqueue_franked passes its own instead.
Task<CoreResult<void>> HttpTransport::enqueue(std::string mailbox, base::Bytes payload) const {
  co_return co_await post_enqueue(std::move(mailbox), std::move(payload), signing_time_ms(), nullptr);
}

// The signature uses the franking data's time, so the signed headers and the commitment agree on
// one time.
Task<CoreResult<void>> HttpTransport::enqueue_franked(std::string mailbox, base::Bytes payload,
                                                      FrankingData franking) const {
  // `franking` wipes its key when this frame ends, also when the request is abandoned.
  co_return co_await post_enqueue(std::move(mailbox), std::move(payload), static_cast<int64_t>(franking.ts),
                                  &franking);
}

namespace {

// The fan-out's answer: exactly one three-digit status a line, a line per mailbox.
std::optional<std::vector<long>> fan_out_statuses(base::BytesView body, size_t n) {
  // For two mailboxes the body must be 8 bytes: "200\n404\n" gives 200 and 404. A shorter or
  // longer body is refused whole, since its codes could not be matched to mailboxes.
  if (body.size() != 4 * n) return std::nullopt;
  std::vector<long> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = body.data() + 4 * i;
    if (p[3] != '\n') return std::nullopt;
    long code = 0;
    for (int k = 0; k < 3; ++k) {
      if (p[k] < '0' || p[k] > '9') return std::nullopt;
      code = code * 10 + (p[k] - '0');
    }
    out.push_back(code);
  }
  return out;
}

// A fan-out's answer: a status for each of `n` mailboxes, or the failure of them all.
std::expected<std::vector<long>, CoreError> fan_out_answer(const CoreResult<HttpResponse>& resp, size_t n) {
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) return std::unexpected(transport_fail(status_text(resp->status)).error());
  auto codes = fan_out_statuses(resp->body, n);
  // What the relay did with them is unknown: each counts as not delivered.
  if (!codes) return std::unexpected(transport_fail("bad fan-out answer").error());
  return std::move(*codes);
}

}  // namespace

// Results stand at the same index as their mailboxes, whatever order the requests go out in. One
// mailbox's failure does not stop the others. Requests are sent one after another.
Task<std::vector<CoreResult<void>>> HttpTransport::enqueue_many(std::vector<std::string> mailboxes,
                                                                base::Bytes payload) const {
  std::vector<CoreResult<void>> out(mailboxes.size());
  // A signed enqueue carries its own signature, so it goes alone; the others share.
  std::vector<size_t> shared;
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    // Names longer than 65,535 bytes also go alone, outside the shared bodies.
    if ((signer() && signs_enqueue(*signer(), mailboxes[i])) || mailboxes[i].size() > 0xffff) {
      out[i] = co_await enqueue(mailboxes[i], payload);
    } else {
      shared.push_back(i);
    }
  }
  for (size_t at = 0; at < shared.size();) {
    // As many as one body no larger than a blob holds.
    size_t bytes = wire::kFanOutHeaderBytes + payload.size(), end = at;
    // Takes mailboxes while count and size allow. The payload is counted once, each name with its
    // overhead. `end` may stay at `at` when the payload leaves no room for a single name.
    while (end < shared.size() && end - at < wire::kMaxFanOutMailboxes) {
      size_t more = wire::kFanOutEntryOverhead + mailboxes[shared[end]].size();
      if (bytes + more > wire::kMaxBlobBytes) break;
      bytes += more;
      ++end;
    }
    if (end - at < 2 || !fan_out_route_.load(std::memory_order_relaxed)) {
      // Sends the whole group singly when it has fewer than two mailboxes or the route is missing.
      // at + 1 guarantees progress: with at 3 and end 3, mailbox 3 still goes out and the loop
      // moves on to 4.
      for (end = std::max(end, at + 1); at < end; ++at) out[shared[at]] = co_await enqueue(mailboxes[shared[at]], payload);
      continue;
    }
    std::vector<std::string> names;
    for (size_t k = at; k < end; ++k) names.push_back(mailboxes[shared[k]]);
    HttpRequest req = http_post(base_ + "/v1/queue", wire::encode_fan_out(names, payload));
    // The expected answer has four bytes a mailbox, 40 for ten names, so the limit follows from
    // the count.
    auto resp = co_await send(std::move(req), 4 * names.size());
    if (resp && resp->status == 404) {
      // A relay without the route: one enqueue a mailbox, from now on.
      fan_out_route_.store(false, std::memory_order_relaxed);
      // `at` has not moved, so the next round plans the same mailboxes again and sends them
      // singly. None is skipped.
      continue;
    }
    // If the request failed, its error goes to each mailbox of this group and the loop goes on to
    // the next group, without trying this one again.
    auto codes = fan_out_answer(resp, names.size());
    for (size_t k = at; k < end; ++k) {
      if (!codes) {
        out[shared[k]] = std::unexpected(codes.error());
        continue;
      }
      long code = (*codes)[k - at];
      out[shared[k]] = code >= 200 && code <= 299 ? CoreResult<void>{} : transport_fail(status_text(code));
    }
    at = end;
  }
  co_return out;
}

// Sends several payloads, each with its own mailboxes, in one request, and returns one result list
// a part in the caller's order. If the parts do not fit one request or the relay lacks the route,
// the base class handles them.
Task<std::vector<std::vector<CoreResult<void>>>> HttpTransport::enqueue_parts(std::vector<EnqueuePart> parts) const {
  // Any condition that fails here or in the loop below rules out the single request: too many
  // parts, a part without mailboxes, a signed enqueue or an overlong name.
  bool one = parts_route_.load(std::memory_order_relaxed) && !parts.empty() && parts.size() <= wire::kMaxFanOutParts;
  size_t bytes = 1, names = 0;
  for (const auto& p : parts) {
    // Adds up the body's size, with a handle in place of a staged payload. One part with a
    // 100-byte payload and one 20-byte name makes 1 + 9 + 100 + 20 = 130 plus the entry overhead.
    bytes += 9 + (p.staged.empty() ? p.payload->size() : p.staged.size());
    names += p.mailboxes.size();
    one = one && !p.mailboxes.empty();
    for (const auto& m : p.mailboxes) {
      bytes += wire::kFanOutEntryOverhead + m.size();
      if ((signer() && signs_enqueue(*signer(), m)) || m.size() > 0xffff) one = false;
    }
  }
  if (!one || bytes > wire::kMaxBlobBytes || names > wire::kMaxFanOutMailboxes) co_return co_await RelayTransport::enqueue_parts(std::move(parts));
  // The references point into `parts`, so `parts` must not be moved or changed before the body is
  // encoded.
  std::vector<wire::FanOutPartRef> refs;
  for (const auto& p : parts) {
    const bool staged = !p.staged.empty();
    refs.push_back({p.after_one, &p.mailboxes, staged ? base::as_bytes(p.staged) : base::BytesView(*p.payload), staged});
  }
  auto resp = co_await send(http_post(base_ + "/v1/fan-outs", wire::encode_fan_out_parts(refs)), 4 * names);
  // The request carries an encoded body of its own, so `parts` is still whole and can be handed to
  // the base class. Clearing this flag also stops stage_payload, whose handles are sent by this
  // route.
  if (resp && (resp->status == 404 || resp->status == 405)) {
    // A relay without the route: each part as its own fan-out, from now on.
    parts_route_.store(false, std::memory_order_relaxed);
    co_return co_await RelayTransport::enqueue_parts(std::move(parts));
  }
  auto codes = fan_out_answer(resp, names);
  std::vector<std::vector<CoreResult<void>>> out;
  // The codes form one flat list across the parts, and `at` runs through it without restarting.
  // With parts of two and three mailboxes, the first uses codes 0 and 1, the second 2 to 4.
  size_t at = 0;
  for (auto& p : parts) {
    auto& results = out.emplace_back();
    std::vector<size_t> lapsed;
    for (size_t i = 0; i < p.mailboxes.size(); ++i, ++at) {
      if (!codes) {
        results.push_back(std::unexpected(codes.error()));
        continue;
      }
      const long code = (*codes)[at];
      // Only a part sent by handle can lapse. Its mailbox still gets a failure entry below, which
      // keeps the indexes aligned until the resend replaces it.
      if (code == wire::kFanOutStagedLapsed && !p.staged.empty()) lapsed.push_back(i);
      results.push_back(code >= 200 && code <= 299   ? CoreResult<void>{}
                        : code == wire::kFanOutPartLeftOut ? transport_fail(std::string(kPartLeftOut))
                                                     : transport_fail(status_text(code)));
    }
    if (lapsed.empty()) continue;
    // The relay let the staged payload go (it restarted, or the time ran out): the part
    // before it took its payload already, so this one goes on its own with the bytes.
    std::vector<std::string> again;
    for (size_t i : lapsed) again.push_back(p.mailboxes[i]);
    // Needs the full payload, so a staged part must keep its bytes beside the handle.
    auto sent = co_await enqueue_many(std::move(again), *p.payload);
    // Answers come back in the order of `lapsed`: with lapsed {0, 2}, sent[1] replaces results[2].
    for (size_t k = 0; k < lapsed.size() && k < sent.size(); ++k) results[lapsed[k]] = std::move(sent[k]);
  }
  co_return out;
}

// Uploads a payload once and returns the handle that enqueue_parts can send in its place. No value
// means that the caller has to send the bytes themselves; a failure here loses no message.
Task<std::optional<std::string>> HttpTransport::stage_payload(std::shared_ptr<const base::Bytes> payload) const {
  if (!staged_route_.load(std::memory_order_relaxed) || !parts_route_.load(std::memory_order_relaxed) ||
      payload->size() > wire::kMaxBlobBytes)
    co_return std::nullopt;
  auto resp = co_await send(http_post(base_ + "/v1/staged", *payload), wire::kStagedHandleBytes + 2);
  if (!resp) co_return std::nullopt;
  if (resp->status == 404 || resp->status == 405) {
    // Only a missing route is remembered. After other failures the next call tries again.
    staged_route_.store(false, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  if (resp->status != 200) co_return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
  // One newline after the handle is accepted. What remains must have the form of a handle, or the
  // reply is ignored.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!wire::is_staged_handle(text)) co_return std::nullopt;
  co_return std::string(text);
}

// Without an authorisation the request goes out unsigned, and the relay decides whether to answer
// it.
void add_dequeue_headers(HttpRequest& req, const std::optional<QueueAuthorisation>& auth) {
  if (!auth) return;
  req.headers.emplace_back(wire::kHeaderDeqSender, auth->sender);
  req.headers.emplace_back(wire::kHeaderDeqTs, std::to_string(auth->ts));
  req.headers.emplace_back(wire::kHeaderDeqSig, base::base64_encode(auth->sig));
  add_device_headers(req, *auth, wire::kHeaderDeqDevice, wire::kHeaderDeqCert);
}

Task<CoreResult<Blob>> HttpTransport::dequeue(std::string mailbox) const {
  HttpRequest req = http_get(route("queue", mailbox));
  add_dequeue_headers(req, dequeue_auth(mailbox));
  co_return co_await get_blob(std::move(req));
}

Task<CoreResult<Blob>> HttpTransport::dequeue_wait(std::string mailbox, uint64_t wait_secs) const {
  HttpRequest req = http_get(route("queue", mailbox, "?wait=" + std::to_string(wait_secs)));
  add_dequeue_headers(req, dequeue_auth(mailbox));
  // The deadline is derived from the wait. HttpClient prefers a request's time-out to the client's
  // total, so the relay's waiting time is allowed for.
  req.timeout = exchange_deadline(wire::DequeueWait{{}, wait_secs, {}});
  co_return co_await get_blob(std::move(req));
}

// GET "{}/v1/queue/{}?ack={}&max={}": the body is a batch (count, then id and bytes of
// each blob); 204 when nothing follows the acknowledged ones; 409 with the last id handed
// out when the acknowledgement goes beyond it. Each answer may name the store's epoch.
Task<CoreResult<std::vector<wire::QueuedBlob>>> HttpTransport::dequeue_acked(std::string mailbox, uint64_t ack,
                                                                       uint64_t max) const {
  // Same exchange as dequeue_marked, reduced to the blobs for callers that do not follow the
  // store's epoch.
  co_return unmarked_batch(co_await dequeue_marked(std::move(mailbox), ack, max));
}

Task<CoreResult<MarkedBatch>> HttpTransport::dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const {
  HttpRequest req = http_get(route("queue", mailbox, "?ack=" + std::to_string(ack) + "&max=" + std::to_string(max)));
  // The authorisation is made for the same ack and max as the query, so the two must change
  // together.
  add_dequeue_headers(req, dequeue_acked_auth(mailbox, ack, max, 0));
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  MarkedBatch out;
  // Read before the status is looked at, because a 204 or 409 can carry the epoch too. An epoch
  // that is present but unreadable fails the whole call.
  if (const auto* e = resp->header(wire::kHeaderStoreEpoch)) {
    auto v = detail::parse_decimal(*e);
    if (!v) co_return transport_fail("bad store epoch");
    out.epoch = *v;
  }
  // A refusal counts only with a non-zero epoch. It is returned as a result, with the last id
  // handed out in refused_after. Any other 409 falls through to the status check below and becomes
  // an error.
  if (resp->status == 409 && out.epoch != 0) {
    auto last = detail::parse_decimal(base::to_string(resp->body));
    if (!last) co_return transport_fail("bad refusal");
    out.refused_after = *last;
    co_return out;
  }
  // The empty batch still carries the epoch, if the relay named one.
  if (resp->status == 204) co_return out;
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  auto blobs = wire::decode_batch(resp->body);
  if (!blobs) co_return transport_fail("bad batch: " + blobs.error().message());
  out.blobs = std::move(*blobs);
  co_return out;
}

std::string HttpTransport::address() const { return base_; }

}  // namespace mavo::core

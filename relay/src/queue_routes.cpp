// The routes of the probe, key packages, mailbox queue and updates wake-up; the drafts'
// routes join them.
#include <algorithm>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <charconv>

#include "base/encoding.h"
#include "mavo/relay/routes.h"
#include "mavo/wire/relay_auth.h"
#include "request_auth.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

HttpReply text_reply(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}

}  // namespace

namespace {

struct OutcomeAnswer {
  http::status status;
  std::string_view text;
};

OutcomeAnswer answer_for(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ack: return {http::status::ok, ""};
    case Outcome::Empty: return {http::status::no_content, ""};
    case Outcome::Unauthorised: return {http::status::unauthorized, "bad or missing signature\n"};
    case Outcome::TooLarge: return {http::status::payload_too_large, "blob too large\n"};
    case Outcome::QueueFull: return {http::status::too_many_requests, "queue full\n"};
    case Outcome::Invalid: return {http::status::bad_request, "bad request\n"};
    case Outcome::Gone: return {http::status::gone, "account deleted\n"};
    case Outcome::Stale: return {http::status::conflict, "older than the one kept\n"};
    case Outcome::AckRefused: return {http::status::conflict, "acknowledges what was not handed out\n"};
    case Outcome::Lapsed: return {http::status::failed_dependency, "no such staged payload\n"};
    case Outcome::Blob:
    case Outcome::Batch:
    case Outcome::Failed: break;
  }
  return {http::status::internal_server_error, "storage failure\n"};
}

// The status alone: a fan-out's answer is one a line.
http::status status_for(Outcome outcome) { return answer_for(outcome).status; }

}  // namespace

HttpReply reply_for(Outcome outcome) {
  auto [status, text] = answer_for(outcome);
  return text_reply(status, text);
}

namespace {

HttpReply deliver(Answer answer) {
  if (answer.outcome == Outcome::Batch) return HttpReply{http::status::ok, wire::encode_batch(answer.batch), {}};
  if (answer.outcome != Outcome::Blob) return reply_for(answer.outcome);
  HttpReply reply{http::status::ok, answer.delivery.data(), {}};
  reply.delivery = std::move(answer.delivery);
  return reply;
}

// The acknowledged dequeue's answers carry the store's epoch; a refused acknowledgement
// names, as its body, the last id handed out for the mailbox.
HttpReply deliver_marked(Answer answer) {
  const uint64_t epoch = answer.epoch, last = answer.last;
  const bool refused = answer.outcome == Outcome::AckRefused;
  HttpReply reply = deliver(std::move(answer));
  if (refused) reply.body = base::to_bytes(std::to_string(last) + "\n");
  if (epoch != 0) reply.headers.emplace_back(std::string(wire::kHeaderStoreEpoch), std::to_string(epoch));
  return reply;
}

struct AuthHeaders {
  std::string_view sender, ts, sig, device, cert;
};
constexpr AuthHeaders kEnqueueHeaders{wire::kHeaderEnqSender, wire::kHeaderEnqTs, wire::kHeaderEnqSig,
                                      wire::kHeaderEnqDevice, wire::kHeaderEnqCert};
constexpr AuthHeaders kDequeueHeaders{wire::kHeaderDeqSender, wire::kHeaderDeqTs, wire::kHeaderDeqSig,
                                      wire::kHeaderDeqDevice, wire::kHeaderDeqCert};

boost::beast::string_view field_name(std::string_view name) { return {name.data(), name.size()}; }

// Missing or malformed parts stay empty, which only matters where a signature is needed.
QueueAuth auth_headers(const HttpRequest& req, const AuthHeaders& names) {
  QueueAuth auth;
  auto sender = req.find(field_name(names.sender));
  if (sender == req.end()) return auth;
  auth.sender = std::string(sender->value());
  if (auto ts = req.find(field_name(names.ts)); ts != req.end()) {
    std::string_view digits(ts->value().data(), ts->value().size());
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc{} && end == digits.data() + digits.size()) auth.ts = v;
  }
  if (auto sig = req.find(field_name(names.sig)); sig != req.end()) {
    if (auto b = base::base64_decode(std::string_view(sig->value().data(), sig->value().size()))) {
      auth.sig = std::move(*b);
    }
  }
  // A device proof that does not decode still marks the request as device-signed, so
  // that it fails instead of being read as signed by the account key.
  for (auto [name, out] : {std::pair{names.device, &auth.device_key}, std::pair{names.cert, &auth.device_cert}}) {
    if (auto h = req.find(field_name(name)); h != req.end()) {
      auto b = base::base64_decode(std::string_view(h->value().data(), h->value().size()));
      *out = b ? std::move(*b) : base::Bytes{0};
    }
  }
  return auth;
}

}  // namespace

QueueAuth reader_auth(const HttpRequest& req) { return auth_headers(req, kDequeueHeaders); }

namespace {

// The wait of "?wait=N": absent is no wait; anything but a number is refused.
std::optional<uint64_t> wait_of(const RouteCall& call) {
  auto w = query_number(call.query, "wait");
  if (!w) return 0;
  return *w;
}

asio::awaitable<HttpReply> probe(RelayService&, RouteCall&) {
  co_return text_reply(http::status::ok, "mavo relay\n");
}

asio::awaitable<HttpReply> publish_key_package(RelayService& s, RouteCall& call) {
  co_return reply_for(s.publish_key_package(call.params[0], call.request.body()));
}

asio::awaitable<HttpReply> fetch_key_package(RelayService& s, RouteCall& call) {
  co_return deliver(s.fetch_key_package(call.params[0]));
}

asio::awaitable<HttpReply> key_package_count(RelayService& s, RouteCall& call) {
  if (s.is_deleted(std::string_view(call.params[0]))) co_return reply_for(Outcome::Gone);
  auto n = s.key_package_count(call.params[0]);
  if (!n) co_return reply_for(Outcome::Failed);
  co_return text_reply(http::status::ok, std::to_string(*n));
}

// One address a line: the account's own shelf and those of its devices.
asio::awaitable<HttpReply> key_package_devices(RelayService& s, RouteCall& call) {
  if (s.is_deleted(std::string_view(call.params[0]))) co_return reply_for(Outcome::Gone);
  auto list = s.key_package_devices(call.params[0]);
  if (!list) co_return reply_for(Outcome::Failed);
  std::string body;
  for (const auto& a : *list) body += a + "\n";
  co_return text_reply(http::status::ok, body);
}

asio::awaitable<HttpReply> enqueue(RelayService& s, RouteCall& call) {
  std::optional<base::Bytes> commit;
  if (auto h = call.request.find(field_name(wire::kHeaderFrankCommit)); h != call.request.end()) {
    commit = base::base64_decode(std::string_view(h->value().data(), h->value().size()));
    if (!commit) co_return reply_for(Outcome::Invalid);
  }
  co_return reply_for(s.enqueue(call.params[0], call.request.body(), auth_headers(call.request, kEnqueueHeaders),
                                commit ? std::optional<base::BytesView>(*commit) : std::nullopt));
}

// One payload for many mailboxes, stored once; each mailbox gets the status a single
// enqueue would have got. A list that names a mailbox twice is refused whole.
asio::awaitable<HttpReply> enqueue_many(RelayService& s, RouteCall& call) {
  auto body = wire::decode_fan_out_view(call.request.body());
  if (!body) co_return reply_for(Outcome::Invalid);
  auto outcomes = s.enqueue_many(body->mailboxes, body->payload);
  if (!outcomes) co_return reply_for(Outcome::Invalid);
  std::string answer;
  answer.reserve(body->mailboxes.size() * 4);
  for (Outcome o : *outcomes) {
    answer += std::to_string(static_cast<unsigned>(status_for(o)));
    answer += '\n';
  }
  co_return text_reply(http::status::ok, answer);
}

// Several payloads, each for its mailboxes, in one request and in order. A part marked to
// follow one is stored only once a mailbox of the part before took that part's payload
// (an add's Welcome after its commit). A part that names a mailbox twice refuses the
// whole request before anything is stored.
asio::awaitable<HttpReply> enqueue_parts(RelayService& s, RouteCall& call) {
  auto parts = wire::decode_fan_out_parts(call.request.body());
  if (!parts) co_return reply_for(Outcome::Invalid);
  for (const auto& p : *parts) {
    std::vector<std::string_view> sorted(p.mailboxes);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) co_return reply_for(Outcome::Invalid);
  }
  std::string answer;
  bool took = false;
  for (const auto& p : *parts) {
    const bool go = !p.after_one || took;
    const std::string_view handle(reinterpret_cast<const char*>(p.payload.data()), p.payload.size());
    std::optional<std::vector<Outcome>> outcomes;
    if (go) {
      outcomes = p.staged ? s.enqueue_staged(p.mailboxes, handle) : s.enqueue_many(p.mailboxes, p.payload);
    } else if (p.staged) {
      s.drop_staged(handle);
    }
    took = false;
    for (size_t i = 0; i < p.mailboxes.size(); ++i) {
      long code = wire::kFanOutPartLeftOut;
      // (Two spellings of one mailbox refuse that part alone: what went before stays.)
      if (go) code = static_cast<long>(status_for(outcomes ? (*outcomes)[i] : Outcome::Invalid));
      if (outcomes && (*outcomes)[i] == Outcome::Ack) took = true;
      answer += std::to_string(code);
      answer += '\n';
    }
  }
  co_return text_reply(http::status::ok, answer);
}

// A payload a fan-out will name by the handle answered; it lapses unnamed.
asio::awaitable<HttpReply> stage_payload(RelayService& s, RouteCall& call) {
  auto staged = s.stage_payload(call.request.body());
  if (staged.outcome != Outcome::Ack) co_return reply_for(staged.outcome);
  co_return text_reply(http::status::ok, staged.handle + "\n");
}

// "?ack=N&max=M": the acknowledged form; the blobs stay until a later call names them.
asio::awaitable<HttpReply> dequeue_acked(RelayService& s, RouteCall& call, uint64_t wait) {
  auto ack = query_number(call.query, "ack");
  auto max = query_number(call.query, "max");
  if (!*ack || (max && !*max)) co_return text_reply(http::status::bad_request, "bad ack or max\n");
  uint64_t count = max ? **max : 1;
  co_return deliver_marked(co_await s.dequeue_acked(call.params[0], auth_headers(call.request, kDequeueHeaders),
                                                    **ack, count, wait, call.hangup));
}

asio::awaitable<HttpReply> dequeue(RelayService& s, RouteCall& call) {
  auto wait = wait_of(call);
  if (!wait) co_return text_reply(http::status::bad_request, "bad wait\n");
  if (query_number(call.query, "ack")) co_return co_await dequeue_acked(s, call, *wait);
  co_return deliver(
      co_await s.dequeue(call.params[0], auth_headers(call.request, kDequeueHeaders), *wait, call.hangup));
}

// Signed like a dequeue, with its own label: it tells when the identity receives.
asio::awaitable<HttpReply> updates(RelayService& s, RouteCall& call) {
  auto wait = wait_of(call);
  if (!wait) co_return text_reply(http::status::bad_request, "bad wait\n");
  auto outcome =
      co_await s.wait_for_updates(call.params[0], auth_headers(call.request, kDequeueHeaders), *wait, call.hangup);
  if (outcome == Outcome::Ack) co_return text_reply(http::status::ok, "1\n");
  co_return reply_for(outcome);
}

}  // namespace

Router Router::with_relay_routes() {
  Router r;
  r.add(http::verb::get, "/", probe);
  r.add(http::verb::post, "/v1/keypackages/{}", publish_key_package);
  r.add(http::verb::get, "/v1/keypackages/{}", fetch_key_package);
  r.add(http::verb::get, "/v1/keypackages/{}/count", key_package_count);
  r.add(http::verb::get, "/v1/keypackages/{}/devices", key_package_devices);
  r.add(http::verb::post, "/v1/queue/{}", enqueue);
  r.add(http::verb::post, "/v1/queue", enqueue_many);
  r.add(http::verb::post, "/v1/fan-outs", enqueue_parts);
  r.add(http::verb::post, "/v1/staged", stage_payload);
  r.add(http::verb::get, "/v1/queue/{}", dequeue);
  r.add(http::verb::get, "/v1/updates/{}", updates);
  add_draft_routes(r);
  return r;
}

}  // namespace mavo::relay

/*
 * Turns one encoded relay request into an encoded reply and a log line. answer_frame decodes the
 * bytes and takes one of three paths: the device list, the epoch claims and releases, or perform,
 * which hands the rest to RelayService and may suspend there. The first two build a wire reply
 * directly and return an empty delivery. The third yields an Answer, whose delivery travels out
 * beside the encoded reply so that the caller can mark it written once the bytes are sent. A Nack
 * gives the client no reason; that goes to the log.
 */
#include "mavo/relay/frames.h"

#include <type_traits>

#include "mavo/relay/services.h"

namespace mavo::relay {

namespace asio = boost::asio;

namespace {

// Only the acknowledged dequeue's batches and refusals carry the store's epoch.
wire::RelayReply reply_of(Answer& answer) {
  switch (answer.outcome) {
    case Outcome::Ack: return wire::ReplyAck{};
    case Outcome::Empty: return wire::ReplyEmpty{};
    case Outcome::Blob: return wire::ReplyBlob{answer.delivery.data()};
    // Moves the batch out of the answer, so its size has to be read before this call.
    case Outcome::Batch: return wire::ReplyBatch{std::move(answer.batch), answer.epoch};
    case Outcome::AckRefused: return wire::ReplyAckRefused{answer.epoch, answer.last};
    // The refusals without a case of their own end here, and so would a newly added outcome,
    // without a word from the compiler.
    default: return wire::ReplyNack{};
  }
}

std::string_view kind_name(const wire::RelayRequest& req) {
  // Indexed by the variant's position, so the order must be that of RelayRequest's alternatives.
  // The assert below compares only the counts: two swapped names would still compile and mislabel
  // the log.
  static constexpr std::string_view names[] = {"PublishKeyPackage", "FetchKeyPackage", "Enqueue",
                                               "Dequeue", "DequeueWait", "DequeueAcked",
                                               "KeyPackageDevices", "ClaimEpoch", "ReleaseEpoch"};
  static_assert(std::size(names) == std::variant_size_v<wire::RelayRequest>);
  return names[req.index()];
}

std::string_view name_of(const wire::RelayRequest& req) {
  return std::visit(
      [](const auto& r) -> std::string_view {
        // Chosen at compile time by the fields a request has: a digest marks the epoch requests,
        // which go by name, and whatever has neither field must have a mailbox. The view owns
        // nothing, so the request must outlive it.
        if constexpr (requires { r.identity; }) {
          return r.identity;
        } else if constexpr (requires { r.digest; }) {
          return r.name;
        } else {
          return r.mailbox;
        }
      },
      req);
}

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Ack: return "Ack";
    case Outcome::Blob: return "Blob";
    case Outcome::Empty: return "Empty";
    case Outcome::Unauthorised: return "Nack (unauthorised)";
    case Outcome::TooLarge: return "Nack (too large)";
    case Outcome::QueueFull: return "Nack (queue full)";
    case Outcome::Invalid: return "Nack (invalid)";
    case Outcome::Failed: return "Nack (storage failure)";
    case Outcome::Batch: return "Batch";
    case Outcome::Gone: return "Nack (account deleted)";
    case Outcome::AckRefused: return "AckRefused";
    case Outcome::Stale: return "Nack (stale)";
    case Outcome::Lapsed: return "Nack (lapsed)";
  }
  return "?";
}

// Takes only the requests answer_frame has not already handled; another kind would make the last
// std::get throw. Only auth is moved out, because the log line reads the mailbox or identity
// afterwards.
asio::awaitable<Answer> perform(RelayService& service, wire::RelayRequest& request, Hangup* hangup) {
  if (auto* r = std::get_if<wire::PublishKeyPackage>(&request)) {
    co_return Answer{service.publish_key_package(r->identity, r->key_package), {}};
  }
  if (auto* r = std::get_if<wire::FetchKeyPackage>(&request)) co_return service.fetch_key_package(r->identity);
  if (auto* r = std::get_if<wire::Enqueue>(&request)) {
    co_return Answer{service.enqueue(r->mailbox, r->payload, r->auth), {}};
  }
  if (auto* r = std::get_if<wire::Dequeue>(&request)) {
    // A plain dequeue is the waiting one with a wait of 0.
    co_return co_await service.dequeue(r->mailbox, std::move(r->auth), 0, hangup);
  }
  if (auto* r = std::get_if<wire::DequeueAcked>(&request)) {
    co_return co_await service.dequeue_acked(r->mailbox, std::move(r->auth), r->ack, r->max, r->wait, hangup);
  }
  auto& r = std::get<wire::DequeueWait>(request);
  co_return co_await service.dequeue(r.mailbox, std::move(r.auth), r.wait, hangup);
}

}  // namespace

base::Bytes nack_frame() { return wire::encode_reply(wire::ReplyNack{}); }

// As over HTTP: a deleted account or a store failure gets a refusal, never a short list.
wire::RelayReply devices_reply(RelayService& service, std::string_view identity, std::string& outcome) {
  std::optional<std::vector<std::string>> list;
  if (service.is_deleted(identity)) {
    outcome = outcome_name(Outcome::Gone);
  } else if (list = service.key_package_devices(identity); !list) {
    outcome = outcome_name(Outcome::Failed);
  }
  // Both failures leave the list unset and meet here. An empty list is still a success, logged as
  // Names(0).
  if (!list) return wire::ReplyNack{};
  outcome = "Names(" + std::to_string(list->size()) + ")";
  return wire::ReplyNames{std::move(*list)};
}

namespace {

// The same book and checks as the HTTP routes: Ack where HTTP answers 200, Taken for its
// 409, Nack for a bad request or a storage failure.
wire::RelayReply epoch_reply(RelayService& service, std::string_view name, std::string_view digest, bool claim,
                             std::string& outcome) {
  ServiceBook* book = service.epoch_book();
  if (!ServiceBook::epoch_claim_readable(name, digest)) {
    outcome = outcome_name(Outcome::Invalid);
    return wire::ReplyNack{};
  }
  // With no book neither branch is taken, and the request ends as a storage failure like a failed
  // claim or release.
  if (book && claim) {
    switch (book->claim_epoch(name, digest, service.clock().now_ms())) {
      case ServiceBook::Claim::Granted: outcome = "Held"; return wire::ReplyAck{};
      case ServiceBook::Claim::Taken: outcome = "Taken"; return wire::ReplyTaken{};
      case ServiceBook::Claim::Failed: break;
    }
  } else if (book && book->release_epoch(name, digest)) {
    outcome = "Ack";
    return wire::ReplyAck{};
  }
  outcome = outcome_name(Outcome::Failed);
  return wire::ReplyNack{};
}

}  // namespace

asio::awaitable<FrameAnswer> answer_frame(RelayService& service, base::BytesView request,
                                          std::string_view via, Hangup* hangup) {
  auto decoded = wire::decode_request(request);
  if (!decoded) {
    service.log(std::string(via) + " unreadable frame of " + std::to_string(request.size()) +
                " bytes (" + decoded.error().message() + ") -> Nack");
    co_return FrameAnswer{nack_frame(), {}};
  }
  if (auto* r = std::get_if<wire::KeyPackageDevices>(&*decoded)) {
    std::string outcome;
    auto reply = devices_reply(service, r->identity, outcome);
    service.log(std::string(via) + " KeyPackageDevices " + log_name(r->identity) + " -> " + outcome);
    co_return FrameAnswer{wire::encode_reply(reply), {}};
  }
  std::string outcome;
  // Stays unset unless the request is a claim or a release, which is how the rest fall through to
  // perform.
  std::optional<wire::RelayReply> epoch;
  if (auto* r = std::get_if<wire::ClaimEpoch>(&*decoded)) epoch = epoch_reply(service, r->name, r->digest, true, outcome);
  if (auto* r = std::get_if<wire::ReleaseEpoch>(&*decoded))
    epoch = epoch_reply(service, r->name, r->digest, false, outcome);
  if (epoch) {
    service.log(std::string(via) + " " + std::string(kind_name(*decoded)) + " " + log_name(name_of(*decoded)) +
                " -> " + outcome);
    co_return FrameAnswer{wire::encode_reply(*epoch), {}};
  }
  Answer answer = co_await perform(service, *decoded, hangup);
  outcome = outcome_name(answer.outcome);
  // Counted before reply_of empties the batch; three entries log as Batch(3).
  if (answer.outcome == Outcome::Batch) outcome += "(" + std::to_string(answer.batch.size()) + ")";
  // Braced initialisers run left to right, so the reply is encoded from the delivery's data before
  // the delivery is moved away.
  FrameAnswer out{wire::encode_reply(reply_of(answer)), std::move(answer.delivery)};
  service.log(std::string(via) + " " + std::string(kind_name(*decoded)) + " " + log_name(name_of(*decoded)) +
              " -> " + outcome);
  co_return out;
}

}  // namespace mavo::relay

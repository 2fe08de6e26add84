#pragma once
// The relay transport over the relay's REST routes.
#include <atomic>
#include <memory>

#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/relay_transport.h"
#include "mavo/wire/frames.h"

namespace mavo::core {

class HttpTransport final : public RelayTransport {
 public:
  // Fails when the proxy address is unusable or the client cannot be built: there is
  // no fallback to a client without the proxy here.
  static CoreResult<std::unique_ptr<HttpTransport>> create(std::string_view base_url,
                                                           const std::optional<ProxyConfig>& proxy);

  Task<CoreResult<void>> publish_key_package(std::string identity, base::Bytes key_package) const override;
  Task<CoreResult<Blob>> fetch_key_package(std::string identity) const override;
  Task<std::optional<uint64_t>> key_package_count(std::string identity) const override;
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string identity) const override;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override;
  Task<CoreResult<void>> enqueue_franked(std::string mailbox, base::Bytes payload,
                                         FrankingData franking) const override;
  // Mailboxes anyone may write into share requests ("POST /v1/queue"), the payload sent
  // once per request; a relay that answers 404 gets one enqueue a mailbox instead.
  Task<std::vector<CoreResult<void>>> enqueue_many(std::vector<std::string> mailboxes,
                                                   base::Bytes payload) const override;
  // In one request ("POST /v1/fan-outs") when every mailbox may be written unsigned and
  // the body fits a blob; otherwise, and once a relay lacks the route, as the base does.
  // A part whose payload is staged names it by its handle; the mailboxes of one the relay
  // no longer holds get the payload itself in a fan-out of their own.
  Task<std::vector<std::vector<CoreResult<void>>>> enqueue_parts(std::vector<EnqueuePart> parts) const override;
  // "POST /v1/staged"; nothing on a failure, and from then on once the relay lacks the
  // route or the fan-outs that would name the handle.
  Task<std::optional<std::string>> stage_payload(std::shared_ptr<const base::Bytes> payload) const override;
  Task<CoreResult<Blob>> dequeue(std::string mailbox) const override;
  Task<CoreResult<Blob>> dequeue_wait(std::string mailbox, uint64_t wait_secs) const override;
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override;
  Task<CoreResult<MarkedBatch>> dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const override;
  std::string address() const override;
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override;
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override;

  const std::string& base() const { return base_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }

 private:
  HttpTransport(std::string base, std::shared_ptr<HttpClient> client)
      : base_(std::move(base)), client_(std::move(client)) {}
  std::string route(std::string_view family, std::string_view name, std::string_view tail = {}) const;
  Task<CoreResult<void>> post_enqueue(std::string mailbox, base::Bytes payload, int64_t ts,
                                      const FrankingData* franking) const;
  Task<CoreResult<Blob>> get_blob(HttpRequest request, size_t max_reply = wire::kMaxReplyFrame) const;
  // Sends with the reply bounded: nothing the relay answers on these routes is larger than
  // one batch, so a longer body is refused before it is held in memory.
  // Every request goes out here: its reply is bounded by `max_reply` (a marked batch of
  // one largest blob unless the route holds less) and by the request deadline.
  Task<CoreResult<HttpResponse>> send(HttpRequest request, size_t max_reply = wire::kMaxReplyFrame) const;

  std::string base_;
  std::shared_ptr<HttpClient> client_;
  mutable std::atomic<bool> fan_out_route_{true};
  mutable std::atomic<bool> parts_route_{true};
  mutable std::atomic<bool> staged_route_{true};
};

// The signature headers of a reader's request ("x-deq-*", with a linked device's proof):
// dequeues, and the account's drafts.
void add_dequeue_headers(HttpRequest& req, const std::optional<QueueAuthorisation>& auth);

// The count route's body: a decimal u64 with an optional "+", white space around it.
std::optional<uint64_t> parse_key_package_count(base::BytesView body);

}  // namespace mavo::core

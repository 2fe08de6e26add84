/*
 * Builds a signed long-poll request for the signer's identity and waits for the relay to answer
 * it. The outcome rests on the status alone: 200 to 299 is success, another status or a failed
 * send becomes a transport error.
 */
#include "mavo/core/transport/updates.h"

#include <algorithm>

#include "base/encoding.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

HttpRequest updates_request(std::string_view base_url, const crypto::Signer& signer, uint64_t wait_secs) {
  HttpRequest req = http_get(trim_trailing_slashes(base_url) + "/v1/updates/" +
                             encode_path_segment(signer.identity()) + "?wait=" + std::to_string(wait_secs));
  // A linked device signs with its own key and shows the account's certificate over it,
  // as in its dequeues.
  add_dequeue_headers(req, sign_updates(signer));
  // The client allows five seconds more than the relay was asked to wait: 30 gives 35. The cap
  // keeps a huge wait_secs from overflowing the timeout; the URL still carries the uncapped
  // number.
  req.timeout = std::chrono::seconds(std::min<uint64_t>(wait_secs, 1'000'000) + 5);
  req.read_body = false;
  return req;
}

Task<CoreResult<void>> wait_for_updates(const HttpClient& client, std::string_view base_url,
                                        const crypto::Signer& signer, uint64_t wait_secs) {
  auto resp = co_await client.send(updates_request(base_url, signer, wait_secs));
  if (!resp) co_return transport_fail(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return transport_fail(status_text(resp->status));
  co_return CoreResult<void>{};
}

}  // namespace mavo::core

#pragma once
// The receive loop's wake-up: a long poll on the relay's updates route that answers
// when something may have arrived for the account. It tells when the account
// receives, so it is signed by the account, like a dequeue of its own mailbox.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_transport.h"

namespace mavo::core {

// How long the relay is asked to hold the poll; the request gives up 5 s after that.
inline constexpr uint64_t kUpdatesWaitSecs = 25;

// GET "{base}/v1/updates/{identity}?wait={wait}" with the signature in the dequeue
// headers, signed when it is built.
HttpRequest updates_request(std::string_view base_url, const crypto::Signer& signer,
                            uint64_t wait_secs = kUpdatesWaitSecs);

// Sends the poll and waits for its answer. Success is any 2xx status (the body is not
// read): something may have arrived, or the relay let the wait run out. Every other
// status, a failure to send or the time-out is a CoreError Transport, after which the
// caller backs off.
Task<CoreResult<void>> wait_for_updates(const HttpClient& client, std::string_view base_url,
                                        const crypto::Signer& signer, uint64_t wait_secs = kUpdatesWaitSecs);

}  // namespace mavo::core

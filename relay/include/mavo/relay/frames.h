#pragma once
// The relay's side of the binary frames: QUIC streams and framed TCP connections both
// hand a request frame to `answer_frame` and send back what it gives.
#include <utility>  // before Asio, whose awaitable needs it

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/bytes.h"
#include "mavo/relay/service.h"
#include "mavo/wire/frames.h"

namespace mavo::relay {

// Room for the largest blob plus the mailbox, sender and signature around it.
inline constexpr size_t kMaxRequestFrame = kMaxBlobBytes + 64 * 1024;

struct FrameAnswer {
  base::Bytes frame;
  Delivery delivery;  // call `written()` once the frame went out
};

// A frame that cannot be read gets Nack. `via` names the transport in the log line; a
// waiting request ends early when `hangup` is raised.
boost::asio::awaitable<FrameAnswer> answer_frame(RelayService& service, base::BytesView request,
                                                 std::string_view via, Hangup* hangup = nullptr);

// The reply that refuses a request.
base::Bytes nack_frame();

}  // namespace mavo::relay

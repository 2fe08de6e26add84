// The relay answering what clients send: a run of HTTP requests and binary request
// frames against one service with an empty in-memory store and book, so that an enqueue
// can be followed by the dequeue that takes it, and a claim by the claims it refuses. Long polls are ended by waking every wait, as
// a stopping relay does; every request must then have its answer.
#include <utility>  // before Asio, whose awaitable needs it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>

#include "base/clock.h"
#include "fuzz_check.h"
#include "mavo/relay/frames.h"
#include "mavo/relay/routes.h"
#include "mavo/relay/services.h"
#include "mavo/relay/store.h"
#include "mavo/wire/frames.h"

using mavo::fuzz::check;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace relay = mavo::relay;

namespace {

constexpr size_t kMaxRequests = 8;

std::optional<relay::HttpRequest> parse_http(base::BytesView bytes) {
  http::request_parser<http::vector_body<uint8_t>> parser;
  parser.body_limit(relay::kMaxBlobBytes);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

asio::awaitable<void> answer(relay::RelayService& service, const relay::Router& router, bool frame,
                             base::Bytes bytes, bool& done) {
  if (frame) {
    const auto request = mavo::wire::decode_request(bytes);
    auto out = co_await relay::answer_frame(service, bytes, "fuzz");
    const auto reply = mavo::wire::decode_reply(out.frame);
    check(reply.has_value(), "a frame is answered with a reply frame");
    if (request && (std::holds_alternative<mavo::wire::ClaimEpoch>(*request) ||
                    std::holds_alternative<mavo::wire::ReleaseEpoch>(*request))) {
      const bool claim = std::holds_alternative<mavo::wire::ClaimEpoch>(*request);
      check(std::holds_alternative<mavo::wire::ReplyAck>(*reply) || std::holds_alternative<mavo::wire::ReplyNack>(*reply) ||
                (claim && std::holds_alternative<mavo::wire::ReplyTaken>(*reply)),
            "an epoch frame is answered held, taken or refused");
    }
    out.delivery.written();
  } else if (auto request = parse_http(bytes)) {
    auto reply = co_await router.dispatch(service, *request);
    reply.delivery.written();
  }
  done = true;
}

// The clock the seeds' signatures were made for.
const base::ManualClock kClock(1'700'000'000'000);

}  // namespace

// Each request: a byte whose low bit picks a frame (1) or HTTP (0), a big-endian 16-bit
// length, then that many bytes (the last one takes what is left).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const relay::Router router = relay::Router::with_relay_routes();
  auto store = relay::Store::open(":memory:");
  check(store.has_value(), "an in-memory store opens");
  relay::RelayService service(**store, kClock, nullptr);
  // Epoch claims are kept in a book of their own, as the relay keeps them.
  auto book = relay::ServiceBook::open(":memory:");
  check(book.has_value(), "an in-memory book opens");
  service.set_epoch_book(book->get());

  asio::io_context io;
  bool done[kMaxRequests] = {};
  size_t count = 0;
  for (size_t at = 0; at + 3 <= size && count < kMaxRequests; ++count) {
    const bool frame = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    base::Bytes bytes(data + at + 3, data + at + 3 + length);
    asio::co_spawn(io, answer(service, router, frame, std::move(bytes), done[count]), asio::detached);
    at += 3 + length;
  }
  io.poll();
  service.wake_all();  // ends the long polls still waiting
  io.restart();
  io.poll();
  for (size_t i = 0; i < count; ++i) check(done[i], "every request is answered once waits end");
  return 0;
}

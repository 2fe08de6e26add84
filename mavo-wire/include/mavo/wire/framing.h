#pragma once
// The tunnel's envelope: each frame travels as a 4-byte big-endian length and its bytes.
#include <expected>

#include "base/bytes.h"
#include "mavo/wire/asio.h"
#include "mavo/wire/frames.h"

namespace mavo::wire {

enum class FramingErrc { frame_too_large = 1 };
const boost::system::error_category& framing_category();
inline boost::system::error_code make_error_code(FramingErrc e) {
  return {static_cast<int>(e), framing_category()};
}

// The frame with its length prefix, ready to be written in one go.
base::Bytes length_prefixed(base::BytesView frame);

template <typename Stream>
boost::asio::awaitable<boost::system::error_code> async_write_frame(Stream& stream,
                                                                    base::BytesView frame) {
  base::Bytes out = length_prefixed(frame);
  boost::system::error_code ec;
  co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// Reads one frame. A length above `max` is refused before any of the frame is read.
template <typename Stream>
boost::asio::awaitable<std::expected<base::Bytes, boost::system::error_code>> async_read_frame(
    Stream& stream, size_t max = kMaxReplyFrame) {
  uint8_t len[4];
  boost::system::error_code ec;
  co_await boost::asio::async_read(stream, boost::asio::buffer(len),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | size_t{len[3]};
  if (n > max) co_return std::unexpected(make_error_code(FramingErrc::frame_too_large));
  base::Bytes body(n);
  if (n > 0) {
    co_await boost::asio::async_read(stream, boost::asio::buffer(body),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
  }
  co_return body;
}

}  // namespace mavo::wire

template <>
struct boost::system::is_error_code_enum<mavo::wire::FramingErrc> : std::true_type {};

#include "mavo/wire/framing.h"

#include <gtest/gtest.h>

using namespace mavo::wire;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Writes `raw` to one end of a loopback pair and reads a frame from the other.
std::expected<base::Bytes, boost::system::error_code> read_after(base::Bytes raw, bool close_after) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io), b(io);
  b.connect(acc.local_endpoint());
  acc.accept(a);
  std::optional<std::expected<base::Bytes, boost::system::error_code>> got;
  // The writer runs beside the reader: a 1 MiB frame need not fit the socket buffer.
  asio::async_write(a, asio::buffer(raw), [&](boost::system::error_code, size_t) {
    if (close_after) a.shutdown(tcp::socket::shutdown_send);
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await async_read_frame(b); },
                 asio::detached);
  io.run();
  return *got;
}

base::Bytes prefix(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

}  // namespace

TEST(Framing, LengthBound) {
  // Exactly the bound is read in full.
  base::Bytes full = prefix(kMaxReplyFrame);
  full.resize(full.size() + kMaxReplyFrame, 0x42);
  auto ok = read_after(full, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kMaxReplyFrame);

  // One byte more is refused on the length alone: no body is ever sent here.
  auto big = read_after(prefix(kMaxReplyFrame + 1), false);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "frame too large");
}

TEST(Framing, ShortAndEmpty) {
  // A length of 0 is an empty frame, left for the decoder to refuse.
  auto empty = read_after(prefix(0), true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(decode_reply(*empty).error().message(), "frame ended unexpectedly");

  // The peer goes away after the length of a non-empty frame: an I/O failure.
  auto cut = read_after(prefix(5), true);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), asio::error::eof);
}

TEST(Framing, WriteThenRead) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io), b(io);
  b.connect(acc.local_endpoint());
  acc.accept(a);
  base::Bytes frame = encode_request(FetchKeyPackage{"who"});
  std::optional<base::Bytes> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await async_write_frame(a, frame));
    auto r = co_await async_read_frame(b);
    if (r) got = *r;
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, frame);
}

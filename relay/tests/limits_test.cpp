// What a client can make the relay hold, and how the relay answers what it cannot read:
// request lines, headers and lengths over HTTP, idle and half-sent frames, frame
// buffers, open connections, and QUIC streams that never finish.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "quic_test_client.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const base::Bytes kNackFrame = wire::encode_reply(wire::ReplyNack{});

// What the relay sends back for raw bytes, up to its end of the connection.
std::string raw_exchange(uint16_t port, const std::string& bytes) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// True when the peer ends the connection within `limit`.
bool closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&c, 1), ec);
  return ec.failed();
}

TEST_F(RelayTest, UnreadableHttpRequestsGetAStatusBeforeTheClose) {
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"request line", "GET /v1/queue/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"headers", "GET / HTTP/1.1\r\nHost: x\r\nx-big: " + std::string(20000, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
      {"length not a number", "POST /v1/queue/link:l HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400"},
      {"length overflows", "POST /v1/queue/link:l HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 400"},
      {"two lengths", "POST /v1/queue/link:l HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"no method", " / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    auto answer = raw_exchange(http_port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer.substr(0, 40);
  }
  EXPECT_EQ(get("/v1/queue/link:l").status, 204);  // nothing was stored
}

TEST_F(RelayTest, TheEmptyMailboxNameIsRefused) {
  EXPECT_EQ(post("/v1/queue/", "x").status, 400);
  EXPECT_EQ(get("/v1/queue/").status, 400);
  EXPECT_EQ(get("/v1/queue/?wait=1").status, 400);
  EXPECT_EQ(frames_request(frames_port(), wire::Enqueue{"", base::to_bytes("x"), {}}), kNack);
  EXPECT_EQ(frames_request(frames_port(), wire::DequeueWait{"", 1, {}}), kNack);
}

TEST_F(RelayTest, LogLinesCarryCutNamesOnly) {
  std::string name = "link:" + std::string(100'000, 'n') + "\nforged line";
  EXPECT_EQ(frames_request(frames_port(), wire::Enqueue{name, base::to_bytes("x"), {}}), wire::RelayReply{wire::ReplyAck{}});
  EXPECT_EQ(post("/v1/queue/" + std::string(6000, 'h'), "x").status, 200);
  server->stop();
  std::lock_guard lock(log_mutex);
  ASSERT_GE(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_LT(line.size(), 300u) << line.substr(0, 300);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

class TightRelayTest : public RelayTest {
 protected:
  void configure(RelayConfig& config) override {
    config.idle_timeout = 1s;
    config.max_connections = 3;
    config.quic.max_connections = 2;
    config.quic.max_buffered_per_connection = 2 * kMaxRequestFrame;
    config.quic.max_buffered_total = 3 * kMaxRequestFrame;
    // Long enough for a busy machine to send the parts below before the first times out.
    config.quic.stream_timeout = 6s;
  }
  std::unique_ptr<QuicTestClient> quic() {
    auto c = QuicTestClient::connect(quic_port(), server->cert_der());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(TightRelayTest, IdleAndHalfSentFramesAreCutOff) {
  asio::io_context ioc;
  tcp::socket idle(ioc), half(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), frames_port()});
  half.connect({asio::ip::make_address("127.0.0.1"), frames_port()});
  uint8_t head[6] = {0, 0, 1, 0, 4, 0};  // announces 256 bytes, sends two
  asio::write(half, asio::buffer(head));
  EXPECT_TRUE(closed_within(idle, 15s));
  EXPECT_TRUE(closed_within(half, 15s));
}

TEST_F(TightRelayTest, IdleHttpConnectionsAreCutOffToo) {
  asio::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), http_port()});
  EXPECT_TRUE(closed_within(idle, 15s));
}

TEST_F(TightRelayTest, ConnectionsPastTheLimitWaitForASlot) {
  asio::io_context ioc;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), frames_port()});
    // A long poll keeps each connection busy past the idle time-out.
    auto frame = wire::encode_request(wire::DequeueWait{"link:held", 30, {}});
    uint8_t len[4] = {0, 0, 0, static_cast<uint8_t>(frame.size())};
    asio::write(held.back(), asio::buffer(len));
    asio::write(held.back(), asio::buffer(frame));
  }
  await_waiting(3);
  auto fourth = std::async(std::launch::async, [&] {
    return frames_request(frames_port(), wire::FetchKeyPackage{"k"});
  });
  EXPECT_EQ(fourth.wait_for(1500ms), std::future_status::timeout);
  held.front().close();
  ASSERT_EQ(fourth.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(fourth.get(), wire::RelayReply{wire::ReplyEmpty{}});
}

TEST_F(TightRelayTest, QuicConnectionsPastTheLimitAreRefused) {
  auto a = quic();
  auto b = quic();
  ASSERT_TRUE(a && b);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(QuicTestClient::connect(quic_port(), server->cert_der()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);  // refused, not left to time out
  // The others are still served.
  auto ok = b->exchange(wire::encode_request(wire::FetchKeyPackage{"k"}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, wire::encode_reply(wire::ReplyEmpty{}));
}

TEST_F(TightRelayTest, QuicStreamsThatHoldTooMuchAreRefused) {
  auto a = quic();
  auto b = quic();
  ASSERT_TRUE(a && b);
  base::Bytes part(kMaxRequestFrame - 10, 1);
  // Two unfinished requests fill a's share and one more is refused at once. A lost packet is
  // sent again after later ones, so the one whose bytes come last may be any of the three.
  auto s1 = a->send_unfinished(part);
  auto s2 = a->send_unfinished(part);
  auto s3 = a->send_unfinished(part);
  ASSERT_TRUE(s1 && s2 && s3) << (s1 ? "" : s1.error()) << "/" << (s2 ? "" : s2.error()) << "/"
                              << (s3 ? "" : s3.error());
  std::vector<int64_t> held{*s1, *s2, *s3};
  auto refused = a->first_answered(held, 10s);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(a->reply_of(*refused), kNackFrame);
  std::erase(held, *refused);
  // b may hold one more, up to the relay's total; the other is refused.
  auto t1 = b->send_unfinished(part);
  auto t2 = b->send_unfinished(part);
  ASSERT_TRUE(t1 && t2);
  auto refused_b = b->first_answered(std::vector<int64_t>{*t1, *t2}, 10s);
  ASSERT_TRUE(refused_b.has_value()) << refused_b.error();
  EXPECT_EQ(b->reply_of(*refused_b), kNackFrame);
  // Finished requests still go through, and the unfinished ones time out even though a
  // sends nothing more.
  auto ok = b->exchange(wire::encode_request(wire::FetchKeyPackage{"k"}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, wire::encode_reply(wire::ReplyEmpty{}));
  for (int64_t stream : held) EXPECT_EQ(a->reply_of(stream, 30s), kNackFrame);
  // Each refusal came from a budget, not from a time-out.
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(std::ranges::count(log, std::string("quic connection holds too much unanswered -> Nack")), 1);
  EXPECT_EQ(std::ranges::count(log, std::string("quic relay holds too much unanswered -> Nack")), 1);
}

// Whether the relay's end of each loopback connection from `clients` to its `port` is
// open with nothing left unread, as the kernel's table of TCP sockets shows it. The table
// is not read in one piece: while other sockets come and go, a line can be missed or
// come twice, so a client not seen only means "look again".
bool relay_read_all(uint16_t port, const std::set<uint16_t>& clients) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::set<uint16_t> read_all;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    auto port_of = [](const std::string& address) {
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) != port || !clients.contains(port_of(remote)) || state != "01") continue;
    if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    read_all.insert(port_of(remote));
  }
  return read_all == clients;
}

// Announced frame lengths cost nothing until their bytes arrive.
TEST_F(RelayTest, AnnouncedFramesDoNotReserveTheirLength) {
  auto rss = [] {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  };
  asio::io_context ioc;
  std::vector<tcp::socket> conns;
  size_t before = rss();
  for (int i = 0; i < 100; ++i) {
    conns.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), frames_port()});
    uint32_t n = static_cast<uint32_t>(kMaxRequestFrame);
    uint8_t head[5] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n), 3};
    asio::write(conns.back(), asio::buffer(head));
  }
  // Measured once the relay has read every byte sent: by then it holds whatever a
  // length made it reserve.
  std::set<uint16_t> clients;
  for (auto& c : conns) clients.insert(c.local_endpoint().port());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool read_all = false;
  while (!(read_all = relay_read_all(frames_port(), clients)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(read_all);
  // 100 full frames would be over 100 MiB.
  EXPECT_LT(rss() - std::min(rss(), before), size_t{40} << 20);
}

}  // namespace
}  // namespace mavo::relay::test

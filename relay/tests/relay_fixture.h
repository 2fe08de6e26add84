#pragma once
// Shared by the relay's tests: a relay in-process on port 0 with a clock the test moves,
// plain clients for HTTP and framed TCP, and accounts that sign queue requests.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/relay/server.h"
#include "mavo/relay/store.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::relay::test {

// What the relay answers a frame it refuses.
inline const wire::RelayReply kNack = wire::ReplyNack{};

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavo-relay-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// An account: its key, and its identity in both spellings.
struct Account {
  crypto::SigningKey key;
  std::string hex;  // 64 lower-case digits
  std::string id;   // "MAVO-XXXX-..."

  static Account make() {
    auto seed = base::random_array<32>();
    auto key = crypto::ed25519_signing_key(seed);
    std::string upper = base::hex_encode_upper(key.public_key());
    std::string id = "MAVO-";
    for (size_t i = 0; i < upper.size(); i += 4) id += (i ? "-" : "") + upper.substr(i, 4);
    return Account{key, base::hex_encode(key.public_key()), id};
  }

  wire::FrameAuth sign_dequeue(std::string_view mailbox, int64_t ts, std::string_view as = {}) const {
    std::string sender(as.empty() ? std::string_view(id) : as);
    auto sig = crypto::sign_ed25519(key, wire::dequeue_signed_bytes(sender, mailbox, static_cast<uint64_t>(ts)));
    return {sender, static_cast<uint64_t>(ts), sig};
  }
  wire::FrameAuth sign_dequeue_acked(std::string_view mailbox, uint64_t ack, uint64_t max, uint64_t wait,
                                     int64_t ts) const {
    auto bytes = wire::dequeue_ack_signed_bytes(id, mailbox, ack, max, wait, static_cast<uint64_t>(ts));
    return {id, static_cast<uint64_t>(ts), crypto::sign_ed25519(key, bytes)};
  }
  // The wake-up long poll of `watched`, as the route names it.
  wire::FrameAuth sign_updates(std::string_view watched, int64_t ts) const {
    auto sig = crypto::sign_ed25519(key, wire::updates_signed_bytes(id, watched, static_cast<uint64_t>(ts)));
    return {id, static_cast<uint64_t>(ts), sig};
  }
  wire::FrameAuth sign_enqueue(std::string_view mailbox, base::BytesView payload, int64_t ts) const {
    auto bytes = wire::enqueue_signed_bytes(id, mailbox, crypto::blake3_hash(payload), static_cast<uint64_t>(ts));
    return {id, static_cast<uint64_t>(ts), crypto::sign_ed25519(key, bytes)};
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every byte of `s` percent-encoded, so a path segment carries exactly these bytes.
inline std::string encode_every_byte(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

inline Headers enq_headers(const wire::FrameAuth& a) {
  return {{"x-enq-sender", a.sender}, {"x-enq-ts", std::to_string(a.ts)}, {"x-enq-sig", base::base64_encode(a.sig)}};
}
inline Headers deq_headers(const wire::FrameAuth& a) {
  return {{"x-deq-sender", a.sender}, {"x-deq-ts", std::to_string(a.ts)}, {"x-deq-sig", base::base64_encode(a.sig)}};
}

struct HttpResult {
  unsigned status = 0;
  std::string body;
};

// One request on a fresh connection; the target goes out exactly as given.
inline HttpResult http_call(uint16_t port, http::verb method, const std::string& target,
                            const std::string& body = {}, const Headers& headers = {}) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  if (method == http::verb::post || method == http::verb::put) req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res);
  return {res.result_int(), res.body()};
}

inline base::Bytes frames_call(uint16_t port, base::BytesView frame) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  uint32_t n = static_cast<uint32_t>(frame.size());
  uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n)};
  asio::write(socket, asio::buffer(len));
  asio::write(socket, asio::buffer(frame.data(), frame.size()));
  asio::read(socket, asio::buffer(len));
  base::Bytes reply((size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3]);
  asio::read(socket, asio::buffer(reply));
  return reply;
}

inline wire::RelayReply frames_request(uint16_t port, const wire::RelayRequest& req) {
  auto reply = wire::decode_reply(frames_call(port, wire::encode_request(req)));
  EXPECT_TRUE(reply.has_value());
  return reply ? *reply : wire::RelayReply{wire::ReplyNack{}};
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    RelayConfig config;
    config.data_dir = dir.path;
    config.http_listen = Endpoint{"127.0.0.1", 0};
    config.frames_listen = Endpoint{"127.0.0.1", 0};
    config.quic_listen = Endpoint{"127.0.0.1", 0};
    config.clock = &clock;
    config.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    configure(config);
    auto s = RelayServer::start(std::move(config));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    server = std::move(*s);
  }
  void restart() {
    server.reset();
    start();
  }

  // Where a test needs other limits than the relay's own.
  virtual void configure(RelayConfig&) {}

  uint16_t http_port() const { return server->http_port(); }
  uint16_t frames_port() const { return server->frames_port(); }
  uint16_t quic_port() const { return server->quic_port(); }
  int64_t now() const { return clock.now_ms(); }

 public:
  // Until exactly `n` requests are held open by the relay, or 10 s have passed.
  void await_waiting(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->waiting_requests() != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server->waiting_requests(), n) << "requests held open by the relay";
  }

 protected:
  HttpResult get(const std::string& target, const Headers& h = {}) {
    return http_call(http_port(), http::verb::get, target, {}, h);
  }
  HttpResult post(const std::string& target, const std::string& body, const Headers& h = {}) {
    return http_call(http_port(), http::verb::post, target, body, h);
  }

  TempDir dir;
  base::ManualClock clock{1'800'000'000'000};
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::unique_ptr<RelayServer> server;
};

}  // namespace mavo::relay::test

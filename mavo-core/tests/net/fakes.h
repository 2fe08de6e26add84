/*
 * Runs a fake server on a thread of its own, so that a test can drive a real client over real
 * sockets and then ask what arrived. The base class owns the io_context, the accept loop and the
 * thread; a derived class supplies serve for one connection, calls begin in its constructor body
 * and stop in its destructor. Handlers run on the server thread while the test reads the recorded
 * requests from another, so those lists sit behind a mutex and are handed out as copies.
 */
#pragma once
// Small in-process stand-ins on 127.0.0.1: an HTTP/1.1 server that answers from a
// handler, and a frames server that answers each request frame from a handler.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mavo/core/testing/run.h"
#include "mavo/wire/asio.h"
#include "mavo/wire/framing.h"

namespace mavo::test {

namespace asio = boost::asio;
using asio::ip::tcp;

using core::testing::run;

class ServerThread {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The acceptor listens from here
  // on, so the port is known before begin runs.
  ServerThread() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  virtual ~ServerThread() { stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }

 protected:
  // Called from the derived constructor, not from this one: the thread may enter serve at once,
  // which needs the derived object and its handler in place.
  void begin() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    // Makes a second call harmless: the derived destructor stops first, then the base destructor
    // calls this again and finds nothing to join.
    if (!thread_.joinable()) return;
    // Ends run() even while connections are still waiting on a read; without it the join would
    // hang on a client that stays connected.
    io_.stop();
    thread_.join();
  }
  virtual asio::awaitable<void> serve(tcp::socket s) = 0;
  asio::io_context io_;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections_;
      // Each connection gets its own coroutine, so one held open does not block the next accept.
      // They share one thread, so handler calls of one server never overlap.
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class FakeHttpServer : public ServerThread {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;
  explicit FakeHttpServer(Handler h) : handler_(std::move(h)) { begin(); }
  // Must stop here, while handler_, mu_ and seen_ still exist; the base destructor runs only after
  // they are gone.
  ~FakeHttpServer() override { stop(); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  asio::awaitable<void> serve(tcp::socket s) override {
    asio::streambuf buf;
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", tok);
      if (ec) co_return;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
      // Drops just the head. The read may have gone past the blank line, and those bytes are the
      // start of the body.
      buf.consume(n);
      SeenRequest r;
      std::istringstream in(head);
      std::string line;
      std::getline(in, line);
      std::istringstream first(line);
      first >> r.method >> r.target;
      // getline strips the "\n" but leaves the "\r", so the blank line that ends the headers reads
      // as "\r".
      while (std::getline(in, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        // A repeated header keeps its last value.
        r.headers[name] = value;
      }
      size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      // Reads only what is still lacking; the test also keeps the unsigned subtraction from
      // wrapping when the buffer already holds the whole body.
      if (buf.size() < len) {
        co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), tok);
        if (ec) co_return;
      }
      r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(len));
      buf.consume(len);
      CannedResponse resp = handler_(r);
      {
        // Recorded before the reply is written, so a client that has its answer finds its request
        // in seen().
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      // The reason phrase is a bare X, so a text such as "404 Not Found" in a client's error
      // cannot have come from the reply.
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Length: " +
                        std::to_string(resp.body.size()) + "\r\n";
      for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
      out += "\r\n" + resp.body;
      co_await asio::async_write(s, asio::buffer(out), tok);
      if (ec) co_return;
    }
  }
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Answers each request frame with the raw bytes the handler gives (length prefix
// included, so that hostile replies can be written), or holds the connection open.
class FakeFramesServer : public ServerThread {
 public:
  using Handler = std::function<std::optional<base::Bytes>(const base::Bytes& request)>;
  explicit FakeFramesServer(Handler h) : handler_(std::move(h)) { begin(); }
  ~FakeFramesServer() override { stop(); }
  std::vector<base::Bytes> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> serve(tcp::socket s) override {
    // Takes one frame of at most 8 MiB per connection; a failed read just closes it.
    auto req = co_await wire::async_read_frame(s, 8 * 1024 * 1024);
    if (!req) co_return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    auto out = handler_(*req);
    boost::system::error_code ec;
    if (!out) {
      // Never answer: wait until the client goes away.
      uint8_t b;
      co_await asio::async_read(s, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(*out), asio::redirect_error(asio::use_awaitable, ec));
    // Ends the sending side so the client sees the end of the reply, then the read below keeps the
    // socket until the client sends a byte or closes.
    s.shutdown(tcp::socket::shutdown_send, ec);
    uint8_t b;
    co_await asio::async_read(s, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<base::Bytes> requests_;
};

inline base::Bytes framed(const base::Bytes& frame) { return wire::length_prefixed(frame); }

}  // namespace mavo::test

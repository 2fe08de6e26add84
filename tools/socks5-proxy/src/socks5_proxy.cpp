#include "mavo/tools/socks5_proxy.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace mavo::tools {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Socks5Proxy::Impl : std::enable_shared_from_this<Impl> {
  Socks5ProxyOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Socks5Connect> connects;
  int greetings = 0;
  int logins = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<uint8_t, 16384> buf;
    boost::system::error_code ec;
    for (;;) {
      size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(tcp::socket client) {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    uint8_t head[2];
    co_await asio::async_read(client, asio::buffer(head), tok);
    if (ec || head[0] != 5) co_return;
    std::vector<uint8_t> methods(head[1]);
    co_await asio::async_read(client, asio::buffer(methods), tok);
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      ++greetings;
    }
    uint8_t want = options.credentials ? 2 : 0;
    bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
    uint8_t choice[2] = {5, offered ? want : uint8_t{0xFF}};
    co_await asio::async_write(client, asio::buffer(choice), tok);
    if (ec || !offered) co_return;

    if (options.credentials) {
      uint8_t ver_len[2];
      co_await asio::async_read(client, asio::buffer(ver_len), tok);
      if (ec) co_return;
      std::string user(ver_len[1], '\0');
      co_await asio::async_read(client, asio::buffer(user), tok);
      uint8_t plen = 0;
      if (!ec) co_await asio::async_read(client, asio::buffer(&plen, 1), tok);
      std::string pass(plen, '\0');
      if (!ec) co_await asio::async_read(client, asio::buffer(pass), tok);
      if (ec) co_return;
      bool ok = user == options.credentials->first && pass == options.credentials->second;
      {
        std::lock_guard lock(mu);
        ++logins;
      }
      uint8_t status[2] = {1, ok ? uint8_t{0} : uint8_t{1}};
      co_await asio::async_write(client, asio::buffer(status), tok);
      if (ec || !ok) co_return;
    }

    uint8_t req[4];
    co_await asio::async_read(client, asio::buffer(req), tok);
    if (ec || req[0] != 5) co_return;
    Socks5Connect c;
    c.address_type = req[3];
    asio::ip::address addr;
    bool known = true;
    if (req[3] == 1) {
      asio::ip::address_v4::bytes_type b;
      co_await asio::async_read(client, asio::buffer(b), tok);
      addr = asio::ip::address_v4(b);
      c.host = addr.to_string();
    } else if (req[3] == 4) {
      asio::ip::address_v6::bytes_type b;
      co_await asio::async_read(client, asio::buffer(b), tok);
      addr = asio::ip::address_v6(b);
      c.host = addr.to_string();
    } else if (req[3] == 3) {
      uint8_t len = 0;
      co_await asio::async_read(client, asio::buffer(&len, 1), tok);
      c.host.resize(len);
      if (!ec) co_await asio::async_read(client, asio::buffer(c.host), tok);
      if (c.host == "localhost") {
        addr = asio::ip::make_address("127.0.0.1");
      } else {
        known = false;
      }
    } else {
      co_return;
    }
    // A mapped name or address goes where the map says instead.
    if (auto it = options.hosts.find(c.host); it != options.hosts.end()) {
      boost::system::error_code bad;
      addr = asio::ip::make_address(it->second, bad);
      known = !bad;
    }
    uint8_t port[2];
    if (!ec) co_await asio::async_read(client, asio::buffer(port), tok);
    if (ec) co_return;
    c.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
    {
      std::lock_guard lock(mu);
      connects.push_back(c);
    }

    auto reply = [&](uint8_t code) -> asio::awaitable<void> {
      uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
      boost::system::error_code wec;
      co_await asio::async_write(client, asio::buffer(r), asio::redirect_error(asio::use_awaitable, wec));
    };
    // Tests never leave the machine.
    if (req[1] != 1) co_return co_await reply(7);
    if (!known || !addr.is_loopback()) co_return co_await reply(2);
    tcp::socket upstream(io);
    co_await upstream.async_connect(tcp::endpoint(addr, c.port), tok);
    if (ec) co_return co_await reply(5);
    co_await reply(0);
    // Both directions keep the pair alive until each has finished.
    struct Pair {
      tcp::socket client, upstream;
    };
    auto pair = std::make_shared<Pair>(Pair{std::move(client), std::move(upstream)});
    asio::co_spawn(io, [pair]() -> asio::awaitable<void> { co_await pump(pair->upstream, pair->client); },
                   asio::detached);
    co_await pump(pair->client, pair->upstream);
  }
};

Socks5Proxy::Socks5Proxy(Socks5ProxyOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port));
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

Socks5Proxy::~Socks5Proxy() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

uint16_t Socks5Proxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<Socks5Connect> Socks5Proxy::connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

int Socks5Proxy::greetings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->greetings;
}

int Socks5Proxy::logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}

}  // namespace mavo::tools

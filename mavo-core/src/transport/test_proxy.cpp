/*
 * Checks whether a SOCKS5 proxy is reachable and accepts the given login, within a four-second
 * limit. test_proxy starts the deadline and runs probe, which stops at the first failed step, so
 * name lookup, connection and handshake share one time budget.
 */
#include <memory>

#include "deadline_socket.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The greeting and, when asked for, the RFC 1929 login; no CONNECT.
asio::awaitable<bool> probe(detail::DeadlineSocket& st, std::string host, uint16_t port, const std::string& user,
                            const std::string& password) {
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  auto& socket = st.socket;
  auto results = co_await st.resolver.async_resolve(host, std::to_string(port), tok);
  if (ec) co_return false;
  co_await asio::async_connect(socket, results, tok);
  if (ec) co_return false;
  // With a user name both methods are offered, none (0) and login (2), so a proxy that needs no
  // password also passes.
  std::vector<uint8_t> greeting = user.empty() ? std::vector<uint8_t>{5, 1, 0} : std::vector<uint8_t>{5, 2, 0, 2};
  co_await asio::async_write(socket, asio::buffer(greeting), tok);
  if (ec) co_return false;
  uint8_t choice[2];
  co_await asio::async_read(socket, asio::buffer(choice), tok);
  if (ec || choice[0] != 5) co_return false;
  // Without a login round the test passes on method 0 alone; a proxy picking 2 when no user was
  // given fails.
  if (!(choice[1] == 2 && !user.empty())) co_return choice[1] == 0;
  // Both lengths are sent as single bytes, so longer values cannot be expressed.
  if (user.size() > 255 || password.size() > 255) co_return false;
  std::vector<uint8_t> login = {1, static_cast<uint8_t>(user.size())};
  login.insert(login.end(), user.begin(), user.end());
  login.push_back(static_cast<uint8_t>(password.size()));
  login.insert(login.end(), password.begin(), password.end());
  co_await asio::async_write(socket, asio::buffer(login), tok);
  if (ec) co_return false;
  uint8_t status[2];
  co_await asio::async_read(socket, asio::buffer(status), tok);
  co_return !ec && status[1] == 0;
}

}  // namespace

asio::awaitable<bool> test_proxy(std::string host, uint16_t port, std::string user, std::string password) {
  auto st = detail::DeadlineSocket::start(co_await asio::this_coro::executor, std::chrono::seconds(4));
  bool ok = co_await probe(*st, std::move(host), port, user, password);
  st->finish();
  // A probe that succeeds just as the deadline fires still counts as failed.
  co_return ok && !st->expired;
}

}  // namespace mavo::core

/*
 * Parses target addresses and opens a tunnel through a SOCKS5 proxy on a socket that is already
 * connected to that proxy. socks5_connect parses the target before any traffic, then exchanges the
 * greeting, the CONNECT request and the reply in strict order. On success the socket stands at the
 * first tunnelled byte; after an error the handshake may have stopped midway, so the socket should
 * not be reused. No time limit is set here, so the caller has to bound it.
 */
#include "mavo/core/transport/socks5.h"

#include <charconv>

namespace mavo::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<uint16_t> parse_port(std::string_view s, bool plus_allowed) {
  // The sign is removed before the length check, so "+65535" passes where a plus is allowed.
  if (plus_allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  // Five digits at most keep v at or below 99999, so the arithmetic cannot overflow before the
  // range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

const char* reply_text(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

// Accepts literal addresses and does no name lookup. IPv6 needs brackets: in "[::1]:443" the
// bracket closes at index 4, giving host "::1" and port "443". Without brackets the host is read
// as IPv4, so "::1:443" is refused.
std::optional<tcp::endpoint> parse_ip_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    auto p = parse_port(port, false);
    if (ec || !p) return std::nullopt;
    return tcp::endpoint(a, *p);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  auto p = parse_port(port, false);
  if (ec || !p) return std::nullopt;
  return tcp::endpoint(a, *p);
}

std::expected<SocksTarget, std::string> parse_socks_target(std::string_view target) {
  // Literals are tried first so that they are sent as raw addresses; whatever fails that test is
  // treated as a name for the proxy to resolve.
  if (auto ep = parse_ip_port(target)) return SocksTarget{ep->address(), ep->port()};
  auto colon = target.rfind(':');
  auto port = colon == std::string_view::npos ? std::nullopt : parse_port(target.substr(colon + 1), true);
  if (!port) return std::unexpected("Target address is invalid: invalid address format");
  std::string_view name = target.substr(0, colon);
  // The request stores the name's length in one byte, so 255 is the longest that fits.
  if (name.size() > 255) return std::unexpected("Target address is invalid: overlong domain");
  return SocksTarget{std::string(name), *port};
}

asio::awaitable<std::expected<void, std::string>> socks5_connect(tcp::socket& socket, std::string_view target_text) {
  auto target = parse_socks_target(target_text);
  if (!target) co_return std::unexpected(target.error());
  boost::system::error_code ec;
  // Each awaited operation overwrites ec instead of throwing, so it must be tested before the next
  // one starts.
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  // Version 5 with one method on offer, 0, which means no authentication; a proxy that insists on
  // a login is rejected below.
  const uint8_t greeting[] = {0x05, 0x01, 0x00};
  co_await asio::async_write(socket, asio::buffer(greeting), tok);
  if (ec) co_return std::unexpected(ec.message());
  uint8_t choice[2];
  co_await asio::async_read(socket, asio::buffer(choice), tok);
  if (ec) co_return std::unexpected(ec.message());
  if (choice[0] != 0x05) co_return std::unexpected("Invalid response version");
  if (choice[1] != 0x00) co_return std::unexpected("No acceptable auth methods");

  std::vector<uint8_t> req = {0x05, 0x01, 0x00};
  if (const auto* a = std::get_if<asio::ip::address>(&target->host)) {
    if (a->is_v4()) {
      req.push_back(0x01);
      auto b = a->to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(0x04);
      auto b = a->to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
  } else {
    const auto& name = std::get<std::string>(target->host);
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(name.size()));
    req.insert(req.end(), name.begin(), name.end());
  }
  // The port goes high byte first: 443 is sent as 0x01, 0xBB.
  req.push_back(static_cast<uint8_t>(target->port >> 8));
  req.push_back(static_cast<uint8_t>(target->port));
  co_await asio::async_write(socket, asio::buffer(req), tok);
  if (ec) co_return std::unexpected(ec.message());

  uint8_t head[4];
  co_await asio::async_read(socket, asio::buffer(head), tok);
  if (ec) co_return std::unexpected(ec.message());
  if (head[0] != 0x05) co_return std::unexpected("Invalid response version");
  if (head[1] != 0x00) co_return std::unexpected(reply_text(head[1]));
  // The bound address that follows is read and dropped.
  size_t rest = 0;
  if (head[3] == 0x01) {
    rest = 4 + 2;
  } else if (head[3] == 0x04) {
    rest = 16 + 2;
  } else if (head[3] == 0x03) {
    uint8_t len;
    co_await asio::async_read(socket, asio::buffer(&len, 1), tok);
    if (ec) co_return std::unexpected(ec.message());
    // For names the first byte gives the length: 9 means 11 more bytes, name and port together.
    rest = size_t{len} + 2;
  } else {
    co_return std::unexpected("Unknown address type");
  }
  std::vector<uint8_t> bound(rest);
  co_await asio::async_read(socket, asio::buffer(bound), tok);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace mavo::core

#pragma once
// Our SOCKS5 client (RFC 1928): the no-authentication method and CONNECT.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "mavo/wire/asio.h"

namespace mavo::core {

// An IP address and port: "192.0.2.1:443" or "[2001:db8::1]:443"; never a host name.
std::optional<boost::asio::ip::tcp::endpoint> parse_ip_port(std::string_view text);

struct SocksTarget {
  std::variant<boost::asio::ip::address, std::string> host;  // address, or a name the proxy resolves
  uint16_t port = 0;
};
std::expected<SocksTarget, std::string> parse_socks_target(std::string_view target);

// Greets the proxy on `socket` (already connected) offering no authentication, then asks
// it to CONNECT to `target`. Gives the failure's text.
boost::asio::awaitable<std::expected<void, std::string>> socks5_connect(boost::asio::ip::tcp::socket& socket,
                                                                        std::string_view target);

}  // namespace mavo::core

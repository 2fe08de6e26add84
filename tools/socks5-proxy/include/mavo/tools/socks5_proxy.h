#pragma once
// A small SOCKS5 proxy (RFC 1928, RFC 1929) on 127.0.0.1, run on a thread of its own.
// It connects only to loopback: a name other than "localhost" is refused.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavo::tools {

struct Socks5ProxyOptions {
  // When set, the proxy insists on user/password authentication with these.
  std::optional<std::pair<std::string, std::string>> credentials;
  // The port to listen on; 0 lets the system choose.
  uint16_t port = 0;
  // Names or addresses it sends to another loopback address (a route only it knows).
  std::map<std::string, std::string> hosts = {};
};

// What a client asked for in one CONNECT.
struct Socks5Connect {
  uint8_t address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;          // the address as text, or the name as sent
  uint16_t port = 0;
};

class Socks5Proxy {
 public:
  // Fails (throws) only when the port cannot be bound.
  explicit Socks5Proxy(Socks5ProxyOptions options = {});
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  uint16_t port() const;
  std::vector<Socks5Connect> connects() const;
  // Client greetings seen, and logins that were checked (accepted or not).
  int greetings() const;
  int logins() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mavo::tools

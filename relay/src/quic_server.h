#pragma once
// QUIC with TLS 1.3 (ngtcp2 over GnuTLS): one request frame and one reply frame per
// bidirectional stream. Clients that offer no ALPN are accepted.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "mavo/relay/error.h"
#include "mavo/relay/server.h"
#include "mavo/relay/service.h"

namespace mavo::relay {

class QuicServer {
 public:
  static std::expected<std::shared_ptr<QuicServer>, RelayError> start(
      boost::asio::io_context& ioc, const Endpoint& at, const std::filesystem::path& cert_pem,
      const std::filesystem::path& key_pem, RelayService& service, QuicLimits limits);
  virtual ~QuicServer() = default;
  virtual uint16_t port() const = 0;
  // New connections are refused from now on; open ones go on.
  virtual void stop_accepting() = 0;
  // Closes every connection and the socket.
  virtual void close() = 0;
};

}  // namespace mavo::relay

#pragma once
// The relay stand-in: HTTPS, plain HTTP, QUIC and framed TCP in front of one service,
// run on a thread of its own. Tests start it in-process on port 0.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "mavo/relay/error.h"
#include "mavo/relay/frames.h"

namespace mavo::relay {

struct Endpoint {
  std::string host;  // an IP address
  uint16_t port = 0;
};

// "127.0.0.1:8443" or "[::1]:8443".
std::optional<Endpoint> parse_endpoint(std::string_view text);

// What one QUIC peer, and all of them together, may make the relay hold.
struct QuicLimits {
  size_t max_connections = 256;  // more are refused
  uint64_t max_streams = 100;    // open at once per connection
  // Request bytes received but not yet answered: a stream that would go past either
  // bound is refused with Nack, and so is one still unfinished after `stream_timeout`.
  size_t max_buffered_per_connection = 4 * kMaxRequestFrame;
  size_t max_buffered_total = 64 * kMaxRequestFrame;
  std::chrono::seconds stream_timeout{60};
};

struct RelayConfig {
  std::filesystem::path data_dir;
  std::optional<Endpoint> https_listen;
  std::optional<Endpoint> http_listen;  // plain HTTP, refused on non-loopback addresses
  std::optional<Endpoint> quic_listen;
  std::optional<Endpoint> frames_listen;
  // PEM files; both empty means a self-signed certificate for "localhost" kept in data_dir.
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // A channel list served as it is, signed with the Ed25519 seed (hex) in the key file.
  std::filesystem::path channels_file;
  std::filesystem::path channels_key_file;
  const base::Clock* clock = nullptr;  // the system clock when null
  // One line per request; standard error when empty.
  std::function<void(std::string_view)> log;
  // Told the number of requests held open each time it changes (none: nobody is told).
  std::function<void(size_t)> waits_watch;
  // Open connections per TCP listener; more wait to be accepted.
  size_t max_connections = 1024;
  // How long a TCP connection may sit idle between requests, and how long a request
  // may take to arrive once begun.
  std::chrono::seconds idle_timeout{60};
  QuicLimits quic;
};

class RelayServer {
 public:
  static std::expected<std::unique_ptr<RelayServer>, RelayError> start(RelayConfig config);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The ports actually bound (0 for a listener that was not asked for).
  uint16_t https_port() const;
  uint16_t http_port() const;
  uint16_t quic_port() const;
  uint16_t frames_port() const;
  // The certificate in use, as PEM, and as DER when the relay made it itself.
  const std::filesystem::path& cert_pem() const;
  const std::filesystem::path& cert_der() const;

  // Requests held open now, waiting for a blob or an update (any thread may ask).
  size_t waiting_requests() const;

  // Closes the listeners, answers open waits empty, closes the connections once their
  // replies are out (or after a short grace) and joins the thread.
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavo::relay

#pragma once
// The relay transport of relay frames over plain TCP through a SOCKS5 proxy: one
// connection per operation, no TLS of its own.
#include "mavo/core/transport/relay_transport.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

class TunnelTransport final : public FrameTransport {
 public:
  // Nothing is checked or opened here; each exchange runs on its caller's executor.
  TunnelTransport(std::string target, std::optional<crypto::Signer> signer, boost::asio::ip::tcp::endpoint proxy)
      : FrameTransport(std::move(signer)), target_(std::move(target)), proxy_(proxy) {}

  Task<CoreResult<wire::RelayReply>> exchange(wire::RelayRequest request, std::chrono::milliseconds deadline) const override;

  const std::string& target() const { return target_; }
  std::string address() const override { return "socks:" + target_; }
  const boost::asio::ip::tcp::endpoint& proxy() const { return proxy_; }

 private:
  std::string target_;
  boost::asio::ip::tcp::endpoint proxy_;
};

// The tunnel exchange proper, on an open stream (what `exchange` does after the SOCKS
// handshake); the relay side's tests use it too.
Task<CoreResult<wire::RelayReply>> tunnel_exchange(boost::asio::ip::tcp::socket& socket, const wire::RelayRequest& request);

}  // namespace mavo::core

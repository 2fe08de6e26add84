#pragma once
// The relay transport over one QUIC connection: one bidirectional stream per
// operation. The relay's certificate is trusted only as the one given.
#include <memory>

#include "mavo/core/transport/relay_transport.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

namespace detail {
class QuicConnection;
}

class QuicTransport final : public FrameTransport {
 public:
  // Opens the connection and waits for its handshake; the QUIC idle time-out bounds it.
  static Task<CoreResult<std::unique_ptr<QuicTransport>>> connect(boost::asio::ip::udp::endpoint relay,
                                                                  base::Bytes cert_der,
                                                                  std::optional<crypto::Signer> signer);
  ~QuicTransport() override;

  Task<CoreResult<wire::RelayReply>> exchange(wire::RelayRequest request, std::chrono::milliseconds deadline) const override;
  std::string address() const override { return address_; }

 private:
  QuicTransport(std::shared_ptr<detail::QuicConnection> conn, std::optional<crypto::Signer> signer);
  std::shared_ptr<detail::QuicConnection> conn_;
  std::string address_;
};

// One exchange with the default deadline of the request.
Task<CoreResult<wire::RelayReply>> quic_exchange(const QuicTransport& transport, wire::RelayRequest request);

}  // namespace mavo::core

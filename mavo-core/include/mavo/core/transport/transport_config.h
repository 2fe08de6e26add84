#pragma once
// Which transport the next account session uses, and the build of that transport.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/relay_transport.h"

namespace mavo::core {

struct TransportHttp {
  bool operator==(const TransportHttp&) const = default;
};
struct TransportQuic {
  std::string addr;
  std::string cert_path;
  bool operator==(const TransportQuic&) const = default;
};
struct TransportSocks {
  std::string socks;
  std::string target;
  bool operator==(const TransportSocks&) const = default;
};
using TransportConfig = std::variant<TransportHttp, TransportQuic, TransportSocks>;

nlohmann::ordered_json transport_config_json(const TransportConfig& config);
// Gives the argument error's text when the value is no TransportConfig.
std::expected<TransportConfig, std::string> transport_config_from_json(const nlohmann::json& value);

class TransportState {
 public:
  TransportConfig get() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  void set(TransportConfig config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }

 private:
  mutable std::mutex mu_;
  TransportConfig config_ = TransportHttp{};
};

// Commands.
nlohmann::ordered_json get_transport(const TransportState& state);
std::expected<void, std::string> set_transport(TransportState& state, const nlohmann::json& config);

// Builds the relay transport of an account session from the settings in memory.
Task<std::expected<std::unique_ptr<RelayTransport>, std::string>> connect_transport(
    std::optional<crypto::Signer> signer, const RelayState& relay, const ProxyState& proxy,
    const TransportState& transport);

}  // namespace mavo::core

#pragma once
// The transport sidecar: an outside proxy program run as a child with a configuration
// we write, opening a SOCKS5 inbound on 127.0.0.1. While it answers, ProxyState points
// every relay request at it. At most one runs at a time.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

struct RunningSidecar {
  pid_t pid = -1;
  std::filesystem::path config_path;
};

// How long start_tunnel waits for the SOCKS port: attempts, with a pause after each miss.
struct SocksWait {
  int attempts = 40;
  std::chrono::milliseconds pause{200};
};

class TunnelState {
 public:
  explicit TunnelState(SocksWait wait = {}) : wait_(wait) {}
  // A sidecar still running is stopped, and the private folder of its configuration
  // removed, when the state goes away at exit.
  ~TunnelState();
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;

  // Whether a sidecar is recorded (not whether it is still alive).
  bool running() const;
  std::optional<RunningSidecar> current() const;
  const SocksWait& socks_wait() const { return wait_; }

 private:
  friend void stop_tunnel(TunnelState&, ProxyState&);
  friend boost::asio::awaitable<std::expected<void, std::string>> start_tunnel(TunnelState&, ProxyState&,
                                                                               std::string, uint16_t);
  // The configuration file's path in a folder only this user can enter, made on first use.
  std::expected<std::filesystem::path, std::string> config_path();
  void stop_locked();

  mutable std::mutex mu_;
  std::optional<RunningSidecar> sidecar_;
  // One start at a time: they share the configuration file's name.
  std::atomic<bool> starting_{false};
  std::filesystem::path folder_;
  SocksWait wait_;
};

// The program: MAVO_SINGBOX when set and not empty, "mavo-transport" beside the
// executable or in its "modules" folder, else "sing-box" from the search path.
std::string find_sidecar_program();

boost::asio::awaitable<std::expected<void, std::string>> start_tunnel(TunnelState& tunnel, ProxyState& proxy,
                                                                      std::string config, uint16_t socks_port);
// Never fails; empties ProxyState even when nothing ran.
void stop_tunnel(TunnelState& tunnel, ProxyState& proxy);

}  // namespace mavo::core

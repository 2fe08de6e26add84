#pragma once
// What the connection tests share: a private folder, a recorded log, a channel-list key
// pair, the stand-in sidecar and the relay stand-in with a signed list.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../net/fakes.h"
#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/connect/connect_handle.h"
#include "mavo/core/log.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::test {

namespace fs = std::filesystem;

inline asio::awaitable<int> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}
// `run` for a task without a result.
inline void run_void(asio::awaitable<void> task) { run(finished(std::move(task))); }

inline fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "mavo-connect-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every log line while it lives, as "LEVEL tag: message".
class RecordedLog {
 public:
  RecordedLog() {
    core::set_log_writer([this](core::LogLevel level, std::string_view tag, std::string_view message) {
      static const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG"};
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(names[static_cast<int>(level)]) + " " + std::string(tag) + ": " +
                       std::string(message));
    });
  }
  ~RecordedLog() { core::set_log_writer({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A channel-list signing key made for the test.
struct ChannelKey {
  std::array<uint8_t, 32> seed = base::random_array<32>();
  crypto::SigningKey key = crypto::ed25519_signing_key(seed);
  std::string seed_hex() const { return base::hex_encode(seed); }
  std::string sign(std::string_view body) const {
    return base::base64_encode(crypto::sign_ed25519(key, base::to_bytes(body)));
  }
};

// The folder test's own data folder and key.
struct ConnectEnv {
  fs::path dir = fresh_dir();
  ChannelKey channel_key;
  core::RecordingEventSink events;
  core::ConnectHandle handle() {
    core::ConnectHandle h;
    h.events = &events;
    h.data_folder = [d = dir / "data"]() -> std::optional<fs::path> { return d; };
    h.channels_key = channel_key.key.public_key();
    return h;
  }
  ~ConnectEnv() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Points the program lookup at the stand-in sidecar for the test's lifetime.
struct StandInSidecar {
  StandInSidecar() { setenv("MAVO_SINGBOX", MAVO_TRANSPORT_STAND_IN, 1); }
  ~StandInSidecar() { unsetenv("MAVO_SINGBOX"); }
};

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A stand-in sidecar configuration with a SOCKS inbound on `port`.
inline nlohmann::json stand_in_config(uint16_t port, nlohmann::json stand_in = nullptr) {
  nlohmann::json c = {{"inbounds", {{{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
                      {"outbounds", {{{"type", "direct"}}}}};
  if (!stand_in.is_null()) c["stand_in"] = std::move(stand_in);
  return c;
}

}  // namespace mavo::test

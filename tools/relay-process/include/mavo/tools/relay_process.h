#pragma once
// The relay stand-in as a child process listening on 127.0.0.1 with ports chosen by
// the system: plain HTTP, QUIC and frames over TCP.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mavo::tools {

class RelayProcess {
 public:
  // Where the relay program is expected in this build.
  static std::filesystem::path program();
  static bool available();

  // Starts the program on `data_dir` (kept across restarts) and waits for its ports;
  // `extra_args` are added to its command line. With "--report-waits" among them, the
  // program's output is read on for `waiting_requests`.
  static std::expected<std::unique_ptr<RelayProcess>, std::string> start(const std::filesystem::path& data_dir,
                                                                         std::vector<std::string> extra_args = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  uint16_t http_port() const { return http_; }
  uint16_t quic_port() const { return quic_; }
  uint16_t frames_port() const { return frames_; }
  const std::filesystem::path& cert_der() const { return cert_der_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_); }

  // Requests the relay holds open now, by everything it has said so far: what it said
  // before answering a request is counted once that answer came (any thread may ask).
  size_t waiting_requests() const;

  // SIGTERM, then waits for the process.
  void stop();

 private:
  RelayProcess() = default;
  int pid_ = -1;
  // The program's output after its ports, read as it comes and whenever asked.
  mutable std::mutex said_mutex_;
  mutable int said_fd_ = -1;
  mutable std::string said_;
  mutable size_t waiting_ = 0;
  std::thread reader_;
  // Takes what is there to read; false once the output has ended.
  bool read_said() const;
  uint16_t http_ = 0, quic_ = 0, frames_ = 0;
  std::filesystem::path cert_der_;
};

}  // namespace mavo::tools

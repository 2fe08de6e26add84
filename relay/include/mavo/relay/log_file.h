#pragma once
// The relay's log as a file that cannot grow without bound: when a line would take it
// past its size, it becomes "{name}.1" (replacing the older one) and a new file begins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "mavo/relay/error.h"

namespace mavo::relay {

inline constexpr uint64_t kDefaultLogBytes = 8 << 20;

class LogFile {
 public:
  static std::expected<std::shared_ptr<LogFile>, RelayError> open(std::filesystem::path path,
                                                                  uint64_t max_bytes = kDefaultLogBytes);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the line with a UTC time stamp in front; safe from any thread.
  void write(std::string_view line);

 private:
  LogFile(std::filesystem::path path, uint64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  bool reopen(bool truncate);

  std::filesystem::path path_;
  uint64_t max_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// "2026-12-16 01:02:03Z ", the stamp in front of each line.
std::string log_stamp();

}  // namespace mavo::relay

#pragma once
// The diagnostics log: "log" in the log folder, rotated to "log.1" at 512 KiB. Lines
// are dropped until the setup step installs the logger. Never log secrets or message
// text here, not even at DEBUG.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::desktop {

enum class Level { Error, Warn, Info, Debug };

inline constexpr uint64_t kLogRotateBytes = 0x80000;

// "YYYY-MM-DD hh:mm:ssZ" of the given seconds since 1970 (negative counts as 0).
std::string utc_timestamp_at(int64_t seconds);
std::string utc_timestamp();
std::string format_log_line(std::string_view time, Level level, std::string_view tag, std::string_view message);

class Logger {
 public:
  Logger(std::filesystem::path folder, bool verbose);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(Level level, std::string_view tag, std::string_view message);
  bool verbose() const { return verbose_.load(); }
  void set_verbose(bool on) { verbose_.store(on); }
  const std::filesystem::path& folder() const { return folder_; }
  // Writes or removes "debug.on" under the lock, so concurrent switches stay ordered.
  void write_marker(bool on);
  uint64_t written() const;

 private:
  void open_file();  // with mu_ held

  std::filesystem::path folder_;
  std::atomic<bool> verbose_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t written_ = 0;
};

// Set once per process by the setup step.
void install_logger(std::unique_ptr<Logger> logger);
Logger* logger();
void reset_logger_for_tests();

void log_line(Level level, std::string_view tag, std::string_view message);
void log_line_owned(Level level, std::string_view tag, std::string message);
std::optional<std::filesystem::path> log_folder();

// The last min(lines, 2000) lines of "log" in the folder, joined with "\n"; empty when
// the file cannot be read or is not UTF-8.
std::string log_tail(const std::filesystem::path& folder, uint64_t lines);

bool is_valid_utf8(std::string_view text);

}  // namespace mavo::desktop

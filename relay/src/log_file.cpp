/*
 * Appends stamped lines to a file with a size cap, keeping one older file beside it. Opening reads
 * the present size from the file, and each write adds to that count. A line that would pass the
 * cap first moves the file to the same name with ".1". `write` holds a mutex over both descriptor
 * and count.
 */
#include "mavo/relay/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace mavo::relay {

std::string log_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ ", &tm);
  return stamp;
}

std::expected<std::shared_ptr<LogFile>, RelayError> LogFile::open(std::filesystem::path path, uint64_t max_bytes) {
  std::shared_ptr<LogFile> log(new LogFile(std::move(path), max_bytes));
  if (!log->reopen(false)) {
    return std::unexpected(RelayError{"cannot open the log " + log->path_.string() + ": " + std::strerror(errno)});
  }
  return log;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::reopen(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void LogFile::write(std::string_view line) {
  std::string out = log_stamp();
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(mu_);
  // An empty file is not rotated, so a line longer than the cap is still written. With a cap of
  // 100 and 80 bytes held, 20 more fit and 21 rotate first.
  if (size_ > 0 && size_ + out.size() > max_) {
    std::error_code ec;
    std::filesystem::rename(path_, path_.string() + ".1", ec);
    // Without the rename the file is started again in place: the cap holds either way.
    if (!reopen(true)) return;
  }
  if (fd_ < 0) return;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk costs the line, never the relay
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
}

}  // namespace mavo::relay

/*
 * Keeps one process-wide Logger that appends timestamped lines to "log" in its folder and moves
 * that file to "log.1" when it reaches kLogRotateBytes. log_line and log_line_owned do nothing
 * until install_logger has run; after that they reach the logger through an atomic pointer, and
 * the logger's own mutex puts the writes in order. log_tail works apart from the logger and reads
 * the file back from a given folder.
 */
#include "mavo/desktop/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

std::mutex g_logger_mu;
std::unique_ptr<Logger> g_logger;
// Points at the object g_logger owns, so that logging need not take g_logger_mu. It is stored
// after ownership is settled and cleared before the object is destroyed.
std::atomic<Logger*> g_logger_ptr{nullptr};

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

// Second 0 gives z 719468, era 4, doe 135080, yoe 369 and y 1969. Then doy 306 gives mp 10, so day
// 1 of month 1, and the last step raises the year to 1970. Negative input is treated as 0.
std::string utc_timestamp_at(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  // Civil date from a day count (proleptic Gregorian), counting from 0000-03-01.
  int64_t z = days + 719468;
  // An era is 400 years or 146097 days, after which the leap-year pattern repeats.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365: one per 1460 days, except at the
  // century, and again at the end of the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year; mp 10 and 11 are
  // January and February of the next civil year.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  return buf;
}

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string format_log_line(std::string_view time, Level level, std::string_view tag, std::string_view message) {
  std::string line;
  // The 10 covers two spaces, the five-wide level, the colon with its space, and the newline that
  // Logger::write adds.
  line.reserve(time.size() + tag.size() + message.size() + 10);
  line.append(time).append(" ");
  std::string_view lv = level_text(level);
  // No level text is longer than five characters, so the subtraction cannot wrap; "WARN" gets one
  // space. A longer name would need a wider column here.
  line.append(lv).append(5 - lv.size(), ' ');
  line.append(" ").append(tag).append(": ").append(message);
  return line;
}

Logger::Logger(fs::path folder, bool verbose) : folder_(std::move(folder)), verbose_(verbose) {
  std::lock_guard lock(mu_);
  open_file();
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must hold mu_, since fd_ and written_ change here. An existing file keeps its size as
// the starting count, so the rotation limit holds across restarts. If the open fails, fd_ becomes
// -1 and write drops its lines.
void Logger::open_file() {
  fs::path path = folder_ / "log";
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  written_ = ec ? 0 : size;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void Logger::write(Level level, std::string_view tag, std::string_view message) {
  if (level == Level::Debug && !verbose()) return;
  // The line is built before the lock is taken, which keeps the lock short; two threads may
  // therefore land in the file slightly out of time order.
  std::string line = format_log_line(utc_timestamp(), level, tag, message);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) written_ += line.size();
  }
  // The rename replaces an earlier "log.1", so one old file is kept at most. open_file then starts
  // a new "log" and resets the count; after a failed rename it finds the same large file, and the
  // next write tries again.
  if (written_ >= kLogRotateBytes) {
    std::error_code ec;
    fs::rename(folder_ / "log", folder_ / "log.1", ec);  // a failure leaves the file growing
    open_file();
  }
}

void Logger::write_marker(bool on) {
  std::lock_guard lock(mu_);
  fs::path marker = folder_ / "debug.on";
  std::error_code ec;
  if (on) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << '1';
  } else {
    fs::remove(marker, ec);
  }
}

uint64_t Logger::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void install_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mu);
  // A second logger is destroyed with the parameter, and the first stays in use.
  if (g_logger) return;  // set once
  g_logger = std::move(logger);
  g_logger_ptr.store(g_logger.get());
}

Logger* logger() { return g_logger_ptr.load(); }

// No other thread may still be using a pointer it got from logger(), because the object is
// destroyed here.
void reset_logger_for_tests() {
  std::lock_guard lock(g_logger_mu);
  g_logger_ptr.store(nullptr);
  g_logger.reset();
}

void log_line(Level level, std::string_view tag, std::string_view message) {
  if (Logger* l = logger()) l->write(level, tag, message);
}

void log_line_owned(Level level, std::string_view tag, std::string message) {
  if (Logger* l = logger()) l->write(level, tag, message);
}

std::optional<fs::path> log_folder() {
  if (Logger* l = logger()) return l->folder();
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 80 decodes to 0 in two
    // bytes, below 0x80, so it fails.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string log_tail(const fs::path& folder, uint64_t lines) {
  std::ifstream in(folder / "log", std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // One bad byte anywhere in the file makes the whole tail empty, not just the line it is in.
  if (!is_valid_utf8(text)) return "";
  uint64_t n = std::min<uint64_t>(lines, 2000);
  if (n == 0) return "";
  std::vector<std::string_view> all;
  std::string_view rest(text);
  // The views point into text, which must stay unchanged until out is built. "a\nb\n" gives two
  // lines, since the final newline leaves nothing behind it; asked for one line, the function
  // returns "b" without a newline.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t start = all.size() > n ? all.size() - n : 0;
  std::string out;
  for (size_t i = start; i < all.size(); ++i) {
    if (i > start) out.push_back('\n');
    out.append(all[i]);
  }
  return out;
}

}  // namespace mavo::desktop

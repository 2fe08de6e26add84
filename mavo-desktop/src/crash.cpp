/*
 * Leaves one line in a crash log when the process dies from a fatal signal, an uncaught exception
 * or an explicit panic. install_crash_hook() must run first for the signal and terminate paths,
 * since it stores the log path and registers both handlers; panic() works without it. The paths
 * share one line format: time, location, message. The signal path builds its line by hand in a
 * stack buffer, while the others use ordinary strings and also write to the program log.
 */
#include "mavo/desktop/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

// The signal handler may not allocate: the path is resolved when the hook is installed.
std::array<char, 4096> g_signal_crash_path{};
std::terminate_handler g_previous_terminate = nullptr;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Collects digits from the last to the first, then copies them reversed: 139 is gathered as "931"
// and written as "139". The loop runs once even for 0, which gives "0". A 64-bit value has at most
// 20 digits, so tmp is large enough. No terminating zero is written; the caller adds the returned
// length.
size_t put_decimal(char* out, uint64_t value) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

size_t put_text(char* out, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

void on_fatal_signal(int sig) {
  if (g_signal_crash_path[0]) {
    // The longest line is well under this size: 36 characters of fixed text, up to 20 digits of
    // time, a short signal number and three single characters. Recheck the sum when the text
    // changes.
    char line[160];
    size_t n = 0;
    line[n++] = '[';
    time_t now = std::time(nullptr);
    n += put_decimal(line + n, now > 0 ? static_cast<uint64_t>(now) : 0);
    n += put_text(line + n, "] panic at <signal>:0: fatal signal ");
    n += put_decimal(line + n, static_cast<uint64_t>(sig));
    line[n++] = '\n';
    int fd = ::open(g_signal_crash_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, line, n);
      (void)ignored;
      ::close(fd);
    }
  }
  // The default action has to be back before the signal is raised again, or this handler would be
  // entered once more. The process then ends with the signal's own status.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void on_terminate() {
  std::string message = "panic";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  write_crash_log("<unknown>:0", message);
  log_line_owned(Level::Error, "panic", "<unknown>:0: " + message);
  // Keep the signal handler from writing a second line for the abort that follows.
  g_signal_crash_path[0] = '\0';
  // The handler that was installed before gets its turn; abort() covers the case where there was
  // none or it returned.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::optional<fs::path> crash_log_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "mavo-crash.log";
}

// Works as best it can: with no data folder, or a file that cannot be opened, it returns silently,
// since a process that is already failing has nowhere to report this. Append mode keeps earlier
// crash lines.
void write_crash_log(std::string_view location, std::string_view message) {
  auto path = crash_log_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  time_t now = std::time(nullptr);
  std::string line = "[" + std::to_string(now > 0 ? now : 0) + "] panic at " + std::string(location) + ": " +
                     std::string(message) + "\n";
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void install_crash_hook() {
  if (auto path = crash_log_path()) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    const std::string& s = path->native();
    // Strictly less leaves room for the terminating zero. A longer path is not cut: the buffer
    // stays empty, and on_fatal_signal() then skips writing and only re-raises.
    if (s.size() < g_signal_crash_path.size()) {
      std::memcpy(g_signal_crash_path.data(), s.c_str(), s.size() + 1);
    }
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kFatalSignals) std::signal(sig, on_fatal_signal);
}

void panic(std::string message, std::source_location where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  write_crash_log(location, message);
  log_line_owned(Level::Error, "panic", location + ": " + message);
  std::fprintf(stderr, "thread 'main' panicked at %s:\n%s\n", location.c_str(), message.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors, exit handlers or terminate handler, so the line written above is
  // the only one for this panic. It need not flush streams either, hence the fflush before it.
  std::_Exit(101);
}

}  // namespace mavo::desktop

/*
 * Runs the transport program as a child process and points the proxy setting at its local SOCKS
 * port while it is up. A start stops the previous child, writes the config into a private folder,
 * forks, then polls the port and sets the proxy only once it answers. The child's record and the
 * folder are guarded by mu_, while starting_ makes whole starts take turns, since a start suspends
 * between its steps and cannot hold the mutex throughout.
 */
#include "mavo/core/connect/tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/core/log.h"

extern char** environ;

namespace mavo::core {
namespace {

namespace asio = boost::asio;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// The file at `path` exists (a file or a folder).
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A bare name is looked up on PATH here, before forking, so the child only has to exec.
std::string resolve_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t cut = rest.find(':');
    std::string dir(rest.substr(0, cut));
    // An empty PATH entry means the current directory, so "::" in the middle of the list yields
    // "./program".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // With no match the bare name goes back, and execve in the child decides and reports the
    // error.
    if (cut == std::string_view::npos) return program;
    rest.remove_prefix(cut + 1);
  }
}

// Starts the program with "run -c FILE". The child dies with us (it must not outlive the
// messenger holding a proxy open) and inherits only the standard streams.
std::expected<pid_t, int> spawn(const std::string& program, const std::filesystem::path& config) {
  std::string exe = resolve_on_path(program);
  std::vector<std::string> args = {program, "run", "-c", config.string()};
  // These pointers refer into args, which must stay alive and unchanged until the exec. Both are
  // built before the fork because allocating in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  // Tells a failed exec from a successful one. Success closes the write end through O_CLOEXEC and
  // the parent reads 0 bytes; failure sends errno, so the parent reads exactly sizeof err.
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return std::unexpected(err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come.
    if (getppid() != parent) _exit(127);
    // Marks the descriptors instead of closing them, so the report pipe can still carry an exec
    // error.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(exe.c_str(), argv.data(), environ);
    int err = errno;
    ssize_t w = write(report[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  // The parent's own copy of the write end must go first, or the read below would never see end of
  // file.
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof err) {
    int status;
    // The child has already given up, so it is reaped here and leaves no zombie.
    waitpid(pid, &status, 0);
    return std::unexpected(err);
  }
  return pid;
}

// Leaves error empty on success; otherwise it holds the first failure, which a later close error
// does not overwrite.
void write_config(const std::filesystem::path& path, const std::string& text, std::string& error) {
  // Replaced, never reused: a file someone else made at this name is never written into.
  unlink(path.c_str());
  // O_EXCL fails if the name reappeared after the unlink, and mode 0600 keeps the config private
  // to this user.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = os_error(errno);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) {
      error = os_error(n < 0 ? errno : EIO);
      break;
    }
    // Writes may be partial: if 6 of 10 bytes went out, the next round starts at offset 6 with 4
    // left.
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error.empty()) error = os_error(errno);
}

// Tests only that a TCP connection is accepted; no SOCKS handshake is made.
asio::awaitable<bool> port_answers(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  s.close(ignored);
  co_return !ec;
}

}  // namespace

TunnelState::~TunnelState() {
  std::lock_guard lock(mu_);
  stop_locked();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool TunnelState::running() const {
  std::lock_guard lock(mu_);
  return sidecar_.has_value();
}

std::optional<RunningSidecar> TunnelState::current() const {
  std::lock_guard lock(mu_);
  return sidecar_;
}

// The folder is made on first use and kept for later starts, so the path stays the same until the
// destructor removes it.
std::expected<std::filesystem::path, std::string> TunnelState::config_path() {
  std::lock_guard lock(mu_);
  if (folder_.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // mkdtemp makes the folder exclusively, readable by this user alone.
    std::string pattern = (tmp / "mavo-transport-XXXXXX").string();
    // Replaces the XXXXXX in pattern in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) return std::unexpected(os_error(errno));
    folder_ = pattern;
  }
  return folder_ / ("mavo-transport-" + std::to_string(getpid()) + ".json");
}

// The caller must hold mu_. Does nothing when no child is recorded, so repeated stops are
// harmless.
void TunnelState::stop_locked() {
  if (!sidecar_) return;
  RunningSidecar s = std::move(*sidecar_);
  sidecar_.reset();
  kill(s.pid, SIGKILL);
  int status;
  // Until it is reaped the child keeps its pid, so the kill above cannot reach an unrelated
  // process. The wait also ensures the old child is gone before a new one starts.
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  log_line(LogLevel::Info, "tunnel", "stopped");
  std::error_code ignored;
  std::filesystem::remove(s.config_path, ignored);
}

void stop_tunnel(TunnelState& tunnel, ProxyState& proxy) {
  {
    std::lock_guard lock(tunnel.mu_);
    tunnel.stop_locked();
  }
  // Set after mu_ is released, so the two objects are never locked together here.
  proxy.set(std::nullopt);
}

// The environment variable wins if not empty, then a program beside the executable, then one in
// its modules folder. The last resort is a bare name, which spawn looks up on PATH.
std::string find_sidecar_program() {
  if (const char* env = std::getenv("MAVO_SINGBOX"); env && *env) return env;
  if (auto dir = executable_folder()) {
    if (present(*dir / "mavo-transport")) return (*dir / "mavo-transport").string();
    if (present(*dir / "modules" / "mavo-transport")) return (*dir / "modules" / "mavo-transport").string();
  }
  return "sing-box";
}

// The config must open its SOCKS inbound on socks_port, as that is the port polled and given to
// the proxy. An error return leaves the proxy unset and no child recorded.
asio::awaitable<std::expected<void, std::string>> start_tunnel(TunnelState& tunnel, ProxyState& proxy,
                                                               std::string config, uint16_t socks_port) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Overlapping starts take turns; the later one then replaces the earlier's sidecar.
  while (tunnel.starting_.exchange(true)) {
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Gives the turn back on every way out, including each early co_return.
  struct Turn {
    std::atomic<bool>& flag;
    ~Turn() { flag = false; }
  } turn{tunnel.starting_};

  stop_tunnel(tunnel, proxy);
  auto path = tunnel.config_path();
  if (!path) co_return std::unexpected("не записать конфиг транспорта: " + path.error());
  std::string write_error;
  write_config(*path, config, write_error);
  if (!write_error.empty()) co_return std::unexpected("не записать конфиг транспорта: " + write_error);

  std::string program = find_sidecar_program();
  auto pid = spawn(program, *path);
  if (!pid) co_return std::unexpected("не запустить транспорт (" + program + "): " + os_error(pid.error()));
  {
    // Recorded before the polling, so a stop during the wait can find and kill the child.
    std::lock_guard lock(tunnel.mu_);
    tunnel.sidecar_ = RunningSidecar{*pid, *path};
  }

  const SocksWait wait = tunnel.socks_wait();
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (co_await port_answers(socks_port)) {
      log_line(LogLevel::Info, "tunnel", "up (socks :" + std::to_string(socks_port) + ")");
      proxy.set(ProxyConfig{"127.0.0.1", "", "", socks_port});
      co_return std::expected<void, std::string>{};
    }
    timer.expires_after(wait.pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The child may still be running without having opened its port, so it is killed and its config
  // removed.
  stop_tunnel(tunnel, proxy);
  log_line(LogLevel::Warn, "tunnel", "sidecar did not open SOCKS in time");
  co_return std::unexpected("транспорт не поднял SOCKS вовремя");
}

}  // namespace mavo::core

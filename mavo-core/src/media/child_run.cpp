#include "mavo/core/media/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace mavo::core::media {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void keep_tail(std::string& s, const char* data, size_t n, size_t max) {
  s.append(data, n);
  if (s.size() > max) s.erase(0, s.size() - max);
}

// Reads what is there; false once the stream has ended.
bool drain(int fd, std::string& into, size_t max) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep_tail(into, buf, static_cast<size_t>(n), max);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<ChildOutcome, int> run_child(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit, size_t max_capture) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a kill reaches whatever the program started in turn.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int started = program.find('/') == std::string::npos
                          ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                          : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (started != 0) return std::unexpected(started);
  out_w.reset();
  err_w.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool exited = false, out_open = true, err_open = true;
  while (!exited || out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int out_at = -1, err_at = -1, pid_at = -1;
    if (out_open) out_at = static_cast<int>(n), fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) err_at = static_cast<int>(n), fds[n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) pid_at = static_cast<int>(n), fds[n++] = {pidfd.fd, POLLIN, 0};
    // Without a process descriptor the exit is seen as the streams' end.
    if (n == 0) break;
    const int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      outcome.timed_out = true;  // cannot watch it any more: stop it
      break;
    }
    if (out_at >= 0 && fds[out_at].revents) out_open = drain(out_r.fd, outcome.out, max_capture);
    if (err_at >= 0 && fds[err_at].revents) err_open = drain(err_r.fd, outcome.err, max_capture);
    if (pid_at >= 0 && fds[pid_at].revents) {
      exited = true;
      // Whatever it left running must not keep the streams open.
      ::kill(-pid, SIGKILL);
    }
    if (pidfd.fd < 0 && !out_open && !err_open) break;
  }
  if (outcome.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  reap(pid, status);
  if (!outcome.timed_out) {
    drain(out_r.fd, outcome.out, max_capture);
    drain(err_r.fd, outcome.err, max_capture);
  }
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace mavo::core::media

/*
 * Runs a program as a child process under limits of time, memory and captured output, and tells
 * how it ended. All that allocates is prepared before the fork; the child then sets itself up with
 * system calls and execs. A close-on-exec pipe tells the parent whether the exec worked, and only
 * after that does it watch the output pipes and the process until both are done or the deadline
 * passes. The child leads its own process group, so one kill takes its descendants in that group
 * too, and it is reaped on each path after the fork.
 */
#include "mavo/core/media/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mavo::core::media {
namespace {

// Owns one descriptor, so that every early return closes the pipes. It cannot be copied, since two
// owners would close the same number twice, perhaps after it had been reused.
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

// Keeps the end of the output, not the beginning: with a max of 5, "abcd" followed by "efg" leaves
// "cdefg".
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
    // The pipe is empty for now but a writer still holds it. This relies on the read end being
    // non-blocking; otherwise the read would wait here and the deadline would go unchecked.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, made before the fork: between fork and exec the child of a
// threaded process may only make system calls.
struct Launch {
  std::vector<std::string> paths;  // where to look for the program, in order
  std::vector<std::string> names;  // the program's name and its arguments
  // Points into the strings of names, so names must not change once this is filled.
  std::vector<char*> argv;
  uint64_t memory = 0;
  int max_fd = 0;
};

// The PATH search done ahead, as execvp would do it.
std::vector<std::string> candidate_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  // An unset or empty PATH falls back to the fixed list. An empty entry means the current
  // directory: a PATH of "/usr/bin:" and the program "ls" give "/usr/bin/ls" and "./ls".
  const char* env = std::getenv("PATH");
  const std::string_view path = env && *env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t end = std::min(path.find(':', at), path.size());
    const std::string_view dir = path.substr(at, end - at);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (end == path.size()) break;
    at = end + 1;
  }
  return out;
}

// Sends the errno to the parent and ends with _exit, which runs no exit handlers and flushes no
// stdio buffers copied from the parent.
[[noreturn]] void report_and_exit(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void start_child(const Launch& l, int out_fd, int err_fd, int report_fd) {
  // A group of its own, so that a kill reaches whatever the program started in turn.
  ::setpgid(0, 0);
  // A blocked signal mask and an ignored SIGPIPE both survive exec, so the program would inherit
  // them from the calling thread and process unless they are reset here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) report_and_exit(report_fd, errno);
  // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the program
  // while the pipe ends they came from do not.
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report_and_exit(report_fd, errno);
  // The report pipe closes itself at exec; nothing else of ours goes along.
  bool closed = (report_fd == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u) == 0) &&
                ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u) == 0;
  // Where the close_range call fails, for instance on a kernel without it, descriptors are closed
  // one by one up to max_fd. The report pipe is spared in both ways, as a failed exec still has to
  // be reported.
  if (!closed) {
    for (int fd = 3; fd < l.max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  if (l.memory != 0) {
    const rlimit bound{static_cast<rlim_t>(l.memory), static_cast<rlim_t>(l.memory)};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) report_and_exit(report_fd, errno);
  }
  int err = ENOENT;
  bool denied = false;
  for (const auto& p : l.paths) {
    ::execve(p.c_str(), l.argv.data(), environ);
    err = errno;
    if (err == EACCES) {
      // A refusal does not end the search, since a later directory may hold a program that can
      // run. If the last try then finds nothing, EACCES is reported in place of ENOENT, as it says
      // more.
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  report_and_exit(report_fd, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// An error is the errno of a run that never started. A program that started always gives an
// outcome, even if it failed, was killed or ran out of time, so the caller must look at the exit
// code, the signal and timed_out.
std::expected<ChildOutcome, int> run_child(const std::string& program, const std::vector<std::string>& args,
                                           const ChildLimits& limits) {
  const size_t max_capture = limits.capture;
  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // Carries the errno of a start that failed in the child; closed by a start that worked.
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_r(report_pipe[0]), report_w(report_pipe[1]);

  Launch launch;
  launch.paths = candidate_paths(program);
  launch.names.push_back(program);
  launch.names.insert(launch.names.end(), args.begin(), args.end());
  for (auto& a : launch.names) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  launch.memory = limits.memory;
  rlimit files{};
  // The bound for closing descriptors one by one is held to 65536, so a huge or unlimited setting
  // does not make that loop endless: 1024 stays 1024, 1048576 becomes 65536.
  launch.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 16))
                      : 1 << 16;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) start_child(launch, out_w.fd, err_w.fd, report_w.fd);
  // The parent must drop its own write ends, or the reads below would never see the end of a
  // stream.
  out_w.reset();
  err_w.reset();
  report_w.reset();
  int start_error = 0;
  // Blocks until exec closes the pipe, which leaves start_error at 0, or until the child has
  // written its errno. By then a started child has already made its process group, so the kills
  // below can reach it.
  for (size_t got = 0; got < sizeof start_error;) {
    const ssize_t n = ::read(report_r.fd, reinterpret_cast<char*>(&start_error) + got, sizeof start_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (start_error != 0) {
    int status = 0;
    reap(pid, status);
    return std::unexpected(start_error);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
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
    // Waits at most a second at a time, then works out the time left again: with 2500 ms left it
    // polls for 1000. The cap also keeps the value within an int.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // An interrupted poll falls through: revents were set to 0 above, so nothing is read and the
    // loop goes round again.
    if (ready < 0 && errno != EINTR) {
      outcome.timed_out = true;  // cannot watch it any more: stop it
      break;
    }
    if (out_at >= 0 && fds[out_at].revents) out_open = drain(out_r.fd, outcome.out, max_capture);
    if (err_at >= 0 && fds[err_at].revents) err_open = drain(err_r.fd, outcome.err, max_capture);
    if (pid_at >= 0 && fds[pid_at].revents) {
      // The child has exited but is not yet reaped, so its pid cannot have been reused and the
      // group kill cannot hit a stranger.
      exited = true;
      // Whatever it left running must not keep the streams open.
      ::kill(-pid, SIGKILL);
    }
    if (pidfd.fd < 0 && !out_open && !err_open) break;
  }
  if (outcome.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  reap(pid, status);
  // Picks up output still in the pipes. After a timeout this is skipped, and the outcome keeps
  // what was read until then.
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

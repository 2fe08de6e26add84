// The screen-share program: a child process given the media server's address on its
// command line and the token and call key on its standard input, so that no other user
// of the machine reads them in its process list. A child that has ended is reaped, and
// the next start starts a new one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/secure.h"
#include "mavo/desktop/commands/media/media_web.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/selfupdate.h"

extern char** environ;

namespace mavo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reaps the child when it has ended; true when it is gone.
bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void forget(ScreenShare::Child& child) {
  if (child.input >= 0) ::close(child.input);
  child.input = -1;
}

// Writes all of `data` without blocking; false when the child does not take it.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string start_error(const fs::path& path, int err) {
  return "не запустить захват экрана (" + path.string() + "): " + std::strerror(err);
}

}  // namespace

std::optional<fs::path> screenshare_helper_path() {
  auto dir = executable_folder();
  if (!dir) return std::nullopt;
  fs::path beside = *dir / kScreenShareName;
  if (present(beside)) return beside;
  fs::path modules = *dir / "modules" / kScreenShareName;
  if (present(modules)) return modules;
  return beside;
}

CommandResult screenshare_available() {
  auto path = screenshare_helper_path();
  return path && present(*path);
}

CommandResult screenshare_start(ScreenShare& share, std::string url, std::string token, std::string key) {
  // The secrets are wiped on every way out, refusals and failed starts included.
  struct Wipe {
    std::string& a;
    std::string& b;
    ~Wipe() {
      base::secure_wipe(a);
      base::secure_wipe(b);
    }
  } wipe{token, key};
  std::lock_guard lock(share.mu);
  if (share.child) {
    if (!reap_if_ended(share.child->pid)) {
      return nullptr;  // already sharing: the running child keeps its own room
    }
    forget(*share.child);
    share.child.reset();
  }
  // One line each: a line break inside would shift the secrets the child reads.
  if (token.find('\n') != std::string::npos || key.find('\n') != std::string::npos) {
    return std::unexpected(std::string("не запустить захват экрана: перевод строки в токене или ключе"));
  }
  // The address is the program's one argument: it must not pass for an option.
  if (url.starts_with('-')) {
    return std::unexpected(std::string("не запустить захват экрана: адрес сервера начинается с «-»"));
  }
  auto found = screenshare_helper_path();
  const fs::path path = found.value_or(fs::path(kScreenShareName));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(start_error(path, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  // Our standard output may carry the headless protocol: the child writes to standard error.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = path.string();
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = -1;
  int rc = found ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ)
                 : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return std::unexpected(start_error(path, rc));
  }
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // Built in one buffer of its final size, so no shorter copy is left behind unwiped.
  std::string secrets;
  secrets.reserve(token.size() + key.size() + 2);
  secrets.append(token).append("\n").append(key).append("\n");
  base::secure_wipe(token);
  base::secure_wipe(key);
  const bool sent = send_all(sv[0], secrets);
  base::secure_wipe(secrets);
  ScreenShare::Child child{pid, sv[0]};
  if (!sent) {
    // The child took nothing (it ended at once, or does not read): it is not kept.
    ::kill(pid, SIGKILL);
    wait_for(pid);
    forget(child);
    return std::unexpected(start_error(path, EPIPE));
  }
  share.child = child;
  return nullptr;
}

CommandResult screenshare_stop(ScreenShare& share) {
  std::lock_guard lock(share.mu);
  if (!share.child) return nullptr;
  ScreenShare::Child child = *share.child;
  share.child.reset();
  if (!reap_if_ended(child.pid)) {
    // A chance to leave the room cleanly, then the end.
    ::kill(child.pid, SIGTERM);
    forget(child);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    bool gone = false;
    while (!(gone = reap_if_ended(child.pid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!gone) {
      ::kill(child.pid, SIGKILL);
      wait_for(child.pid);
    }
  }
  forget(child);
  return nullptr;
}

}  // namespace mavo::desktop

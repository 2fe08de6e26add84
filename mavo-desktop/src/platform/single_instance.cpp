/*
 * Passes a start's arguments and working folder to an already running instance over a Unix socket,
 * or makes this process the listener. The message is one line of JSON: the sender writes it,
 * closes its writing side and waits for a one-byte answer, which accept_one sends after reading.
 * Acquire tries to send first and takes over the socket path only when nobody answers. The
 * separate file lock does not use the socket; it lasts as long as its object keeps the descriptor
 * open.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxMessage = 1 << 20;

std::expected<void, std::string> private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::strerror(errno));
  struct stat st;
  // lstat does not follow links, so a symbolic link planted under this name fails the folder test
  // below even if it points to a folder we own.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected("runtime folder is not ours: " + dir.string());
  // mkdir leaves an existing folder's mode alone, so it is tightened here: 0755 & 077 is 055, not
  // zero, and leads to chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because one byte must remain for the ending
  // NUL that memset has already put there.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process. A send may also take only part of the text, hence the offset.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& m) {
  // Compact output escapes newlines inside strings, so the one added at the end is the only one
  // and marks the end of the message. Bytes that are not UTF-8, possible in a path, are replaced
  // instead of making dump throw.
  return nlohmann::json{{"args", m.args}, {"cwd", m.cwd}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<InstanceMessage> decode_instance_message(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string()) {
    return std::nullopt;
  }
  InstanceMessage m;
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = j["cwd"].get<std::string>();
  return m;
}

std::expected<fs::path, std::string> instance_socket_path() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  fs::path base;
  if (rt && *rt && fs::path(rt).is_absolute()) {
    base = fs::path(rt) / "app.mavo.desktop";
  } else {
    base = fs::temp_directory_path() / ("app.mavo.desktop-" + std::to_string(::getuid()));
  }
  if (auto ok = private_dir(base); !ok) return std::unexpected(ok.error());
  return base / "instance.sock";
}

namespace {

// Connects and sends; none when the socket could not be made. True once the running
// instance answers that it read the message, or holds it unanswered for 5 seconds (it is
// alive but busy). A program that is ending keeps its socket open until its last moment,
// so a connection it closes without an answer took nothing: the caller tries again.
std::optional<bool> send_to_running(const sockaddr_un& addr, const InstanceMessage& message) {
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return std::nullopt;
  if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(c);
    // A refused connection is false, not none: acquire then goes on to claim the path, whereas
    // none makes it stop with an error.
    return false;
  }
  bool taken = write_all(c, encode_instance_message(message));
  ::shutdown(c, SHUT_WR);
  // Wait until the first instance has read it, so our exit never races the hand-over.
  pollfd p{c, POLLIN, 0};
  int ready = 0;
  while (taken && (ready = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
  }
  // On a timeout ready is 0 and taken stays true. Otherwise the read decides: one byte is the
  // answer, while 0 means the peer closed without giving one.
  if (taken && ready > 0) {
    char ack;
    ssize_t n;
    while ((n = ::read(c, &ack, 1)) < 0 && errno == EINTR) {
    }
    taken = n == 1;
  }
  ::close(c);
  return taken;
}

}  // namespace

bool SingleInstance::hand_over(const fs::path& socket_path, const InstanceMessage& message) {
  sockaddr_un addr;
  return fill_address(socket_path, addr) && send_to_running(addr, message).value_or(false);
}

std::expected<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const fs::path& socket_path, const InstanceMessage& message) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto sent = send_to_running(addr, message);
    if (!sent) return std::unexpected(std::strerror(errno));
    if (*sent) return std::pair(Role::Handed, nullptr);
    // Nobody answers: a socket left by a program that ended, or none yet.
    ::unlink(socket_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return std::unexpected(std::strerror(errno));
    // bind creates the socket file under the umask, so 077 denies access to group and others from
    // the start. The umask belongs to the whole process, so it is put back at once.
    mode_t old = ::umask(077);
    int b = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b == 0 && ::listen(s, 8) == 0) {
      return std::pair(Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(s, socket_path)));
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // another start won the race
  }
  return std::unexpected("cannot reach or become the running instance");
}

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::acquire(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file.string() + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return std::unexpected("the instance lock is not ours: " + file.string());
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    // A lock held elsewhere is an expected outcome: the result is a null pointer, which callers
    // must check for separately from an error.
    if (e == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return std::unexpected(file.string() + ": " + std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

// Closing the descriptor drops the flock; the file itself stays for the next start.
InstanceLock::~InstanceLock() { ::close(fd_); }

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    // Marks the name as given up, so the destructor's call after an explicit release does not
    // unlink a socket that a newer instance has since bound.
    fd_ = -1;
  }
}

std::optional<InstanceMessage> SingleInstance::accept_one() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the sender cannot choose the user id it is checked
  // by.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return std::nullopt;
  }
  std::string buf;
  // One deadline covers the whole message; a sender trickling bytes does not gain another 5
  // seconds with each chunk.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char chunk[4096];
  while (buf.size() <= kMaxMessage && buf.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(c, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::optional<InstanceMessage> m;
  auto nl = buf.find('\n');
  // The size is tested before each read, so the last chunk can carry the buffer up to 4096 bytes
  // past the limit; a newline found beyond it is rejected here.
  if (nl != std::string::npos && nl <= kMaxMessage) m = decode_instance_message(buf.substr(0, nl));
  (void)write_all(c, "1");
  ::close(c);
  return m;
}

}  // namespace mavo::desktop

#include "mavo/tools/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace mavo::tools {
namespace {

uint16_t port_after(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return 0;
  auto colon = line.rfind(':');
  return static_cast<uint16_t>(std::stoul(line.substr(colon + 1)));
}

}  // namespace

std::filesystem::path RelayProcess::program() {
  // Another build of the program can be named for a run.
  if (const char* p = std::getenv("MAVO_RELAY_PROGRAM"); p && *p) return p;
  return MAVO_RELAY_PROGRAM;
}

bool RelayProcess::available() { return std::filesystem::exists(program()); }

std::expected<std::unique_ptr<RelayProcess>, std::string> RelayProcess::start(const std::filesystem::path& data_dir,
                                                                               std::vector<std::string> extra_args) {
  std::filesystem::create_directories(data_dir);
  int out[2];
  if (pipe(out) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = program().string();
  std::string data = data_dir.string();
  std::vector<std::string> args = {prog,          "--data",        data,        "--http-listen", "127.0.0.1:0",
                                   "--quic-listen", "127.0.0.1:0", "--frames-listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::unique_ptr<RelayProcess> p(new RelayProcess());
  int rc = posix_spawn(&p->pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    p->pid_ = -1;
    return std::unexpected("spawn " + prog + ": " + std::strerror(rc));
  }
  // Reads the lines that name the ports, for at most 30 seconds.
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(p->http_ && p->quic_ && p->frames_ && !p->cert_der_.empty())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[512];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (auto v = port_after(line, "mavo-relay: http on ")) p->http_ = v;
      if (auto v = port_after(line, "mavo-relay: quic on ")) p->quic_ = v;
      if (auto v = port_after(line, "mavo-relay: frames on ")) p->frames_ = v;
      const std::string der = "mavo-relay: certificate (DER) ";
      if (line.rfind(der, 0) == 0) p->cert_der_ = line.substr(der.size());
    }
  }
  if (!(p->http_ && p->quic_ && p->frames_ && !p->cert_der_.empty())) {
    close(out[0]);
    return std::unexpected("the relay did not report its ports");
  }
  if (std::find(extra_args.begin(), extra_args.end(), "--report-waits") == extra_args.end()) {
    close(out[0]);
    return p;
  }
  p->said_fd_ = out[0];
  p->said_ = std::move(buf);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  (void)p->read_said();
  // Read on as it comes, so that the program never blocks on a full pipe.
  p->reader_ = std::thread([q = p.get()] {
    for (;;) {
      pollfd pfd{q->said_fd_, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
      std::lock_guard lock(q->said_mutex_);
      if (!q->read_said()) break;
    }
    std::lock_guard lock(q->said_mutex_);
    close(q->said_fd_);
    q->said_fd_ = -1;
  });
  return p;
}

bool RelayProcess::read_said() const {
  if (said_fd_ < 0) return false;
  for (;;) {
    char chunk[512];
    ssize_t n = read(said_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;  // the reader closes it
    said_.append(chunk, static_cast<size_t>(n));
  }
  const std::string waiting = "mavo-relay: waiting ";
  for (size_t nl; (nl = said_.find('\n')) != std::string::npos; said_.erase(0, nl + 1)) {
    if (said_.compare(0, waiting.size(), waiting) == 0) waiting_ = std::strtoul(said_.c_str() + waiting.size(), nullptr, 10);
  }
  return true;
}

size_t RelayProcess::waiting_requests() const {
  std::lock_guard lock(said_mutex_);
  (void)read_said();
  return waiting_;
}

void RelayProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

RelayProcess::~RelayProcess() { stop(); }

}  // namespace mavo::tools

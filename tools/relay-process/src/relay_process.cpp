#include "mavo/tools/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  close(out[0]);
  if (!(p->http_ && p->quic_ && p->frames_ && !p->cert_der_.empty())) {
    return std::unexpected("the relay did not report its ports");
  }
  return p;
}

void RelayProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

RelayProcess::~RelayProcess() { stop(); }

}  // namespace mavo::tools

// The program: it reports its ports and certificate, serves, and stops cleanly on
// SIGTERM and SIGINT, keeping what it stored. HTTPS is checked against the certificate
// it made, for the name "localhost".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "relay_fixture.h"

extern char** environ;

namespace mavo::relay::test {
namespace {

struct Child {
  pid_t pid = -1;
  std::map<std::string, std::string> said;  // "https", "http", "certificate" ... -> rest of the line

  // `limit` > 0 runs the relay with at most that many descriptors.
  static Child start(const std::filesystem::path& data, int limit = 0,
                     std::vector<std::string> extra = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {MAVO_RELAY_PROGRAM, "--data", data.string(), "--listen", "127.0.0.1:0",
                                     "--http-listen", "127.0.0.1:0", "--frames-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (limit > 0) {
      std::string line = "ulimit -n " + std::to_string(limit) + " && exec";
      for (auto& a : args) line += " '" + a + "'";
      args = {"/bin/sh", "-c", line};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string buf;
    while (!c.said.contains("certificate (DER)")) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 30'000) <= 0) break;
      char chunk[512];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        std::string line = buf.substr(0, nl);
        constexpr std::string_view prefix = "mavo-relay: ";
        if (!line.starts_with(prefix)) continue;
        line.erase(0, prefix.size());
        for (std::string key : {"https on ", "http on ", "frames on ", "certificate (DER) ", "certificate "}) {
          if (line.starts_with(key)) {
            c.said.emplace(key.substr(0, key.size() - (key.ends_with("on ") ? 4 : 1)), line.substr(key.size()));
            break;
          }
        }
      }
    }
    ::close(out[0]);  // the relay must live on without its reader
    return c;
  }
  uint16_t port(const std::string& what) const {
    auto it = said.find(what);
    return it == said.end() ? 0 : static_cast<uint16_t>(std::stoul(it->second.substr(it->second.rfind(':') + 1)));
  }
  // User and system time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  int stop(int sig) {
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) stop(SIGKILL);
  }
};

std::string https_get(uint16_t port, const std::filesystem::path& ca_pem, const std::string& target) {
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca_pem.string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ioc, tls);
  boost::beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return std::to_string(res.result_int()) + " " + res.body();
}

TEST(RelayProgram, ServesHttpsWithItsOwnCertificateAndStopsCleanly) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = Child::start(dir.path);
    ASSERT_NE(child.port("https"), 0);
    ASSERT_NE(child.port("http"), 0);
    ASSERT_NE(child.port("frames"), 0);
    EXPECT_EQ(child.said["certificate"], (dir.path / "relay-cert.pem").string());
    EXPECT_TRUE(std::filesystem::exists(dir.path / "relay-cert.der"));
    EXPECT_EQ(std::filesystem::status(dir.path / "relay-key.pem").permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::none);
    if (sig == SIGTERM) {
      EXPECT_EQ(http_call(child.port("http"), http::verb::post, "/v1/queue/link:p", "kept").status, 200u);
    } else {
      // Second start: the same certificate, and what the first run stored.
      EXPECT_EQ(https_get(child.port("https"), dir.path / "relay-cert.pem", "/v1/queue/link:p"), "200 kept");
    }
    int status = child.stop(sig);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(RelayProgram, RefusesBadArguments) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}},                                         // no data folder
      {{"--data", dir.path.string()}},                                       // nothing to listen on
      {{"--data", dir.path.string(), "--listen", "localhost"}},              // no port
      {{"--data", dir.path.string(), "--http-listen", "0.0.0.0:0"}},         // plain HTTP off loopback
      {{"--data", dir.path.string(), "--listen", "127.0.0.1:0", "--cert", "/nonexistent"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{MAVO_RELAY_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, MAVO_RELAY_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args.back();
  }
}

// Out of descriptors, the relay waits instead of spinning on accept, and serves again
// once connections go.
TEST(RelayProgram, BacksOffWhenDescriptorsRunOut) {
  TempDir dir;
  auto log = dir.path / "relay.log";
  auto child = Child::start(dir.path, 40, {"--log", log.string()});
  ASSERT_NE(child.port("http"), 0);
  // The sanitizers' type checks need a descriptor the first time they meet a type, so
  // the paths used below run once before the descriptors are gone.
  EXPECT_EQ(http_call(child.port("http"), http::verb::get, "/").status, 200u);
  EXPECT_EQ(frames_request(child.port("frames"), wire::FetchKeyPackage{"k"}), wire::RelayReply{wire::ReplyEmpty{}});
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 60; ++i) {
    held.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), child.port("frames")});
  }
  // The relay logs each longer wait, with how long it has been unable to accept: from
  // its first wait to its longest, it has waited all the shorter ones and spent no CPU.
  const std::regex backing_off(R"(backing off (\d+) ms \((\d+) ms since accepting stopped\))");
  auto waits_logged = [&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<long, long>> waits;
    for (std::sregex_iterator m(text.begin(), text.end(), backing_off), end; m != end; ++m)
      waits.emplace_back(std::stol((*m)[1]), std::stol((*m)[2]));
    return waits;
  };
  // Any entry, not the last one: a busy machine may read the log only after the next wait.
  auto logged_until = [&](long wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto waits = waits_logged();
      if (std::any_of(waits.begin(), waits.end(), [&](const auto& w) { return w.first == wait; })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(logged_until(50));
  long before = child.cpu_ticks();
  ASSERT_TRUE(logged_until(1000));
  long spent = child.cpu_ticks() - before;
  auto waits = waits_logged();
  // 50 ms doubling up to 1000, then 1000 again for as long as the log was not read.
  ASSERT_GE(waits.size(), 6u);
  long waited = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].first, std::min(50L << i, 1000L)) << i;
    EXPECT_GE(waits[i].second, waited) << i;
    waited += waits[i].first;
  }
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 3) << "ticks of CPU over " << waits.back().second << " ms out of descriptors";
  held.clear();
  EXPECT_EQ(http_call(child.port("http"), http::verb::get, "/").status, 200u);
  int status = child.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RelayProgram, WritesItsLogToARotatedFile) {
  TempDir dir;
  auto log = dir.path / "relay.log";
  auto child = Child::start(dir.path, 0, {"--log", log.string(), "--log-max-bytes", "2000"});
  ASSERT_NE(child.port("http"), 0);
  for (int i = 0; i < 60; ++i) http_call(child.port("http"), http::verb::get, "/v1/queue/link:" + std::to_string(i));
  child.stop(SIGTERM);
  ASSERT_TRUE(std::filesystem::exists(log));
  ASSERT_TRUE(std::filesystem::exists(dir.path.string() + "/relay.log.1"));
  EXPECT_LE(std::filesystem::file_size(log), 2000u);
  EXPECT_LE(std::filesystem::file_size(dir.path.string() + "/relay.log.1"), 2000u);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET /v1/queue/link:59 -> 204"), std::string::npos);
}

}  // namespace
}  // namespace mavo::relay::test

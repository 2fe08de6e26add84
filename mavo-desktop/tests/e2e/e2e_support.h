#pragma once
// The driven program for the end-to-end tests: WebKitWebDriver in a process group of
// its own, which starts `Mavo --automation` with the environment given here, so the
// program, its web processes and the driver all end together.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mavo/desktop/testing/headless_process.h"
#include "web_driver.h"

extern char** environ;

namespace mavo::desktop::e2e {

namespace fs = std::filesystem;

inline constexpr const char* kDriverProgram = "/usr/bin/WebKitWebDriver";

inline uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("mavo-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Variables of a program whose every folder is under `home`.
inline std::vector<std::string> home_env(const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {"XDG_RUNTIME_DIR=" + (home / "run").string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
          "HOME=" + home.string(), "MAVO_PORTABLE=0"};
}

// This process's environment with `env` added to (and overriding) it.
inline std::vector<std::string> merged_env(const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string key = s.substr(0, s.find('=') + 1);
    bool replaced = false;
    for (const auto& v : env) replaced |= v.starts_with(key);
    if (!replaced) all.push_back(s);
  }
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

// Runs `program args` in a process group of its own with output to `log`.
inline pid_t spawn_group(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const fs::path& log) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> all = merged_env(env);
  fs::create_directories(log.parent_path());
  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }
  ::setpgid(0, 0);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // Nothing else of the test's: an inherited pipe end would keep, say, a keyring session
  // that the test ends later waiting for its reader.
  ::closefrom(3);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Whether a process of the group `pgid` still runs (a zombie has let go of everything),
// of any name when `name` is empty.
inline bool group_running(pid_t pgid, const std::string& name = "") {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // One line, read through the stream (which turns a failed read into a failed line):
    // a process that ends after the open makes the read fail, and a stream buffer read
    // directly would throw.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto left = stat.find('('), right = stat.rfind(')');
    if (left == std::string::npos || right == std::string::npos || right < left) continue;
    if (!name.empty() && stat.substr(left + 1, right - left - 1) != name) continue;
    std::istringstream rest(stat.substr(right + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Ends the process group led by `pid`: politely, then for good. Returns once no process
// of the group runs: the driver's child outlives the driver for as long as it takes to
// die, and holds the data folder's lock and the instance socket until its very end.
inline void end_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && group_running(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A `Mavo --headless` beside the window: the same folders under `home`, on the session
// bus at `bus`.
inline testing::HeadlessProcess::Options headless_options(const fs::path& home, const std::string& bus) {
  testing::HeadlessProcess::Options o;
  o.data_home = home / "data";
  for (const auto& v : home_env(home)) {
    auto eq = v.find('=');
    o.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  o.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  return o;
}

class DrivenProgram {
 public:
  // `env` is added to (and overrides) this process's environment.
  // `args` go to the program after its path; `limit` bounds the session's start.
  Result<void> start(const std::vector<std::string>& env, const fs::path& log,
                     const std::vector<std::string>& args = {"--automation"},
                     std::chrono::seconds limit = std::chrono::seconds(300)) {
    port_ = free_port();
    if (!port_) return std::unexpected("no free port");
    std::vector<std::string> driver = {kDriverProgram, "--port=" + std::to_string(port_), "--host=127.0.0.1"};
    pid_ = spawn_group(driver[0], {driver.begin() + 1, driver.end()}, env, log);
    if (pid_ < 0) return std::unexpected("fork failed");
    driver_ = std::make_unique<WebDriver>("http://127.0.0.1:" + std::to_string(port_));
    if (auto ready = driver_->wait_ready(std::chrono::seconds(60)); !ready) return ready;
    // The program runs in the driver's group: once it was seen there and is gone, no
    // session can begin (its log says why), though the driver would wait on.
    std::atomic<bool> seen{false}, gone{false}, began{false};
    std::thread watch([&, group = pid_, name = fs::path(MAVO_PROGRAM_PATH).filename().string().substr(0, 15)] {
      while (!began && !gone) {
        if (group_running(group, name)) {
          seen = true;
        } else if (seen) {
          gone = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto session = driver_->new_session(MAVO_PROGRAM_PATH, args, limit, [&] { return gone.load(); });
    began = true;
    watch.join();
    return session;
  }

  ~DrivenProgram() { stop(); }

  // Ends the session, the program and the driver; start() may run again afterwards.
  void stop() {
    if (driver_) (void)driver_->delete_session();
    driver_.reset();
    // The program and its web processes share the driver's group.
    end_group(pid_);
    pid_ = -1;
  }

  WebDriver& page() { return *driver_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace mavo::desktop::e2e

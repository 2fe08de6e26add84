// The real window under Xvfb: the page loads from the embedded assets, calls the back
// end through invoke() and shows the answer; a second start hands over and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mavo/desktop/testing/desktop_session.h"
#include "test_support.h"

extern char** environ;

namespace mavo::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool capture) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  int p[2] = {-1, -1};
  if (capture && pipe2(p, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    if (capture) dup2(p[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // GTK's warnings about the missing session bus
    std::vector<char*> argv, envp;
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (capture) {
    close(p[1]);
    c.out = p[0];
  }
  return c;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::Xvfb;

std::vector<std::string> desktop_env(const std::string& display, const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {"DISPLAY=" + display,
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "HOME=" + home.string(),
          "MAVO_PORTABLE=0",
          "MAVO_RELAY_URL=http://127.0.0.1:1",  // bring-up at start stays on this machine
          "MAVO_BOOTSTRAP_HOSTS=",
          "WEBKIT_DISABLE_COMPOSITING_MODE=1",
          "ASAN_OPTIONS=detect_leaks=0"};
}

// Polls `pred` until it holds or `limit` passes.
template <typename F>
bool until(F pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Gui, WindowLoadsThePageAndShowsTheBackEndsAnswer) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  test::TempDir home;
  fs::path out = fs::path(MAVO_TEST_OUTPUT_DIR) / "gui";
  fs::remove_all(out);
  Child probe = spawn({MAVO_GUI_PROBE, out.string()}, desktop_env(x.display(), home.path()), true);
  ASSERT_GT(probe.pid, 0);
  std::string text = read_all(probe.out);
  auto rc = wait_exit(probe.pid, 120s);
  if (!rc) stop(probe.pid);
  ASSERT_EQ(rc, 0);
  auto r = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(r.is_object()) << text;
  ASSERT_FALSE(r.contains("error")) << text;
  EXPECT_EQ(nlohmann::json::parse(r["answer"].get<std::string>()), (nlohmann::json{{"name", "Mavo"}, {"version", "0.0.1"}}));
  EXPECT_EQ(r["origin"], "mavo-app://localhost");
  EXPECT_EQ(r["label"], "main");  // the window that shows the page, from the bridge
  EXPECT_EQ(r["query_label"], "notif");
  EXPECT_EQ(r["inline"], "ran");  // its hash is in the policy
  EXPECT_EQ(r["heading"], "rgb(43, 108, 228)");  // the style sheet arrived with its type
  EXPECT_EQ(r["acl"], "Command plugin:window|maximize not allowed by ACL");
  std::string csp = r["csp"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
  EXPECT_TRUE(csp.ends_with("frame-ancestors 'self'")) << csp;
  for (const char* shot : {"main-window.png", "screen.png"}) {
    ASSERT_TRUE(fs::exists(out / shot)) << shot;
    EXPECT_GT(fs::file_size(out / shot), 1000u) << shot;
  }
}

TEST(Gui, SecondStartHandsItsArgumentsOverAndExitsZero) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  test::TempDir home;
  // No session bus here: the program runs without a tray icon and says so.
  auto env = desktop_env(x.display(), home.path());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string());
  fs::path logs = home.path() / "data" / "app.mavo.desktop" / "logs";
  Child first = spawn({MAVO_PROGRAM_PATH}, env, false);
  ASSERT_GT(first.pid, 0);
  bool up = until([&] { return read_file(logs / "log").find("app: session start") != std::string::npos; }, 90s);
  if (!up) stop(first.pid);
  ASSERT_TRUE(up);

  Child second = spawn({MAVO_PROGRAM_PATH, "mavo://market-login/v1?code=abc"}, env, false);
  auto rc = wait_exit(second.pid, 60s);
  if (!rc) stop(second.pid);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(until([&] { return read_file(logs / "log").find("second start with 2 argument(s)") != std::string::npos; }, 30s))
      << read_file(logs / "log");
  // The running program took the link in as a market login, and brought its window up.
  EXPECT_TRUE(until([&] { return read_file(logs / "log").find("market: login link held") != std::string::npos; }, 30s))
      << read_file(logs / "log");
  // The hand-over made no session record and logged no link.
  EXPECT_FALSE(fs::exists(logs / "log_start1")) << read_file(logs / "log") << read_file(logs / "log_start1") << read_file(logs / "log_start0");
  EXPECT_EQ(read_file(logs / "log").find("code=abc"), std::string::npos);
  // The launcher entry and the link handler are in place.
  EXPECT_TRUE(fs::exists(home.path() / "data" / "applications" / "Mavo.desktop"));
  EXPECT_NE(read_file(home.path() / "config" / "mimeapps.list").find("x-scheme-handler/mavo=mavo-url-handler.desktop"),
            std::string::npos);
  EXPECT_NE(read_file(logs / "log").find("WARN  app: no tray icon: no session bus"), std::string::npos);
  EXPECT_FALSE(wait_exit(first.pid, 0ms));  // still running
  stop(first.pid);
}

// Without XDG_RUNTIME_DIR the hand-over socket's folder sits in the shared temporary
// folder, where another user can take its name first. The lock in the data folder still
// lets one program only own the windows: a second start ends instead of running beside it.
TEST(Gui, ASquattedSocketFolderLetsNoSecondInstanceRun) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  test::TempDir home;
  fs::create_directories(home.path() / "tmp" / "theirs");
  fs::create_directory_symlink(home.path() / "tmp" / "theirs",
                               home.path() / "tmp" / ("app.mavo.desktop-" + std::to_string(::getuid())));
  auto env = desktop_env(x.display(), home.path());
  for (auto& v : env) {
    if (v.starts_with("XDG_RUNTIME_DIR=")) v = "XDG_RUNTIME_DIR=";
  }
  env.push_back("TMPDIR=" + (home.path() / "tmp").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string());
  fs::path data = home.path() / "data" / "app.mavo.desktop";
  Child first = spawn({MAVO_PROGRAM_PATH}, env, false);
  ASSERT_GT(first.pid, 0);
  bool up = until([&] { return read_file(data / "logs" / "log").find("app: session start") != std::string::npos; }, 90s);
  if (!up) stop(first.pid);
  ASSERT_TRUE(up);

  Child second = spawn({MAVO_PROGRAM_PATH}, env, false);
  auto rc = wait_exit(second.pid, 60s);
  if (!rc) stop(second.pid);
  EXPECT_EQ(rc, 1) << "a second instance ran beside the first";
  EXPECT_FALSE(wait_exit(first.pid, 0ms));  // the first runs on
  EXPECT_TRUE(fs::exists(data / "instance.lock"));
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp" / "theirs"));
  stop(first.pid);
}

// The tray on a session bus of its own, with the sanitizers on: the program sets up its
// indicator, outlives the delayed reveal of the main window, and no report appears.
TEST(Gui, TrayOnASessionBusRunsClean) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-run-session";
  test::TempDir home;
  auto env = desktop_env(x.display(), home.path());
  fs::path logs = home.path() / "data" / "app.mavo.desktop" / "logs";
  fs::path err = home.path() / "stderr.txt";
  // A process group of its own, so that the bus and the program end together.
  Child run = spawn({"/usr/bin/setsid", "/bin/sh", "-c", "exec dbus-run-session -- \"$0\" 2>\"$1\"",
                     MAVO_PROGRAM_PATH, err.string()},
                    env, false);
  ASSERT_GT(run.pid, 0);
  bool up = until([&] { return read_file(logs / "log").find("app: session start") != std::string::npos; }, 90s);
  // Past the reveal 8 seconds after start, and a few seconds of the indicator's own work.
  bool died = up && until([&] { return wait_exit(run.pid, 0ms).has_value(); }, 15s);
  kill(-run.pid, SIGKILL);
  stop(run.pid);
  ASSERT_TRUE(up) << read_file(err);
  EXPECT_FALSE(died) << read_file(err);
  EXPECT_EQ(read_file(err).find("Sanitizer"), std::string::npos) << read_file(err);
  EXPECT_EQ(read_file(logs / "log").find("no session bus"), std::string::npos) << read_file(logs / "log");
}

}  // namespace
}  // namespace mavo::desktop

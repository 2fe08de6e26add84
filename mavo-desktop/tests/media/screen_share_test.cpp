// The screen-share program through its commands, with our stand-in in its place: where
// it is looked for, one child at a time, the secrets kept off its command line, a child
// that ended reaped and started again, and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mavo/desktop/commands/media/media_web.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/selfupdate.h"
#include "../account/account_test_util.h"

namespace mavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits for `done` with a deadline generous enough for a loaded machine.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Through the stream, so that a /proc file of a process that ended meanwhile reads as
// what came before the failed read instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<json> reports(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// 'Z' for a child that ended and is not reaped; nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

class ScreenShareProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    set_executable_dir_override(dir.path());
    ::setenv("MAVO_SCREENSHARE_REPORT", report.c_str(), 1);
    ::unsetenv("MAVO_SCREENSHARE_MODE");
  }
  void TearDown() override {
    screenshare_stop(share);
    set_executable_dir_override(std::nullopt);
    ::unsetenv("MAVO_SCREENSHARE_REPORT");
    ::unsetenv("MAVO_SCREENSHARE_MODE");
  }
  void install(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(MAVO_SCREENSHARE_STAND_IN, where, fs::copy_options::overwrite_existing);
  }
  size_t reported() { return reports(report).size(); }

  testing::TempDir dir;
  fs::path report = dir.path() / "report.jsonl";
  ScreenShare share;
};

TEST_F(ScreenShareProgram, IsFoundBesideTheProgramThenInModules) {
  const fs::path beside = dir.path() / std::string(kScreenShareName);
  const fs::path modules = dir.path() / "modules" / std::string(kScreenShareName);
  EXPECT_EQ(*screenshare_available(), false);
  EXPECT_EQ(screenshare_helper_path(), beside);
  auto missing = screenshare_start(share, "wss://media", "t", "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "не запустить захват экрана (" + beside.string() + "): No such file or directory");
  EXPECT_FALSE(share.pid());
  install(modules);
  EXPECT_EQ(*screenshare_available(), true);
  EXPECT_EQ(screenshare_helper_path(), modules);
  install(beside);
  EXPECT_EQ(screenshare_helper_path(), beside);
  // A file that cannot run: the same text with the system's reason.
  fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write);
  auto denied = screenshare_start(share, "wss://media", "t", "k");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "не запустить захват экрана (" + beside.string() + "): Permission denied");
}

TEST_F(ScreenShareProgram, StartsOnceKeepsSecretsOffTheCommandLineAndStops) {
  install(dir.path() / std::string(kScreenShareName));
  const std::string url = "wss://media.example/ with \"quotes\"";
  const std::string token = "token-3f9a0c-secret", key = std::string(64, 'c');
  ASSERT_TRUE(screenshare_start(share, url, token, key));
  auto pid = share.pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return reported() == 1; }));
  json r = reports(report)[0];
  EXPECT_EQ(r["pid"], *pid);
  EXPECT_EQ(r["args"], json::array({url}));
  EXPECT_EQ(r["token"], token);
  EXPECT_EQ(r["key"], key);
  const std::string cmdline = slurp("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_NE(cmdline.find("wss://media.example/"), std::string::npos);
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_EQ(slurp("/proc/" + std::to_string(*pid) + "/environ").find(token), std::string::npos);

  // A second start while it runs starts nothing and drops its arguments.
  ASSERT_TRUE(screenshare_start(share, "wss://other", "t2", "k2"));
  EXPECT_EQ(share.pid(), pid);
  EXPECT_EQ(reported(), 1u);

  EXPECT_EQ(*screenshare_stop(share), nullptr);
  EXPECT_FALSE(share.pid());
  EXPECT_FALSE(process_state(*pid)) << "the child is stopped and reaped";
  EXPECT_EQ(*screenshare_stop(share), nullptr);  // nothing tracked: nothing to do
}

TEST_F(ScreenShareProgram, AChildThatEndedIsReapedAndTheNextStartRunsANewOne) {
  install(dir.path() / std::string(kScreenShareName));
  for (const char* mode : {"exit", "fail"}) {
    ::setenv("MAVO_SCREENSHARE_MODE", mode, 1);
    const size_t before = reported();
    ASSERT_TRUE(screenshare_start(share, "wss://media", "t", "k")) << mode;
    auto pid = share.pid();
    ASSERT_TRUE(pid);
    // Ended: a zombie until reaped (or gone, where something reaps every child).
    ASSERT_TRUE(eventually([&] { auto st = process_state(*pid); return !st || *st == 'Z'; })) << mode;
    ::unsetenv("MAVO_SCREENSHARE_MODE");
    ASSERT_TRUE(screenshare_start(share, "wss://media", "t", "k")) << mode;
    auto next = share.pid();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *pid) << mode;
    EXPECT_FALSE(process_state(*pid)) << "the ended child was reaped: " << mode;
    ASSERT_TRUE(eventually([&] { return reported() == before + 2; })) << mode;
    screenshare_stop(share);
  }
}

TEST_F(ScreenShareProgram, ALineBreakInASecretOrAnAddressLikeAnOptionStartsNothing) {
  install(dir.path() / std::string(kScreenShareName));
  EXPECT_FALSE(screenshare_start(share, "--output=/tmp/x", "t", "k"));
  EXPECT_FALSE(screenshare_start(share, "wss://media", "tok\nen", "k"));
  EXPECT_FALSE(screenshare_start(share, "wss://media", "t", "k\n"));
  EXPECT_FALSE(share.pid());
}

}  // namespace
}  // namespace mavo::desktop

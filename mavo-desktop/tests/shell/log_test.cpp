/*
 * Checks logging, crash reports and the choice of data folder through the files they leave on
 * disk. Tests that touch files work in their own TempDir, and read and write move raw bytes, so
 * sizes and line endings are exact. The crash tests let a child process die and then read its log.
 * Environment variables and the executable folder override belong to the whole process, so tests
 * that depend on them set them first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mavo/desktop/crash.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/startup.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

TEST(LogFormat, TimeAndLine) {
  EXPECT_EQ(utc_timestamp_at(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(utc_timestamp_at(-5), "1970-01-01 00:00:00Z");
  EXPECT_EQ(utc_timestamp_at(951782400), "2000-02-29 00:00:00Z");
  EXPECT_EQ(utc_timestamp_at(1709251199), "2024-02-29 23:59:59Z");
  EXPECT_EQ(utc_timestamp_at(253402300799), "9999-12-31 23:59:59Z");
  std::string line = format_log_line("2024-01-02 03:04:05Z", Level::Info, "app", "session start");
  EXPECT_EQ(line, "2024-01-02 03:04:05Z INFO  app: session start");
  // The level is padded to five characters to keep the next column fixed: 20 characters of time
  // and a space put it at 21, and 21 + 5 + 1 gives 27.
  EXPECT_EQ(line.find("INFO"), 21u);
  EXPECT_EQ(line.find("app"), 27u);
  EXPECT_EQ(format_log_line("t", Level::Debug, "x", "y"), "t DEBUG x: y");
  EXPECT_EQ(format_log_line("t", Level::Warn, "x", "y"), "t WARN  x: y");
  EXPECT_EQ(format_log_line("t", Level::Error, "x", "y"), "t ERROR x: y");
}

TEST(Logger, RotatesOnceTheLimitIsReached) {
  test::TempDir dir;
  // Already over the limit at start: the first line lands in it, then it moves.
  write(dir.path() / "log", std::string(kLogRotateBytes + 10, 'x') + "\n");
  // An older generation already in place must give way: after rotation log.1 is the former log,
  // ending in the first line.
  write(dir.path() / "log.1", "old generation\n");
  {
    Logger l(dir.path(), false);
    l.write(Level::Info, "app", "first");
    EXPECT_TRUE(read(dir.path() / "log.1").ends_with(" INFO  app: first\n"));
    EXPECT_EQ(fs::file_size(dir.path() / "log"), 0u);
    l.write(Level::Info, "app", "second");
    EXPECT_TRUE(read(dir.path() / "log").ends_with("app: second\n"));
  }
  // The line that reaches the limit is the last one of the older generation.
  test::TempDir d2;
  Logger l(d2.path(), false);
  std::string msg(1000, 'm');
  uint64_t total = 0;
  int lines = 0;
  while (total < kLogRotateBytes) {
    l.write(Level::Warn, "t", msg);
    // Mirrors the file size, newline included. The time has a fixed width, so a second that ticks
    // over between the two calls changes nothing: 20 + 1 + 5 + 1 + 1 + 2 + 1000 + 1 = 1031 bytes a
    // line.
    total += format_log_line(utc_timestamp(), Level::Warn, "t", msg).size() + 1;
    ++lines;
  }
  ASSERT_TRUE(fs::exists(d2.path() / "log.1"));
  EXPECT_GE(fs::file_size(d2.path() / "log.1"), kLogRotateBytes);
  EXPECT_EQ(fs::file_size(d2.path() / "log"), 0u);
  EXPECT_EQ(l.written(), 0u);
}

TEST(Logger, DebugNeedsVerboseAndLinesNeverInterleave) {
  test::TempDir dir;
  Logger l(dir.path(), false);
  l.write(Level::Debug, "x", "hidden");
  EXPECT_EQ(l.written(), 0u);
  l.set_verbose(true);
  l.write(Level::Debug, "x", "shown");
  EXPECT_TRUE(read(dir.path() / "log").ends_with("DEBUG x: shown\n"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.write(Level::Info, "t" + std::to_string(t), std::string(300, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(read(dir.path() / "log"));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" INFO  t") == std::string::npos) continue;
    ++count;
    // The first colon followed by a space ends the prefix, as those in the time are followed by
    // digits. Each thread repeats one letter, so a body mixing two threads cannot equal 300 copies
    // of its first character.
    auto body = line.substr(line.find(": ") + 2);
    EXPECT_EQ(body, std::string(300, body[0]));
  }
  EXPECT_EQ(count, 800);
}

TEST(Logger, TailOfTheFile) {
  test::TempDir dir;
  write(dir.path() / "log", "a\r\nb\nc");
  EXPECT_EQ(log_tail(dir.path(), 5), "a\nb\nc");
  EXPECT_EQ(log_tail(dir.path(), 2), "b\nc");
  EXPECT_EQ(log_tail(dir.path(), 0), "");
  write(dir.path() / "log", "a\nb\n");
  EXPECT_EQ(log_tail(dir.path(), 5), "a\nb");
  std::string many;
  for (int i = 0; i < 3000; ++i) many += std::to_string(i) + "\n";
  write(dir.path() / "log", many);
  // The request exceeds the file, yet only the last 2000 lines come back: of 0 to 2999 the tail
  // starts at 1000, with 1999 newlines between its lines.
  auto tail = log_tail(dir.path(), 100000);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1999);
  EXPECT_TRUE(tail.starts_with("1000\n"));
  // One invalid byte sequence empties the whole result, even the good line before it.
  write(dir.path() / "log", "ok\n\xff\xfe\n");
  EXPECT_EQ(log_tail(dir.path(), 5), "");
  EXPECT_EQ(log_tail(dir.path() / "missing", 5), "");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xd0\x9c\xd0\xb0\xd0\xb2\xd0\xbe \xf0\x9f\x98\x80"));
  // In order: overlong two-byte and three-byte forms, a surrogate, a code point past U+10FFFF, a
  // cut-off sequence and a lone continuation byte.
  for (std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

// A missing file is chosen first, slot 0 before slot 1; when both exist the older is reused. Times
// are set by hand because files written in a row may get equal stamps.
TEST(SessionRecord, SlotChoice) {
  test::TempDir dir;
  auto p0 = dir.path() / "log_start0", p1 = dir.path() / "log_start1";
  EXPECT_EQ(session_slot(dir.path()), 0);
  write(p0, "x");
  EXPECT_EQ(session_slot(dir.path()), 1);
  write(p1, "x");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(p0, now - std::chrono::hours(1));
  fs::last_write_time(p1, now);
  EXPECT_EQ(session_slot(dir.path()), 0);
  fs::last_write_time(p1, now - std::chrono::hours(2));
  EXPECT_EQ(session_slot(dir.path()), 1);
  fs::last_write_time(p1, now - std::chrono::hours(1));
  EXPECT_EQ(session_slot(dir.path()), 0);  // equal times
  fs::remove(p0);
  EXPECT_EQ(session_slot(dir.path()), 0);
  EXPECT_EQ(session_record("T", true), "T session start\n  version: 0.0.30\n  os: linux\n  arch: x86_64\n  portable: true\n");
}

TEST(CrashLog, PanicWritesOneLineAndExits101) {
  test::TempDir dir;
  setenv("MAVO_PORTABLE", "0", 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // The panic runs in a child process, so the parent can check only its exit code, its stderr and
  // the log on disk. The location expected below is __LINE__ - 5 and must name this very line:
  // adding or removing a line in between makes the check fail.
  EXPECT_EXIT(panic("state for type 'X' is already being managed"), ::testing::ExitedWithCode(101),
              "already being managed");
  std::string log = read(dir.path() / "app.mavo.desktop" / "mavo-crash.log");
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_NE(log.find("] panic at "), std::string::npos);
  EXPECT_TRUE(log.ends_with("log_test.cpp:" + std::to_string(__LINE__ - 5) + ": state for type 'X' is already being managed\n"))
      << log;
}

TEST(CrashLog, FatalSignalAndUncaughtExceptionReachTheCrashLog) {
  test::TempDir dir;
  setenv("MAVO_PORTABLE", "0", 1);
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_DEATH(
      {
        install_crash_hook();
        std::raise(SIGSEGV);
      },
      "");
  // An exception that leaves a thread's function ends in std::terminate, another route to the
  // crash log than the signal. This child appends to the same file, hence two lines in the end.
  EXPECT_DEATH(
      {
        install_crash_hook();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      "");
  std::string log = read(dir.path() / "app.mavo.desktop" / "mavo-crash.log");
  EXPECT_NE(log.find("panic at <signal>:0: fatal signal 11\n"), std::string::npos) << log;
  EXPECT_NE(log.find("panic at <unknown>:0: worker gave up\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(DataFolder, PortableProbeAndItsSwitch) {
  test::TempDir dir;
  set_executable_dir_override(dir.path());
  // The crash tests leave this variable at 0 when run in the same process, and 0 turns the
  // portable folder off even where it exists.
  unsetenv("MAVO_PORTABLE");
  fs::create_directory(dir.path() / "data");  // the person made the copy portable
  auto d = app_data_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir.path() / "data");
  EXPECT_FALSE(fs::exists(dir.path() / "data" / ".w"));
  setenv("MAVO_PORTABLE", "0", 1);
  EXPECT_FALSE(app_data_dir());
  unsetenv("MAVO_PORTABLE");
  // A file where the folder should be: not portable.
  test::TempDir d2;
  write(d2.path() / "data", "file");
  set_executable_dir_override(d2.path());
  EXPECT_FALSE(app_data_dir());
  set_executable_dir_override(std::nullopt);
}

}  // namespace
}  // namespace mavo::desktop

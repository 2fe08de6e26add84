// What the windows let a page do: where it may go, where a saved file lands, which
// numbers a window takes; and the folders that keep a user's data to that user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "mavo/desktop/account/data_folder.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/window_policy.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
namespace fs = std::filesystem;
using test::invoke;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits. If the path cannot be read, the zeroed struct yields 0, which fails the 0700 and 0600
// comparisons.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WindowPolicy, OnlyOurPagesStayInTheWindow) {
  struct Case {
    const char* uri;
    bool clicked;
    Navigation want;
  };
  const Case cases[] = {
      {"mavo-app://localhost/index.html", false, Navigation::Allow},
      {"mavo-app://localhost/index.html?window=notif", true, Navigation::Allow},
      {"blob:mavo-app://localhost/0b6c-11", true, Navigation::Download},
      {"blob:mavo-app://localhost/0b6c-11", false, Navigation::Download},
      // A peer's link the person clicked: the browser, never the window.
      {"https://evil.example/phish", true, Navigation::OpenOutside},
      {"http://127.0.0.1:8080/", true, Navigation::OpenOutside},
      // The same address from a script, a form, a drop: refused.
      {"https://evil.example/phish", false, Navigation::Refuse},
      {"http://127.0.0.1:8080/", false, Navigation::Refuse},
      {"mavo-app://localhost.evil.example/", false, Navigation::Refuse},
      {"mavo-app://evil/index.html", false, Navigation::Refuse},
      {"mavo-app://localhost", false, Navigation::Refuse},
      {"blob:https://evil.example/1", true, Navigation::Refuse},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"data:text/html,<script>alert(1)</script>", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"ftp://example.org/", true, Navigation::Refuse},
      {"", false, Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri, c.clicked), c.want) << c.uri << " clicked=" << c.clicked;
}

TEST(WindowPolicy, WebLinksOpenOutsideOnlyForHttp) {
  test::FakeShell shell;
  EXPECT_TRUE(open_web_link(shell, "https://example.org/a"));
  EXPECT_EQ(open_web_link(shell, "file:///etc/passwd").error(), "invalid url");
  EXPECT_EQ(open_web_link(shell, "mavo-app://localhost/index.html").error(), "invalid url");
  // Refused addresses must not reach the shell at all, so exactly one opened entry remains after
  // three calls.
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0], "https://example.org/a");
}

TEST(Downloads, NamesAreCleanedAndNeverLeaveTheFolder) {
  struct Case {
    std::string suggested, want;
  };
  // Each result is the part after the last slash or backslash, without control characters and
  // without dots and spaces at either end; if nothing is left, the name is "file". So
  // "../../.bashrc" becomes ".bashrc" and then "bashrc".
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\..\\b.exe", "b.exe"},
      {".hidden", "hidden"},
      {"...", "file"},
      {"", "file"},
      {"  . spaced.txt", "spaced.txt"},
      {std::string("bad\nname\x01\x7f.txt"), "badname.txt"},
      {"trailing. . ", "trailing"},
      {"Отчёт.docx", "Отчёт.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.suggested), c.want) << c.suggested;

  // Long names are cut at a character boundary and keep their extension.
  std::string long_name;
  // Each letter takes two bytes, so the name is 300 + 7 = 307 bytes, well over the limit of 200.
  // With ".gz" kept, 197 bytes remain, room for at most 98 whole letters.
  for (int i = 0; i < 150; ++i) long_name += "ж";
  long_name += ".tar.gz";
  std::string cut = clean_file_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".gz")) << cut;
  // 0xd0 is the first byte of the letter; directly before the extension it would be half a
  // character.
  EXPECT_EQ(cut.find("\xd0.gz"), std::string::npos);
  EXPECT_EQ(cut.size() % 2, 1u) << "cut inside a two-byte character: " << cut;  // 2n bytes + ".gz"
}

TEST(Downloads, GoToDownloadsNeverHomeUnderUniqueNamesWithoutExecBits) {
  test::TempDir home;
  EXPECT_EQ(downloads_folder(std::nullopt, home.path()), home.path() / "Downloads");
  // GLib answers the home folder itself when no Downloads folder is configured.
  EXPECT_EQ(downloads_folder(home.path(), home.path()), home.path() / "Downloads");
  // Appending an empty part adds a trailing slash, so the home folder must be recognised in that
  // spelling as well.
  EXPECT_EQ(downloads_folder(home.path() / "", home.path()), home.path() / "Downloads");
  EXPECT_EQ(downloads_folder(home.path() / "Загрузки", home.path()), home.path() / "Загрузки");
  EXPECT_EQ(downloads_folder(fs::path("relative"), home.path()), home.path() / "Downloads");

  fs::path folder = home.path() / "Downloads";
  fs::create_directories(folder);
  // Each call leaves its name taken, so repeated calls count upwards. The number goes before the
  // extension, or at the end when there is none.
  auto first = reserve_unique_file(folder, "photo.jpg");
  auto second = reserve_unique_file(folder, "photo.jpg");
  auto third = reserve_unique_file(folder, "photo.jpg");
  auto plain = reserve_unique_file(folder, "notes");
  auto plain2 = reserve_unique_file(folder, "notes");
  ASSERT_TRUE(first && second && third && plain && plain2);
  EXPECT_EQ(*first, folder / "photo.jpg");
  EXPECT_EQ(*second, folder / "photo (1).jpg");
  EXPECT_EQ(*third, folder / "photo (2).jpg");
  EXPECT_EQ(*plain2, folder / "notes (1)");
  for (const auto& p : {*first, *second, *third, *plain, *plain2}) EXPECT_EQ(mode_of(p) & 0111, 0u) << p;
  // A link planted under the name is never followed.
  fs::create_symlink(home.path() / "target", folder / "x.txt");
  // The link's target does not exist, so a check that follows links would take the name for free,
  // and creating the file through it would make "target" in the home folder. The name must count
  // as taken instead.
  auto beside = reserve_unique_file(folder, "x.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, folder / "x (1).txt");
  EXPECT_FALSE(fs::exists(home.path() / "target"));
}

TEST(WindowNumbers, SizesFromThePageAreRangeChecked) {
  test::FakeShell* fake = nullptr;
  auto shell = std::make_shared<test::FakeShell>();
  fake = shell.get();
  App app(shell, std::make_shared<core::RecordingEventSink>(), 1);
  register_managed_states(app.states());
  shell->windows["notif"] = {};
  // Finite, so it passes a plain infinity or NaN check, yet far beyond what an integer type can
  // hold; only a range check stops it.
  const double huge = 1e300;
  for (auto [w, h] : {std::pair{huge, 96.0}, std::pair{360.0, -huge}, std::pair{0.0, 96.0}, std::pair{360.0, 1e6},
                      std::pair{-1.0, -1.0}}) {
    auto r = invoke(app, "notif_present", {{"width", w}, {"height", h}, {"corner", "br"}});
    ASSERT_FALSE(r) << w << "x" << h;
    // Only the start is compared, because the bad side is the width in some pairs and the height
    // in others. One bad side is enough to refuse the call.
    EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    EXPECT_NE(r.error().find("for command `notif_present`"), std::string::npos) << r.error();
  }
  // Not finite: refused by the argument reader itself.
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto r = invoke(app, "notif_present", {{"width", bad}, {"height", 96}, {"corner", "br"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("invalid args `width` for command `notif_present`"), std::string::npos) << r.error();
  }
  // The entry was default-made with width 0, so any refused call that had still resized the window
  // would show here.
  EXPECT_EQ(fake->windows["notif"].w, 0) << "a refused size reached the window";
  ASSERT_TRUE(invoke(app, "notif_present", {{"width", 360}, {"height", 96}, {"corner", "br"}}));
  EXPECT_EQ(fake->windows["notif"].w, 360);
  // Positions may be negative, since a monitor can lie left of the origin, while sizes may not.
  EXPECT_TRUE(window_position_ok(-1920));
  EXPECT_FALSE(window_position_ok(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(window_size_ok(std::numeric_limits<double>::infinity()));
}

TEST(DataFolderModes, MadePrivateAlsoWhenTheyExistWide) {
  test::TempDir root;
  fs::path data = root.path() / "share" / "app.mavo.desktop";
  fs::create_directories(data / "logs");
  fs::create_directories(data / "profile-a");
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // mode is changed below.
  std::ofstream(data / "mavo.db") << "x";
  std::ofstream(data / "profile-a" / "mavo.db") << "x";
  std::ofstream(data / "logs" / "log") << "x";
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root.path() / "share").c_str(), 0755);
  // Modes are set explicitly because those given at creation depend on the umask of whoever runs
  // the tests.
  for (const auto& d : {data, data / "logs", data / "profile-a"}) ::chmod(d.c_str(), 0755);
  for (const auto& f : {data / "mavo.db", data / "profile-a" / "mavo.db", data / "logs" / "log"}) ::chmod(f.c_str(), 0644);
  std::ofstream(root.path() / "outside") << "x";
  ::chmod((root.path() / "outside").c_str(), 0644);
  // chmod follows links, so a walk that did not skip this one would change the file outside from
  // 0644.
  fs::create_symlink(root.path() / "outside", data / "link");

  make_private_tree(data);
  // Folders keep the execute bit, without which their owner could not enter them; files get read
  // and write only.
  for (const auto& d : {data, data / "logs", data / "profile-a"}) EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const auto& f : {data / "mavo.db", data / "profile-a" / "mavo.db", data / "logs" / "log"}) {
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  // What is not the data folder keeps its mode: the parents, and what a link points at.
  EXPECT_EQ(mode_of(root.path() / "share"), 0755u);
  EXPECT_EQ(mode_of(root.path() / "outside"), 0644u);

  fs::path fresh = root.path() / "new" / "deeper" / "app.mavo.desktop";
  ASSERT_TRUE(make_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  // Missing parents are created private as well, not just the last folder.
  EXPECT_EQ(mode_of(root.path() / "new"), 0700u);
}

// The program's own start: an existing wide data folder and database are made private.
TEST(DataFolderModes, TheProgramTightensItsDataFolderAtStart) {
  test::TempDir home;
  fs::path data = home.path() / "data" / "app.mavo.desktop";
  fs::create_directories(data);
  std::ofstream(data / "mavo.db") << "x";
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "mavo.db").c_str(), 0644);
  // The empty pipe gives the program end of input at once. XDG_DATA_HOME and HOME point into the
  // temporary folder, which keeps the run away from the user's own data, and leak detection is off
  // so that a leak report cannot alter the exit status checked below.
  std::string cmd = "printf '' | env XDG_DATA_HOME=" + (home.path() / "data").string() + " HOME=" + home.path().string() +
                    " MAVO_PORTABLE=0 ASAN_OPTIONS=detect_leaks=0 " + MAVO_PROGRAM_PATH + " --headless >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "mavo.db"), 0600u);
}

TEST(Portable, OnlyWhenADataFolderAlreadyExistsBesideTheProgram) {
  test::TempDir root;
  fs::path program = root.path() / "Mavo-copy";
  fs::create_directories(program);
  // Process-wide, so it is cleared again at the end for later tests. The environment variable is
  // removed too, leaving the folder beside the program to decide alone.
  set_executable_dir_override(program);
  ::unsetenv("MAVO_PORTABLE");
  // A writable folder alone keeps everything in the per-user folders, and makes nothing.
  EXPECT_FALSE(app_data_dir());
  // Asking for the folder must not create it, or the next call would find it and turn the copy
  // portable.
  EXPECT_FALSE(fs::exists(program / "data"));
  // The person made the copy portable.
  fs::create_directory(program / "data");
  auto portable = app_data_dir();
  ASSERT_TRUE(portable);
  EXPECT_EQ(*portable, program / "data");
  // The system folders are passed in, yet the store ends up beside the program: the portable
  // folder takes precedence.
  auto store = store_path(DataFolders::system(), "");
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, program / "data" / "store" / "mavo.db");
  set_executable_dir_override(std::nullopt);
}

TEST(SingleInstance, TheLockInTheDataFolderAdmitsOneOwner) {
  test::TempDir dir;
  fs::path file = dir.path() / "instance.lock";
  // The result has two levels: an error when the lock file cannot be used, and an empty value when
  // someone else holds the lock. That is why the second call succeeds but yields nothing.
  auto first = InstanceLock::acquire(file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(mode_of(file), 0600u);
  // Both calls come from the same process, so the lock must hold there too; an fcntl record lock,
  // owned by the process, would not conflict with itself.
  auto second = InstanceLock::acquire(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "two owners of one data folder";
  // Destroying the owner is what releases the lock; the file left behind does not block the next
  // owner.
  first->reset();
  auto third = InstanceLock::acquire(file);
  ASSERT_TRUE(third && *third) << "the lock stays taken after its owner let go";
  // A link planted in place of the lock file is refused, not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "planted.lock");
  // This is the error level, not the empty one. The check after it shows that opening did not
  // create the link's target either.
  EXPECT_FALSE(InstanceLock::acquire(dir.path() / "planted.lock"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace mavo::desktop

// The Updater program itself, with real processes standing in for the messenger.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "process_helpers.hpp"

namespace mavo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// An installed messenger with a staged update of three files: one replaced in a sub-folder,
// one wholly new in a new folder, and the program itself.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.path() / "install";
    staging_ = (staging_parent_.empty() ? install_ : staging_parent_) / ".mavo-update";
    write_text(install_ / "Mavo", messenger_script("old"), fs::perms{0755});
    write_text(install_ / "lib" / "a.txt", "old a");
    write_text(staging_ / "Mavo", messenger_script("new"), fs::perms{0755});
    write_text(staging_ / "lib" / "a.txt", "new a");
    write_text(staging_ / "res" / "c.txt", "new c");
  }

  // The messenger, old or new, tells which of them was started.
  std::string messenger_script(const std::string& which) const {
    const std::string marker = (root_.path() / "started").string();
    return "#!/bin/sh\necho " + which + " > '" + marker + ".part' && mv '" + marker + ".part' '" +
           marker + "'\n";
  }

  std::string plan(std::uint32_t pid) const {
    std::string text = "pid " + std::to_string(pid) + "\nexe " + (install_ / "Mavo").string() + "\n";
    for (const char* file : {"lib/a.txt", "res/c.txt", "Mavo"}) {
      text += "mv " + (staging_ / file).string() + "\t" + (install_ / file).string() + "\n";
    }
    return text;
  }

  // Runs the Updater on the plan; it must end by itself, with code 0.
  void run_updater(std::uint32_t pid) {
    write_text(staging_ / "plan.txt", plan(pid));
    const pid_t updater = testing::spawn({MAVO_UPDATER_PROGRAM, (staging_ / "plan.txt").string()});
    ASSERT_EQ(testing::wait_child(updater, 60s), 0);
  }

  std::string started_messenger() {
    return testing::wait_for_file(root_.path() / "started", 20s) ? read_text(root_.path() / "started")
                                                                  : "<none>";
  }

  void expect_new_installation() {
    EXPECT_EQ(read_text(install_ / "lib" / "a.txt"), "new a");
    EXPECT_EQ(read_text(install_ / "res" / "c.txt"), "new c");
    EXPECT_EQ(read_text(install_ / "Mavo"), messenger_script("new"));
    EXPECT_EQ(fs::status(install_ / "Mavo").permissions(), fs::perms{0755});
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_FALSE(fs::exists(install_ / "update-error.txt"));
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      EXPECT_EQ(entry.path().string().find(".mavo-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(started_messenger(), "new\n");
  }

  TempDir root_;
  fs::path staging_parent_;
  fs::path install_;
  fs::path staging_;
};

TEST_F(EndToEnd, WaitsForTheMessengerThenReplacesAndStartsTheNewOne) {
  write_text(install_ / "update-error.txt", "could not replace something\n");  // an earlier run
  const std::string seen = (root_.path() / "seen").string();
  // What the messenger finds installed as it exits tells whether the Updater waited.
  const pid_t messenger = testing::spawn(
      {"/bin/sh", "-c", "sleep 1; cat '" + (install_ / "lib" / "a.txt").string() + "' > '" + seen + "'"});
  run_updater(static_cast<std::uint32_t>(messenger));
  EXPECT_EQ(read_text(seen), "old a");
  expect_new_installation();
  testing::wait_child(messenger, 1s);
}

TEST_F(EndToEnd, GoesAheadWhenTheMessengerNeverExits) {
  const pid_t messenger = testing::spawn({"sleep", "600"});
  run_updater(static_cast<std::uint32_t>(messenger));
  EXPECT_TRUE(testing::is_running(messenger));
  expect_new_installation();
  ::kill(messenger, SIGKILL);
  ::waitpid(messenger, nullptr, 0);
}

TEST_F(EndToEnd, WithoutAReadablePlanDoesNothing) {
  const fs::path plan_path = staging_ / "plan.txt";
  const std::string bad_plan = plan(0) + "\xFF\n";  // not UTF-8
  for (const auto& args : std::vector<std::vector<std::string>>{
           {MAVO_UPDATER_PROGRAM}, {MAVO_UPDATER_PROGRAM, (root_.path() / "none.txt").string()},
           {MAVO_UPDATER_PROGRAM, plan_path.string()}}) {
    write_text(plan_path, bad_plan);
    EXPECT_EQ(testing::wait_child(testing::spawn(args), 60s), 0);
  }
  EXPECT_EQ(read_text(install_ / "lib" / "a.txt"), "old a");
  EXPECT_TRUE(fs::exists(staging_ / "lib" / "a.txt"));
  EXPECT_FALSE(testing::wait_for_file(root_.path() / "started", 500ms));  // no restart
}

struct Fault {
  const char* name;
  void (*arrange)(const fs::path& install, const fs::path& staging);
};

void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

const Fault kEndToEndFaults[] = {
    {"FolderWhereTheSecondFileGoes",
     [](const fs::path& install, const fs::path&) { fs::create_directories(install / "res" / "c.txt"); }},
    {"SecondStagedFileMissing",
     [](const fs::path&, const fs::path& staging) { fs::remove(staging / "res" / "c.txt"); }},
};

class EndToEndFault : public EndToEnd, public ::testing::WithParamInterface<Fault> {};

TEST_P(EndToEndFault, KeepsTheOldInstallationAndRestartsIt) {
  GetParam().arrange(install_, staging_);
  const bool folder_in_the_way = fs::is_directory(install_ / "res" / "c.txt");
  run_updater(0);

  EXPECT_EQ(read_text(install_ / "lib" / "a.txt"), "old a");
  EXPECT_EQ(read_text(install_ / "Mavo"), messenger_script("old"));
  EXPECT_EQ(fs::is_directory(install_ / "res" / "c.txt"), folder_in_the_way);
  EXPECT_EQ(fs::exists(install_ / "res"), folder_in_the_way);
  EXPECT_EQ(read_text(install_ / "update-error.txt"),
            "could not replace " + (install_ / "res" / "c.txt").string() + "\n");
  // The staged files stay for another try.
  EXPECT_EQ(read_text(staging_ / "lib" / "a.txt"), "new a");
  EXPECT_EQ(read_text(staging_ / "Mavo"), messenger_script("new"));
  EXPECT_TRUE(fs::exists(staging_ / "plan.txt"));
  for (const auto& entry : fs::directory_iterator(install_)) {
    EXPECT_EQ(entry.path().string().find(".mavo-backup"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(started_messenger(), "old\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndFault, ::testing::ValuesIn(kEndToEndFaults),
                         [](const auto& test) { return std::string(test.param.name); });

// Staged on another file system: the files are copied, and the program stays executable.
class EndToEndAcrossFileSystems : public EndToEnd {
 protected:
  static fs::path shm() { return "/dev/shm"; }
  EndToEndAcrossFileSystems() { staging_parent_ = away_.path(); }
  static bool available() {
    struct stat a {}, b {};
    return ::stat(fs::temp_directory_path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 &&
           a.st_dev != b.st_dev && ::access("/dev/shm", W_OK) == 0;
  }
  TempDir away_{available() ? shm() : fs::temp_directory_path()};
};

TEST_F(EndToEndAcrossFileSystems, CopiesAndStartsTheNewProgram) {
  if (!available()) GTEST_SKIP() << "no second file system at /dev/shm";
  run_updater(0);
  expect_new_installation();
}

}  // namespace
}  // namespace mavo::updater

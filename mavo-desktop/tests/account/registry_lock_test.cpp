// Two programs on one data folder (a headless instance beside a windowed one) change
// "accounts.json" at the same time: no line either of them wrote may be lost.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "account_test_util.h"
#include "mavo/desktop/commands/account/accounts.h"

namespace mavo::desktop {
namespace {

using testing::TempDir;

int wait_all(const std::vector<pid_t>& children) {
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
  }
  return succeeded;
}

TEST(RegistryLock, ProgramsAddingLinesAtOnceLoseNone) {
  TempDir dir;
  const DataFolders folders = DataFolders::fixed(dir.path() / "app.mavo.desktop");
  constexpr int kPrograms = 3, kLines = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kPrograms; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        update_account_slot(folders, id, "MAVO-" + id, id, std::nullopt);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  EXPECT_EQ(wait_all(children), kPrograms);
  auto list = accounts_list(folders);
  ASSERT_TRUE(list) << list.error();
  std::set<std::string> ids;
  for (const auto& slot : *list) ids.insert(slot["id"].get<std::string>());
  EXPECT_EQ(ids.size(), size_t{kPrograms * kLines});
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "app.mavo.desktop")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "accounts.json" || name == "accounts.json.lock") << "left behind: " << name;
  }
}

// The limit of three holds across programs too: each add is checked under the lock.
TEST(RegistryLock, ConcurrentAddsStopAtTheLimit) {
  TempDir dir;
  const DataFolders folders = DataFolders::fixed(dir.path() / "app.mavo.desktop");
  std::vector<pid_t> children;
  for (int p = 0; p < 6; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(accounts_add_slot(folders) ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(wait_all(children), 3);
  EXPECT_EQ(accounts_list(folders)->size(), 3u);
}

}  // namespace
}  // namespace mavo::desktop

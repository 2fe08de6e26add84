// The group commands are in the program's table, and the checks that need no account
// come before the account is looked at.
#include <gtest/gtest.h>

#include "mavo/desktop/testing/folder.h"
#include "mavo/desktop/testing/headless_process.h"

namespace mavo::desktop {
namespace {

// Starts the program on a fresh data folder and never creates an account, then compares the exact
// error text of each group command. With no account present, a bad role or permission text can
// only report its own error if that check runs first. Well-formed arguments fall through to "no
// account".
TEST(HeadlessGroupArgs, RoleAndPermissionTextsAreCheckedBeforeTheAccount) {
  testing::Folder dir("mavo-group-args");
  testing::HeadlessProcess::Options o;
  o.data_home = dir.path / "home";
  o.env = {{"MAVO_BOOTSTRAP_HOSTS", ""}};
  auto started = testing::HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;
  const nlohmann::json chat = {{"chatId", "grp-00000000000000000000000000000000"}};
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  };
  // "Admin" is refused where "admin" passes, so roles are case-sensitive. Likewise a permission
  // must be a JSON boolean: 1 is refused and true gets through.
  const Case cases[] = {
      {"group_set_role", {{"chatId", "g"}, {"member", "m"}, {"role", "owner"}}, "invalid role"},
      {"group_set_role", {{"chatId", "g"}, {"member", "m"}, {"role", "Admin"}}, "invalid role"},
      {"group_set_perms", {{"chatId", "g"}, {"json", "{\"send\":1}"}}, "invalid permissions"},
      {"group_set_role", {{"chatId", "g"}, {"member", "m"}, {"role", "admin"}}, "no account"},
      {"group_set_perms", {{"chatId", "g"}, {"json", "{\"send\":true}"}}, "no account"},
      {"chat_members", chat, "no account"},
      {"group_banned", chat, "no account"},
      {"group_leave", chat, "no account"},
      {"group_request_join", chat, "no account"},
      {"group_create", {{"name", "x"}, {"members", nlohmann::json::array()}, {"isChannel", false}}, "no account"},
      {"group_set_username", {{"chatId", "g"}, {"name", "abcde"}}, "no account"},
  };
  for (const auto& k : cases) EXPECT_EQ(m.call(k.command, k.args)["error"], k.error) << k.command << " " << k.args;
}

}  // namespace
}  // namespace mavo::desktop

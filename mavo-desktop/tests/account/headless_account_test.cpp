// The account commands end to end through the real program: `Mavo --headless` with its
// own XDG folders and its own Secret Service, against the relay stand-in.
#include <gtest/gtest.h>

#include "account_test_util.h"
#include "mavo/desktop/testing/keyring_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::KeyringSession;
using testing::TempDir;
namespace fs = std::filesystem;

// One installation: a home folder, a keyring on a bus of its own, the program.
struct Instance {
  fs::path home;
  KeyringSession keyring;
  std::unique_ptr<HeadlessProcess> mavo;

  bool start(const fs::path& root, const std::string& relay_url, std::vector<std::pair<std::string, std::string>> env = {}) {
    home = root;
    fs::create_directories(home / "keyring");
    if (!keyring.start(home / "keyring")) return false;
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    auto p = HeadlessProcess::start({home / "data", std::move(env), {}, {}});
    if (!p) {
      ADD_FAILURE() << p.error();
      return false;
    }
    mavo = std::move(*p);
    return mavo->call("set_relay", {{"url", relay_url}})["ok"] == nullptr;
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto answer = mavo->call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json());
  }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    auto answer = mavo->call(cmd, args);
    EXPECT_TRUE(answer.contains("error")) << cmd << ": " << answer.dump();
    return answer.value("error", std::string());
  }
  fs::path app_folder() const { return home / "data" / "app.mavo.desktop"; }
};

class HeadlessAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KeyringSession::available()) {
      GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
    }
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
    auto relay = tools::RelayProcess::start(dir.path() / "relay");
    ASSERT_TRUE(relay) << relay.error();
    relay_process = std::move(*relay);
  }
  std::string relay_url() const { return relay_process->http_url(); }

  TempDir dir;
  std::unique_ptr<tools::RelayProcess> relay_process;
};

TEST_F(HeadlessAccount, CreateLockUnlockSlotsAndLogout) {
  Instance a;
  ASSERT_TRUE(a.start(dir.path() / "a", relay_url(), {{"MAVO_APP_LOCK", "1"}}));
  EXPECT_EQ(a.ok("current_account"), nullptr);  // a fresh installation
  EXPECT_EQ(a.ok("check_connection"), true);

  json phrase = a.ok("generate_mnemonic", {{"words", 12}});
  ASSERT_TRUE(phrase.is_array());
  ASSERT_EQ(phrase.size(), 12u);
  json profile = a.ok("create_account", {{"mnemonic", phrase}, {"firstName", "Ann"}, {"lastName", ""}, {"fresh", true}});
  ASSERT_TRUE(profile.is_object());
  const std::string id = profile["mavoId"];
  EXPECT_EQ(id.size(), 84u);
  EXPECT_EQ(profile["displayName"], "Ann");

  ASSERT_EQ(a.ok("applock_set", {{"passcode", "246810"}}), nullptr);
  ASSERT_EQ(a.ok("applock_lock"), nullptr);
  EXPECT_EQ(a.error("current_account"), "locked");
  EXPECT_EQ(a.ok("applock_unlock", {{"passcode", "135790"}}), false);
  EXPECT_EQ(a.error("current_account"), "locked");
  EXPECT_EQ(a.ok("applock_unlock", {{"passcode", "246810"}}), true);
  EXPECT_EQ(a.ok("current_account")["mavoId"], id);
  EXPECT_EQ(a.ok("get_secret_phrase"), phrase);

  // A second slot: switching there leaves the first account where it is.
  json slot = a.ok("accounts_add_slot");
  ASSERT_TRUE(slot.is_string());
  ASSERT_EQ(a.ok("accounts_switch", {{"profileId", slot}}), nullptr);
  EXPECT_EQ(a.ok("current_account"), nullptr);
  json list = a.ok("accounts_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "");
  EXPECT_EQ(list[0]["mavo_id"], id);
  EXPECT_EQ(list[1]["id"], slot);
  EXPECT_EQ(list[1]["mavo_id"], nullptr);
  EXPECT_EQ(a.error("accounts_switch", {{"profileId", "nope"}}), "unknown account slot");
  ASSERT_EQ(a.ok("accounts_switch", {{"profileId", ""}}), nullptr);
  // The app lock holds across the switch: the secret is still sealed by the passcode.
  json back = a.mavo->call("current_account");
  if (back.contains("error")) {
    EXPECT_EQ(back["error"], "locked");
    EXPECT_EQ(a.ok("applock_unlock", {{"passcode", "246810"}}), true);
    back = a.mavo->call("current_account");
  }
  EXPECT_EQ(back["ok"]["mavoId"], id);

  // A restart keeps the lock and the account.
  EXPECT_EQ(a.mavo->finish(), 0);
  auto again = HeadlessProcess::start({a.home / "data", {{"DBUS_SESSION_BUS_ADDRESS", a.keyring.address()},
                                                         {"MAVO_APP_LOCK", "1"}}, {}, {}});
  ASSERT_TRUE(again) << again.error();
  a.mavo = std::move(*again);
  ASSERT_EQ(a.ok("set_relay", {{"url", relay_url()}}), nullptr);
  EXPECT_EQ(a.error("current_account"), "locked");
  EXPECT_EQ(a.ok("applock_unlock", {{"passcode", "246810"}}), true);
  EXPECT_EQ(a.ok("current_account")["mavoId"], id);

  ASSERT_EQ(a.ok("logout"), nullptr);
  EXPECT_EQ(a.ok("current_account"), nullptr);
  EXPECT_FALSE(fs::exists(a.app_folder() / "mavo.db"));
  EXPECT_EQ(a.ok("has_account"), false);
  EXPECT_EQ(a.mavo->finish(), 0);
}

TEST_F(HeadlessAccount, LinkingASecondInstance) {
  Instance a, b;
  ASSERT_TRUE(a.start(dir.path() / "a", relay_url()));
  ASSERT_TRUE(b.start(dir.path() / "b", relay_url()));
  json phrase = a.ok("generate_mnemonic", {{"words", 24}});
  ASSERT_EQ(phrase.size(), 24u);
  json profile = a.ok("create_account", {{"mnemonic", phrase}, {"firstName", "Ann"}, {"lastName", "Lee"}, {"fresh", true}});
  ASSERT_TRUE(profile.is_object());
  ASSERT_EQ(a.ok("set_profile_field", {{"field", "bio"}, {"value", "hello"}}), nullptr);

  EXPECT_EQ(b.ok("link_poll", {{"waitSecs", 0}}), nullptr);  // nothing pending
  json uri = b.ok("link_start");
  ASSERT_TRUE(uri.is_string());
  EXPECT_EQ(b.ok("link_poll", {{"waitSecs", 0}}), nullptr);  // nothing yet
  EXPECT_EQ(b.error("link_respond", {{"uri", uri}, {"transferHistory", true}}), "no account on this device");
  EXPECT_EQ(a.error("link_respond", {{"uri", "mavo://other"}, {"transferHistory", true}}).rfind("device linking: ", 0), 0u);
  json code = a.ok("link_respond", {{"uri", uri}, {"transferHistory", true}})["linkCode"];
  ASSERT_TRUE(code.is_string());
  // Both screens show the same code; only then does the new device take the account.
  EXPECT_EQ(b.ok("link_poll", {{"waitSecs", 10}})["linkCode"], code);
  EXPECT_EQ(b.ok("link_poll", {{"waitSecs", 0}})["linkCode"], code);  // still on offer
  json linked = b.ok("link_confirm", {{"accept", true}});
  ASSERT_TRUE(linked.is_object()) << linked.dump();
  EXPECT_EQ(linked["mavoId"], profile["mavoId"]);
  EXPECT_EQ(linked["displayName"], "Ann Lee");
  EXPECT_EQ(linked["bio"], "hello");
  // The linked device holds no recovery phrase: it cannot authorise, revoke or delete.
  EXPECT_EQ(b.error("link_respond", {{"uri", uri}, {"transferHistory", false}}), "this device cannot authorize linking");
  EXPECT_EQ(b.error("revoke_device", {{"fpr", std::string(64, 'a')}}), "this device can't revoke (no recovery phrase here)");

  // The authorising side lists the new device; after a restart the linked one loads
  // its account from its own keyring.
  json devices = a.ok("list_devices");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["name"], "Привязанное устройство");
  EXPECT_EQ(b.mavo->finish(), 0);
  auto again = HeadlessProcess::start({b.home / "data", {{"DBUS_SESSION_BUS_ADDRESS", b.keyring.address()}}, {}, {}});
  ASSERT_TRUE(again) << again.error();
  b.mavo = std::move(*again);
  ASSERT_EQ(b.ok("set_relay", {{"url", relay_url()}}), nullptr);
  EXPECT_EQ(b.ok("current_account")["mavoId"], profile["mavoId"]);

  // A revokes the linked device.
  ASSERT_EQ(a.ok("revoke_device", {{"fpr", devices[1]["fpr"]}}), nullptr);
  EXPECT_EQ(a.ok("list_devices")[1]["revokedAt"].get<int64_t>() > 0, true);
  EXPECT_EQ(a.mavo->finish(), 0);
  EXPECT_EQ(b.mavo->finish(), 0);
}

// A keyring left locked (nobody gave its password this session) is no first start: the
// account's load says so and what to do, and logout keeps everything while the secret
// is still there.
TEST_F(HeadlessAccount, LockedKeyringIsReportedNotFirstStart) {
  Instance a;
  ASSERT_TRUE(a.start(dir.path() / "a", relay_url()));
  json phrase = a.ok("generate_mnemonic", {{"words", 12}});
  ASSERT_TRUE(a.ok("create_account", {{"mnemonic", phrase}, {"firstName", "Ann"}, {"lastName", ""}, {"fresh", true}})
                  .is_object());
  EXPECT_EQ(a.mavo->finish(), 0);
  a.keyring.stop();

  KeyringSession locked;
  ASSERT_TRUE(locked.start_locked(a.home / "keyring"));
  auto again = HeadlessProcess::start({a.home / "data", {{"DBUS_SESSION_BUS_ADDRESS", locked.address()}}, {}, {}});
  ASSERT_TRUE(again) << again.error();
  a.mavo = std::move(*again);
  ASSERT_EQ(a.ok("set_relay", {{"url", relay_url()}}), nullptr);
  const std::string error = a.error("current_account");
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  EXPECT_NE(error.find("Unlock your keyring"), std::string::npos) << error;
  EXPECT_FALSE(a.error("logout").empty());
  EXPECT_TRUE(fs::exists(a.app_folder() / "mavo.db"));
  EXPECT_EQ(a.ok("has_account"), true);
  EXPECT_EQ(a.mavo->finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop

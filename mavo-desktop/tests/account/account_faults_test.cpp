// A lock means locked and a keyring failure is no missing account: unlock attempts at
// once, a keyring that cannot be read, secrets left after logout, keys a link certifies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mavo/core/connect/autoconnect.h"
#include "mavo/core/link.h"
#include "mavo/desktop/commands/account/applock.h"
#include "mavo/desktop/commands/account/link.h"
#include "mavo/desktop/commands/account/session.h"
#include "session_fixture.h"
#include "mavo/desktop/dispatcher.h"
#include "session_fixture.h"

namespace mavo::desktop {
namespace {

using testing::AccountBench;
using testing::Device;
using testing::EnvVar;
using testing::kPhrase;
using testing::make_blob;
using testing::run;
using testing::words;
namespace fs = std::filesystem;

constexpr std::string_view kLockedOutText = "too many attempts — restart Mavo to try again";

// What carried a passcode or a phrase through the IPC is overwritten once read.
TEST(IpcBuffers, TextsOfACallAreWiped) {
  nlohmann::json payload = {{"passcode", "246810"}, {"mnemonic", {"legal", "winner"}}, {"n", 3}};
  std::string& passcode = payload["passcode"].get_ref<std::string&>();
  const char* where = passcode.data();
  wipe_json_strings(payload);
  EXPECT_EQ(payload["passcode"].get_ref<std::string&>().data(), where);
  for (char c : std::string_view(where, 6)) EXPECT_EQ(c, '\0');
  EXPECT_EQ(payload["mnemonic"][0].get<std::string>().find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(payload["n"], 3);
}

// Sixteen wrong passcodes at once: no more than five are ever checked.
TEST(UnlockAttempts, ConcurrentWrongPasscodesStopAtTheLimit) {
  EnvVar lock("MAVO_APP_LOCK", "1");
  AccountBench b;
  // Costly enough that the attempts overlap.
  b.store(make_blob(kPhrase, "right-passcode", {8192, 1, 1}));
  UnlockState unlock;
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = applock_unlock(b.platform, unlock, "wrong-passcode");
      if (r && *r == false) ++checked;
      if (!r && r.error() == kLockedOutText) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(refused.load(), 11);
  EXPECT_TRUE(unlock.locked_out());
  EXPECT_EQ(applock_unlock(b.platform, unlock, "right-passcode").error(), kLockedOutText);
}

class KeyringFailure : public testing::RelaySession {
 protected:
  void SetUp() override {
    RelaySession::SetUp();
    auto made = run(create_account(d.services, d.core, net(), words(kPhrase), "Ann", "", std::nullopt, true));
    ASSERT_TRUE(made) << made.error();
  }
  fs::path store() { return *store_path(d.services.folders, ""); }
  Device d{dir.path() / "d"};
  UnlockState unlock;
};

// A locked keyring is no first start: the load says why and what to do, and logout
// keeps the store while the secret is still in the keyring.
TEST_F(KeyringFailure, LockedKeyringIsReportedAndLogoutKeepsTheStore) {
  core::CoreState restarted;
  d.keyring().fail_read = "Couldn't access platform secure storage: Cannot unlock the collection";
  auto loaded = run(current_account(d.services, restarted, net(), unlock));
  ASSERT_FALSE(loaded) << loaded->dump();
  EXPECT_NE(loaded.error().find("Cannot unlock the collection"), std::string::npos) << loaded.error();
  EXPECT_NE(loaded.error().find("Unlock your keyring"), std::string::npos) << loaded.error();

  d.keyring().fail_remove = "Platform secure storage failure: Cannot unlock the collection";
  auto out = run(logout(d.services, d.core, &unlock));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), *d.keyring().fail_remove);
  EXPECT_TRUE(fs::exists(store()));
  d.keyring().fail_read.reset();
  d.keyring().fail_remove.reset();
  EXPECT_TRUE(run(current_account(d.services, restarted, net(), unlock)));
}

// After logout nothing of the account stays in the unlock state.
TEST_F(KeyringFailure, LogoutClearsTheUnlockedSecret) {
  EnvVar lock("MAVO_APP_LOCK", "1");
  unlock.set_unlocked(base::SecretBytes::from_text(kPhrase));
  ASSERT_TRUE(run(logout(d.services, d.core, &unlock)));
  EXPECT_FALSE(unlock.holds_secret());
  AccountPlatform p = d.services.platform();
  EXPECT_EQ((*applock_status(p, unlock))["hasPhrase"], false);
}

// Only a 32-byte key that is an Ed25519 point gets a certificate.
TEST_F(KeyringFailure, LinkRespondCertifiesOnlyARealDeviceKey) {
  const std::string k(64, '1');
  for (std::string d_hex : {std::string(), std::string("abcdef"), std::string(62, 'a'), std::string(64, 'f')}) {
    SCOPED_TRACE(d_hex);
    const std::string uri = "mavo://link/v1?s=" + std::string(32, '0') + "&k=" + k + "&d=" + d_hex;
    auto r = run(link_respond(d.core, net(), uri, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "device linking: bad device key");
  }
}

// Whoever knows only the address cannot take the sealed payload: the mailbox answers
// only a dequeue signed by the new device's key, and the new device still links.
TEST_F(KeyringFailure, OnlyTheNewDeviceTakesTheLinkPayload) {
  Device fresh{dir.path() / "new"};
  const std::string uri = link_start(fresh.link)->get<std::string>();
  ASSERT_TRUE(run(link_respond(d.core, net(), uri, false)));
  auto parsed = core::parse_link_uri(uri);
  ASSERT_TRUE(parsed);
  const std::string mailbox = core::link_mailbox(parsed->session, parsed->device_key);
  for (const auto& name : {mailbox, "link:" + parsed->session}) {
    SCOPED_TRACE(name);
    const bool taken = run([&]() -> boost::asio::awaitable<bool> {
      auto thief = co_await core::connect_transport(std::nullopt, relay, proxy, transport);
      if (!thief) co_return false;
      auto blob = co_await (*thief)->dequeue_wait(name, 1);
      co_return blob && *blob;
    }());
    EXPECT_FALSE(taken);
  }
  auto linked = testing::accept_link(fresh, net(), 10);
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_TRUE(linked->is_object()) << linked->dump();
  EXPECT_EQ((*linked)["mavoId"], d.client().identity);
}

// Someone else answered the address first: the new device shows a code that differs
// from the one on the user's own device, the user refuses, and the right payload follows.
TEST_F(KeyringFailure, ADifferingCodeIsRefusedAndTheRightAccountLinks) {
  Device stranger{dir.path() / "stranger"};
  auto made = run(create_account(stranger.services, stranger.core, net(),
                                 words("abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                       "abandon abandon about"),
                                 "Eve", "", std::nullopt, true));
  ASSERT_TRUE(made) << made.error();
  Device fresh{dir.path() / "new"};
  const std::string uri = link_start(fresh.link)->get<std::string>();
  auto theirs = run(link_respond(stranger.core, net(), uri, false));
  auto ours = run(link_respond(d.core, net(), uri, false));
  ASSERT_TRUE(theirs && ours);
  ASSERT_NE((*theirs)["linkCode"], (*ours)["linkCode"]);
  EXPECT_EQ((*ours)["linkCode"].get<std::string>().size(), 6u);

  auto first = run(link_poll(fresh.services, fresh.core, fresh.link, net(), 5));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["linkCode"], (*theirs)["linkCode"]);
  EXPECT_EQ(*run(link_confirm(fresh.services, fresh.core, fresh.link, net(), false)), nullptr);
  EXPECT_EQ(fresh.keyring().size(), 0u);  // nothing of the stranger's account was kept
  auto second = run(link_poll(fresh.services, fresh.core, fresh.link, net(), 5));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["linkCode"], (*ours)["linkCode"]);
  auto linked = run(link_confirm(fresh.services, fresh.core, fresh.link, net(), true));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["mavoId"], d.client().identity);
}

}  // namespace
}  // namespace mavo::desktop

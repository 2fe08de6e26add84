// The keyring over a real Secret Service: a gnome-keyring-daemon on a session bus of
// this test's own, started and stopped by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "account_test_util.h"
#include "mavo/desktop/commands/account/applock.h"
#include "mavo/desktop/testing/keyring_session.h"

namespace mavo::desktop {
namespace {

using testing::EnvVar;
using testing::KeyringSession;
using testing::kPhrase;
using testing::TempDir;

// One daemon serves the whole suite, while the keyring, key store, slot and platform are rebuilt
// for each test. SetUpTestSuite runs before a fixture is constructed, so the bus address is in the
// environment by the time secret_service_keyring() is called.
class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("MAVO_KEYRING_CHILD")) return;  // the child uses the parent's bus
    if (!KeyringSession::available()) return;
    home_ = new TempDir;
    session_ = new KeyringSession;
    if (session_->start(home_->path())) ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The session goes first because it was started inside home_'s folder.
    delete session_;
    delete home_;
    session_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("MAVO_KEYRING_CHILD")) GTEST_SKIP() << "parent-only";
    // A suite set-up that returned early leaves session_ null, so the test fails here instead of
    // being skipped.
    ASSERT_TRUE(session_ && !session_->address().empty()) << "no Secret Service could be started";
  }

  static inline TempDir* home_ = nullptr;
  static inline KeyringSession* session_ = nullptr;
  std::unique_ptr<Keyring> keyring = secret_service_keyring();
  TempDir keys_dir;
  std::unique_ptr<DeviceKeyStore> keys = file_device_key_store(keys_dir.path());
  ActiveSlot slot;
  // Declared last because members initialise in order and this one is built from the three above.
  // Tests call slot.set() afterwards and expect the platform to follow.
  AccountPlatform platform{*keyring, *keys, slot, {}};
};

TEST_F(SecretService, ReadWriteRemove) {
  // Both entries share the first field and differ only in the second, so b shows that replacing or
  // removing a touches nothing else.
  const KeyringEntry a{"app.mavo.desktop", "db-key"}, b{"app.mavo.desktop", "db-key-1a2b3c4d"};
  ASSERT_TRUE(keyring->remove(a));
  // A missing entry is a successful read holding nullopt, not an error.
  EXPECT_EQ(keyring->read(a).value(), std::nullopt);
  ASSERT_TRUE(keyring->write(a, base::as_bytes("first")));
  ASSERT_TRUE(keyring->write(b, base::as_bytes("другой")));
  ASSERT_TRUE(keyring->write(a, base::as_bytes("second")));  // replaces
  EXPECT_EQ(keyring->read(a).value()->text(), "second");
  EXPECT_EQ(keyring->read(b).value()->text(), "другой");
  ASSERT_TRUE(keyring->remove(a));
  ASSERT_TRUE(keyring->remove(a));  // already gone
  EXPECT_EQ(keyring->read(a).value(), std::nullopt);
  EXPECT_TRUE(keyring->read(b).value());
  ASSERT_TRUE(keyring->remove(b));
}

TEST_F(SecretService, TheThreeFormsRoundTrip) {
  slot.set("forms");
  EnvVar bind("MAVO_DEVICE_BIND", "1");
  const std::string blob = testing::make_blob(kPhrase, "passcode");
  ASSERT_TRUE(seal_account_secret(platform, kPhrase));
  EXPECT_EQ(unseal_account_secret(platform)->text(), kPhrase);
  {
    // Lasts only for this block: the blob is stored as it is here, and the same blob comes out
    // sealed once binding is on again below.
    EnvVar off("MAVO_DEVICE_BIND", std::nullopt);
    ASSERT_TRUE(seal_account_secret(platform, blob));
    EXPECT_EQ(keyring->read(credential_entry("forms")).value()->text(), blob);
  }
  ASSERT_TRUE(seal_account_secret(platform, blob));
  EXPECT_TRUE(is_sealed_blob(keyring->read(credential_entry("forms")).value()->text()));
  EXPECT_EQ(unseal_account_secret(platform)->text(), blob);
  ASSERT_TRUE(delete_account_secret(platform));
  EXPECT_FALSE(unseal_account_secret(platform));
}

// A passcode set in one process opens the secret in the next.
TEST_F(SecretService, UnlockAfterRestart) {
  // Must match the MAVO_PROFILE given to the child, or it would look under another slot.
  slot.set("restart");
  EnvVar lock("MAVO_APP_LOCK", "1");
  UnlockState unlock;
  ASSERT_TRUE(seal_account_secret(platform, kPhrase));
  ASSERT_TRUE(applock_set(platform, unlock, "restart-passcode"));

  // The exec drops the in-memory unlock state but keeps the environment, so the child inherits the
  // bus address and MAVO_APP_LOCK.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MAVO_KEYRING_CHILD", "1", 1);
    ::setenv("MAVO_PROFILE", "restart", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=KeyringChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 127 would mean the exec failed; a failed check in the child also gives a non-zero status.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(delete_account_secret(platform));
}

TEST(KeyringChild, UnlocksWhatTheParentLocked) {
  if (!std::getenv("MAVO_KEYRING_CHILD")) GTEST_SKIP() << "runs only as the restarted process";
  auto keyring = secret_service_keyring();
  // A new, empty folder: the unlock below cannot lean on anything in the parent's key folder.
  TempDir keys_dir;
  auto keys = file_device_key_store(keys_dir.path());
  ActiveSlot slot;  // from MAVO_PROFILE
  AccountPlatform platform{*keyring, *keys, slot, {}};
  UnlockState unlock;
  EXPECT_EQ(*lock_state(platform, unlock), true);
  EXPECT_EQ(load_account_secret(platform, unlock).kind, SecretLookup::Locked);
  // A wrong passcode is an answer of false, not an error, and does not stop the right one from
  // working next.
  EXPECT_EQ(*applock_unlock(platform, unlock, "wrong-passcode"), false);
  EXPECT_EQ(*applock_unlock(platform, unlock, "restart-passcode"), true);
  auto found = load_account_secret(platform, unlock);
  ASSERT_EQ(found.kind, SecretLookup::Found);
  EXPECT_EQ(found.secret.text(), kPhrase);
}

}  // namespace
}  // namespace mavo::desktop

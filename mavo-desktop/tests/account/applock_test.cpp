/*
 * Drives the app-lock commands over an in-memory keyring and a hand-moved clock. The keyring holds
 * either the plain secret or a passcode-wrapped blob, while UnlockState holds the opened secret
 * and the count of failures, so tests check both sides after a command. Expected failures are
 * compared by their exact text.
 */
#include <gtest/gtest.h>

#include "account_test_util.h"
#include "mavo/desktop/commands/account/applock.h"

namespace mavo::desktop {
namespace {

using testing::AccountBench;
using testing::EnvVar;
using testing::kPhrase;
using testing::make_blob;

constexpr std::string_view kRestart = "too many attempts — restart Mavo to try again";

// The clock is declared before unlock because unlock is built from it. The two environment
// variables are set for each test and put back when the fixture is destroyed.
class AppLock : public ::testing::Test {
 protected:
  AccountBench b;
  base::ManualClock clock;
  UnlockState unlock{clock};
  EnvVar lock_on{"MAVO_APP_LOCK", "1"};
  EnvVar bind_off{"MAVO_DEVICE_BIND", std::nullopt};

  // A passcode already set, with cheap costs.
  void protect(std::string_view secret = kPhrase) { b.store(make_blob(secret, "right-passcode")); }
  // Takes a fresh reading on each call, so a test that needs several fields of one moment keeps a
  // copy.
  nlohmann::json status() { return *applock_status(b.platform, unlock); }
};

TEST_F(AppLock, OffInThisBuild) {
  // Overrides the fixture's "1" until the end of this test, then restores it.
  EnvVar off("MAVO_APP_LOCK", "0");
  b.store(kPhrase);
  // hasPhrase is false although a phrase is stored: with the feature off, the status does not
  // report it.
  EXPECT_EQ(status(), (nlohmann::json{{"available", false}, {"enabled", false}, {"locked", false}, {"lockedOut", false},
                                      {"remaining", 5}, {"hasPhrase", false}}));
  EXPECT_EQ(*lock_state(b.platform, unlock), false);
  // All four commands run while the list is built, before the first check.
  for (auto r : {applock_set(b.platform, unlock, "123456"), applock_unlock(b.platform, unlock, "123456"),
                 applock_change(b.platform, unlock, "123456", "654321"),
                 applock_disable(b.platform, unlock, "123456")}) {
    EXPECT_EQ(r.error(), "app-lock is not enabled in this build");
  }
  bool dropped = false;
  // Locking is the exception: it succeeds with the feature off and still runs the callback.
  EXPECT_TRUE(applock_lock(b.platform, unlock, [&] { dropped = true; }));
  EXPECT_TRUE(dropped);
}

TEST_F(AppLock, SetWrapsTheSecretAndStaysUnlocked) {
  // Nothing is stored yet, so this fails before a passcode could protect anything.
  EXPECT_EQ(applock_set(b.platform, unlock, "123456").error(), "no account secret to protect");
  b.store(kPhrase);
  EXPECT_EQ(status()["hasPhrase"], true);
  EXPECT_EQ(applock_set(b.platform, unlock, "12345").error(), "passcode must be at least 6 characters");
  // Five letters but ten bytes in UTF-8, so the minimum must count characters, not bytes.
  EXPECT_EQ(applock_set(b.platform, unlock, "ñññññ").error(), "passcode must be at least 6 characters");
  ASSERT_TRUE(applock_set(b.platform, unlock, "шестьё"));  // six letters, twelve bytes
  ASSERT_TRUE(b.stored());
  EXPECT_TRUE(is_applock_blob(*b.stored()));
  // Setting a passcode leaves the secret open; only the explicit lock below closes it.
  EXPECT_EQ(*lock_state(b.platform, unlock), false);
  auto s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["locked"], false);
  EXPECT_EQ(s["hasPhrase"], true);
  EXPECT_EQ(applock_set(b.platform, unlock, "123456").error(), "app-lock is already on");
  EXPECT_EQ(b.logs.back().message, "passcode set");

  // Locking drops the secret; the right passcode opens it again.
  ASSERT_TRUE(applock_lock(b.platform, unlock, {}));
  EXPECT_EQ(*lock_state(b.platform, unlock), true);
  EXPECT_EQ(status()["locked"], true);
  EXPECT_EQ(status()["hasPhrase"], false);
  // While locked, the phrase is a successful null, not an error.
  EXPECT_EQ(*get_secret_phrase(b.platform, unlock), nullptr);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "шестьё"), true);
  auto words = *get_secret_phrase(b.platform, unlock);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(words[0], "legal");
}

TEST_F(AppLock, FiveFailuresLockOutUntilRestart) {
  protect();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*applock_unlock(b.platform, unlock, "wrong-passcode"), false);
  // Five attempts less four failures leaves one.
  EXPECT_EQ(status()["remaining"], 1);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "wrong-passcode"), false);
  auto s = status();
  EXPECT_EQ(s["lockedOut"], true);
  // A lock-out is reported apart from an ordinary lock, so locked is false here while lock_state
  // still says true.
  EXPECT_EQ(s["locked"], false);
  EXPECT_EQ(s["remaining"], 0);
  EXPECT_EQ(*lock_state(b.platform, unlock), true);
  // The right passcode is refused as well, so the lock-out is decided ahead of the passcode's
  // correctness.
  EXPECT_EQ(applock_unlock(b.platform, unlock, "right-passcode").error(), kRestart);
  // The window running out gives the attempts back to the count, not the lock-out.
  clock.advance(900'000);
  EXPECT_EQ(status()["remaining"], 5);
  EXPECT_EQ(status()["lockedOut"], true);
  EXPECT_EQ(applock_unlock(b.platform, unlock, "right-passcode").error(), kRestart);
}

TEST_F(AppLock, AttemptWindowRestartsAfter900Seconds) {
  protect();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*applock_unlock(b.platform, unlock, "wrong-passcode"), false);
  // The clock counts milliseconds: 900'000 is the 900 seconds of the window.
  clock.advance(900'000);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "wrong-passcode"), false);
  // The four old failures have lapsed and only the new one counts: 5 - 1 = 4. Without the restart
  // this would have been the fifth failure and a lock-out.
  EXPECT_EQ(status()["remaining"], 4);
  EXPECT_EQ(status()["lockedOut"], false);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "right-passcode"), true);
  // A correct passcode clears the count, so the earlier failure is forgotten.
  EXPECT_EQ(status()["remaining"], 5);
}

// Changing or disabling with a guessed passcode counts like an unlock, and a lock-out
// stops them too: otherwise they would be an unlimited passcode oracle.
TEST_F(AppLock, ChangeAndDisableCountFailuresAndHonourLockOut) {
  protect();
  EXPECT_EQ(applock_change(b.platform, unlock, "wrong-passcode", "new-passcode").error(), "wrong passcode");
  EXPECT_EQ(applock_disable(b.platform, unlock, "wrong-passcode").error(), "wrong passcode");
  // One failed change and one failed disable share a single count: 5 - 2 = 3. The unlock, change
  // and disable that follow use up those three.
  EXPECT_EQ(status()["remaining"], 3);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "wrong-passcode"), false);
  EXPECT_EQ(applock_change(b.platform, unlock, "wrong-passcode", "new-passcode").error(), "wrong passcode");
  EXPECT_EQ(applock_disable(b.platform, unlock, "wrong-passcode").error(), "wrong passcode");
  EXPECT_EQ(status()["lockedOut"], true);
  EXPECT_EQ(applock_change(b.platform, unlock, "right-passcode", "new-passcode").error(), kRestart);
  EXPECT_EQ(applock_disable(b.platform, unlock, "right-passcode").error(), kRestart);
  // The refused disable has left the wrapped blob in place.
  EXPECT_TRUE(is_applock_blob(*b.stored()));
}

TEST_F(AppLock, ChangeAndDisable) {
  // The checks differ by what is stored: no secret at all, then a plain secret with the lock off,
  // then a wrapped one.
  EXPECT_EQ(applock_change(b.platform, unlock, "a", "new-passcode").error(), "no account secret");
  EXPECT_EQ(applock_disable(b.platform, unlock, "a").error(), "no account secret");
  b.store(kPhrase);
  EXPECT_EQ(applock_change(b.platform, unlock, "a", "new-passcode").error(), "app-lock is off");
  EXPECT_EQ(applock_unlock(b.platform, unlock, "a").error(), "app-lock is off");
  // Disabling a lock that is off succeeds with null, unlike change and unlock, which report an
  // error.
  EXPECT_EQ(*applock_disable(b.platform, unlock, "a"), nullptr);  // nothing to disable
  EXPECT_EQ(b.stored(), std::string(kPhrase));

  protect();
  // The current passcode is right here, so the error can only come from the new one's length.
  EXPECT_EQ(applock_change(b.platform, unlock, "right-passcode", "short").error(),
            "passcode must be at least 6 characters");
  ASSERT_TRUE(applock_change(b.platform, unlock, "right-passcode", "new-passcode"));
  // No unlock came before this: a successful change also leaves the secret open.
  EXPECT_TRUE(unlock.holds_secret());
  // Opening the stored blob directly shows that it was rewrapped under the new passcode around the
  // same phrase.
  EXPECT_EQ(unwrap_with_passcode(*b.stored(), "new-passcode")->text(), kPhrase);
  ASSERT_TRUE(applock_disable(b.platform, unlock, "new-passcode"));
  EXPECT_EQ(b.stored(), std::string(kPhrase));
  EXPECT_TRUE(unlock.holds_secret());
  EXPECT_EQ(status()["enabled"], false);
}

TEST_F(AppLock, RejectedCommandsChangeNothing) {
  protect();
  const auto before = b.stored();
  // Set only after protect(), which writes through the same keyring and would fail too.
  b.keyring.fail_write = "Platform secure storage failure: read-only";
  EXPECT_EQ(applock_change(b.platform, unlock, "right-passcode", "new-passcode").error(),
            "Platform secure storage failure: read-only");
  EXPECT_EQ(b.stored(), before);
  // The old passcode was right, yet the failed write must not leave the secret open as a side
  // effect.
  EXPECT_FALSE(unlock.holds_secret());
}

TEST_F(AppLock, LinkedDeviceSecretHasNoPhrase) {
  // A linked device stores 64 hex characters instead of words, so there is no phrase to show.
  const std::string device_secret(64, 'c');
  b.store(device_secret);
  EXPECT_EQ(status()["hasPhrase"], false);
  EXPECT_EQ(*get_secret_phrase(b.platform, unlock), nullptr);
  protect(device_secret);
  EXPECT_EQ(*applock_unlock(b.platform, unlock, "right-passcode"), true);
  // The wrapping works on any text: the device secret comes back unchanged.
  EXPECT_EQ(unlock.unlocked()->text(), device_secret);
  // Even unlocked, hasPhrase stays false, so it depends on the kind of secret and not just on the
  // lock.
  EXPECT_EQ(status()["hasPhrase"], false);
}

}  // namespace
}  // namespace mavo::desktop

/*
 * Checks the text forms in which an account secret is kept: the plain phrase or hex key, the blob
 * wrapped with a passcode, and the wrapped blob sealed once more to the device. The first tests
 * work on strings alone. The later ones use an AccountBench, whose keyring, key store and log are
 * read back after each seal, unseal, load or delete. Environment variables choose the mode, so an
 * EnvVar must be alive while the call it affects runs.
 */
#include <gtest/gtest.h>

#include "account_test_util.h"
#include "base/encoding.h"
#include "mavo/desktop/commands/account/applock.h"

namespace mavo::desktop {
namespace {

using testing::AccountBench;
using testing::EnvVar;
using testing::kPhrase;
using testing::make_blob;

// The first decoded byte tells the forms apart: 1 for a passcode blob, 2 for a sealed one. "AQ"
// and "AR==" would both give a single byte 1 in a lenient decoder, so these cases hold the base64
// reading to its strict form.
TEST(SecretForms, TellsTheFormsApart) {
  const std::string device_secret = base::hex_encode(base::random_bytes(32));
  const std::string blob = make_blob("x", "passcode");
  auto sealed = base::Bytes{2, 2, 0, 0};
  struct Case {
    std::string text;
    bool applock, sealed;
  } cases[] = {
      {std::string(kPhrase), false, false},
      {device_secret, false, false},
      {blob, true, false},
      {base::base64_encode(sealed), false, true},
      {base::base64_encode(base::Bytes{3, 1}), false, false},
      {"", false, false},
      {blob + "\n", false, false},  // no white space allowed
      {"AQ", false, false},         // padding is required
      {"AR==", false, false},       // non-zero trailing bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_applock_blob(c.text), c.applock) << c.text;
    EXPECT_EQ(is_sealed_blob(c.text), c.sealed) << c.text;
  }
}

TEST(SecretForms, EntryNames) {
  // An empty slot id adds no suffix. These strings are the keys under which stored secrets are
  // found, so changing their format would leave existing entries unread.
  EXPECT_EQ(credential_entry("").user, "db-key");
  EXPECT_EQ(credential_entry("").target(), "db-key.app.mavo.desktop");
  EXPECT_EQ(credential_entry("1a2b3c4d").target(), "db-key-1a2b3c4d.app.mavo.desktop");
  {
    EnvVar p("MAVO_PROFILE", std::nullopt);
    EXPECT_EQ(device_bind_key_name(), "mavo-device-bind");
  }
  {
    // An empty profile gives the same name as an unset one, not a name ending in a dash.
    EnvVar p("MAVO_PROFILE", "");
    EXPECT_EQ(device_bind_key_name(), "mavo-device-bind");
  }
  EnvVar p("MAVO_PROFILE", "work");
  EXPECT_EQ(device_bind_key_name(), "mavo-device-bind-work");
}

TEST(SecretForms, SwitchesAreExact) {
  // The comparison takes case and white space as they are: only "true" and "1" switch the lock on
  // in this table.
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"true", true}, {"1", true}, {"TRUE", false}, {" 1", false}, {"yes", false}, {"", false}}) {
    EnvVar v("MAVO_APP_LOCK", value);
    EXPECT_EQ(app_lock_enabled(), on) << value;
  }
  EnvVar v("MAVO_APP_LOCK", std::nullopt);
  EXPECT_FALSE(app_lock_enabled());
}

TEST(SecretForms, WrapRoundTripsAndRefusesWrongPasscode) {
  auto blob = wrap_with_passcode(kPhrase, "пароль-123");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_TRUE(is_applock_blob(*blob));
  auto raw = base::base64_decode(*blob);
  ASSERT_TRUE(raw);
  // 13 header bytes and 28 more come before the ciphertext, which is as long as the phrase and is
  // followed by 16 bytes.
  EXPECT_EQ(raw->size(), 41 + kPhrase.size() + 16);
  // Version byte 1, then three big-endian 32-bit costs: 0,1,0,0 is 65536 for memory, 0,0,0,3 is 3
  // passes and 0,0,0,4 is 4 threads. Blobs already stored carry this layout.
  EXPECT_EQ((base::Bytes(raw->begin(), raw->begin() + 13)),
            (base::Bytes{1, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4}));
  auto secret = unwrap_with_passcode(*blob, "пароль-123");
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(secret->text(), kPhrase);
  EXPECT_EQ(unwrap_with_passcode(*blob, "пароль-124").error(), "wrong passcode");
}

TEST(SecretForms, UnwrapHonoursHeaderCostsAndChecksThem) {
  // A blob with other costs opens as long as they are acceptable.
  auto cheap = make_blob("secret", "passcode", {32, 2, 2});
  // The costs come from the blob's header, not from the defaults that wrap_with_passcode writes;
  // otherwise changing the defaults would shut out every older blob.
  EXPECT_EQ(unwrap_with_passcode(cheap, "passcode")->text(), "secret");

  // Builds a header with the given costs and zeros for the rest. Its 57 bytes are long enough to
  // pass the length check, so the costs decide the answer, and acceptable ones end in "wrong
  // passcode".
  auto with_costs = [](uint32_t m, uint32_t t, uint32_t p) {
    base::Writer w;
    w.u8(1).u32_be(m).u32_be(t).u32_be(p).bytes(base::Bytes(28 + 16));
    return base::base64_encode(w.view());
  };
  // The order of the checks shows in the errors. Memory must be at least 8 per thread: 15 fails
  // for 2 threads, 128 passes for 16. That product must not wrap at 32 bits, or the case with all
  // costs at 0xFFFFFFFF would get past "too small". The time limit depends on memory: 16 passes
  // are accepted at 128, but 13 are refused at 65536.
  struct Case {
    std::string blob, error;
  } cases[] = {
      {"not base64!", "corrupt app-lock blob"},
      {base::base64_encode(base::Bytes(40, 1)), "not a wrapped secret"},
      {base::base64_encode(base::Bytes(60, 2)), "not a wrapped secret"},
      {with_costs(7, 1, 1), "memory cost is too small"},
      {with_costs(15, 1, 2), "memory cost is too small"},
      {with_costs(8, 0, 0), "time cost is too small"},
      {with_costs(8, 1, 0), "not enough threads"},
      {with_costs(0xFFFFFFFF, 1, 1u << 24), "too many threads"},
      // Hostile or corrupt headers are refused before any memory is taken.
      {with_costs(0xFFFFFFFF, 1, 1), "memory cost is too large"},
      {with_costs(4 * 65536 + 1, 1, 4), "memory cost is too large"},
      {with_costs(1u << 30, 3, 4), "memory cost is too large"},
      {with_costs(64, 0xFFFFFFFF, 1), "time cost is too large"},
      {with_costs(64, 17, 1), "time cost is too large"},
      {with_costs(4 * 65536, 4, 4), "time cost is too large"},
      {with_costs(65536, 13, 4), "time cost is too large"},
      {with_costs(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), "memory cost is too small"},
      {with_costs(1024, 1, 17), "too many threads"},
      // At the limits, and below them, the passcode decides.
      {with_costs(128, 16, 16), "wrong passcode"},
      {with_costs(8, 1, 1), "wrong passcode"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_with_passcode(c.blob, "passcode");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Plaintext that is not UTF-8.
  auto bad = make_blob("\xff\xfe", "passcode");
  // The passcode is right here, so decryption succeeds and only the text check afterwards refuses
  // the result.
  EXPECT_EQ(unwrap_with_passcode(bad, "passcode").error(), "corrupt plaintext");
}

TEST(SecretForms, SealOnlyAppLockBlobsAndOnlyWhenBindingIsOn) {
  AccountBench b;
  const std::string blob = make_blob(kPhrase, "passcode");
  {
    EnvVar bind("MAVO_DEVICE_BIND", std::nullopt);
    // With binding off the call still succeeds and stores the blob as it was given.
    ASSERT_TRUE(seal_account_secret(b.platform, blob));
    EXPECT_EQ(b.stored(), blob);
  }
  EnvVar bind("MAVO_DEVICE_BIND", "1");
  ASSERT_TRUE(seal_account_secret(b.platform, kPhrase));
  EXPECT_EQ(b.stored(), std::string(kPhrase));  // a plain secret stays plain

  ASSERT_TRUE(seal_account_secret(b.platform, blob));
  ASSERT_TRUE(b.stored());
  EXPECT_TRUE(is_sealed_blob(*b.stored()));
  auto raw = base::base64_decode(*b.stored());
  EXPECT_EQ((*raw)[1], 2);  // the software provider
  // Bytes 2 and 3 hold a big-endian number: 1 and 0 give 1 << 8 | 0 = 256.
  EXPECT_EQ(((*raw)[2] << 8) | (*raw)[3], 256);
  auto opened = unseal_account_secret(b.platform);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), blob);
  EXPECT_EQ(b.keys.creates, 1);

  // The key is reused, not made again; switching binding off still opens the sealed text.
  ASSERT_TRUE(seal_account_secret(b.platform, blob));
  EXPECT_EQ(b.keys.creates, 1);
  EnvVar off("MAVO_DEVICE_BIND", "0");
  EXPECT_EQ(unseal_account_secret(b.platform)->text(), blob);
  EXPECT_TRUE(b.logs.empty());
}

TEST(SecretForms, FailedSealKeepsTheBlobAndLogs) {
  AccountBench b;
  EnvVar bind("MAVO_DEVICE_BIND", "true");
  const std::string blob = make_blob(kPhrase, "passcode");
  // Having no provider and failing to make a key both keep the blob and report success, but only
  // the second leaves a warning.
  b.keys.software = false;  // no provider opens: stored unsealed, nothing logged
  ASSERT_TRUE(seal_account_secret(b.platform, blob));
  EXPECT_EQ(b.stored(), blob);
  EXPECT_TRUE(b.logs.empty());

  b.keys.software = true;
  b.keys.keys_can_be_made = false;
  ASSERT_TRUE(seal_account_secret(b.platform, blob));
  EXPECT_EQ(b.stored(), blob);
  ASSERT_EQ(b.logs.size(), 1u);
  EXPECT_EQ(b.logs[0].level, LogLevel::Warn);
  EXPECT_EQ(b.logs[0].tag, "device-bind");
  EXPECT_EQ(b.logs[0].message, "seal failed, keeping v1: no platform key store available");
}

TEST(SecretForms, DamagedSealedSecretsReadAsNothing) {
  AccountBench b;
  EnvVar bind("MAVO_DEVICE_BIND", "1");
  ASSERT_TRUE(seal_account_secret(b.platform, make_blob(kPhrase, "passcode")));
  const auto good = *base::base64_decode(*b.stored());

  // Changes a fresh copy of the good blob, so each case carries a single kind of damage.
  auto variant = [&](auto change) {
    base::Bytes v = good;
    change(v);
    return base::base64_encode(v);
  };
  // Cutting to 200 bytes leaves less than the 4 leading bytes and the 256 announced in them.
  // Provider 1 is a known number that cannot be opened here, while 3 is not known at all, hence
  // the different messages.
  struct Case {
    std::string stored, logged;
  } cases[] = {
      {variant([](base::Bytes& v) { v[1] = 3; }), "unknown seal provider"},
      {variant([](base::Bytes& v) { v.resize(200); }), "truncated sealed blob"},
      {base::base64_encode(base::Bytes{2, 2, 1}), "truncated sealed blob"},
      {variant([](base::Bytes& v) { v.back() ^= 1; }), "device unseal failed"},
      {variant([](base::Bytes& v) { v[1] = 1; }), "provider closed"},
  };
  for (const auto& c : cases) {
    b.logs.clear();
    b.store(c.stored);
    EXPECT_FALSE(unseal_account_secret(b.platform));
    ASSERT_EQ(b.logs.size(), 1u);
    EXPECT_EQ(b.logs[0].message, "unseal failed: " + c.logged);
  }
  // The key gone (another machine or user): the slot has no secret.
  b.store(base::base64_encode(good));
  // Opening the good blob first proves that the failure below comes from the removed key folder
  // and not from the blob.
  ASSERT_TRUE(unseal_account_secret(b.platform));
  std::filesystem::remove_all(b.dir.path() / "keys");
  EXPECT_FALSE(unseal_account_secret(b.platform));
}

TEST(SecretForms, LoadHonoursTheAppLockOnlyWhenOn) {
  AccountBench b;
  UnlockState unlock;
  EXPECT_EQ(load_account_secret(b.platform, unlock).kind, SecretLookup::Missing);
  const std::string blob = make_blob(kPhrase, "passcode");
  b.store(blob);
  {
    EnvVar lock("MAVO_APP_LOCK", std::nullopt);
    // With the lock off the wrapped blob is handed back as it is, still wrapped, and counts as
    // found.
    auto r = load_account_secret(b.platform, unlock);
    ASSERT_EQ(r.kind, SecretLookup::Found);
    EXPECT_EQ(r.secret.text(), blob);
  }
  EnvVar lock("MAVO_APP_LOCK", "1");
  EXPECT_EQ(load_account_secret(b.platform, unlock).kind, SecretLookup::Locked);
  unlock.set_unlocked(base::SecretBytes::from_text(kPhrase));
  auto r = load_account_secret(b.platform, unlock);
  ASSERT_EQ(r.kind, SecretLookup::Found);
  EXPECT_EQ(r.secret.text(), kPhrase);
  // A keyring that cannot be read is no missing secret: its failure is kept.
  b.keyring.fail_read = "Platform secure storage failure: down";
  // The unlocked phrase is still in memory, yet the answer is Unavailable: a failing keyring is
  // not covered up by the unlock state.
  auto failed = load_account_secret(b.platform, unlock);
  EXPECT_EQ(failed.kind, SecretLookup::Unavailable);
  EXPECT_EQ(failed.error, "Platform secure storage failure: down");
}

TEST(SecretForms, DeleteOfMissingEntrySucceeds) {
  AccountBench b;
  EXPECT_TRUE(delete_account_secret(b.platform));
  b.store("x");
  EXPECT_TRUE(delete_account_secret(b.platform));
  EXPECT_EQ(b.keyring.size(), 0u);
}

TEST(SecretForms, DeviceBindingStatus) {
  AccountBench b;
  const std::string blob = make_blob(kPhrase, "passcode");
  b.store(blob);
  auto status = [&] { return *device_binding_status(b.platform); };
  {
    EnvVar bind("MAVO_DEVICE_BIND", std::nullopt);
    auto s = status();
    EXPECT_TRUE(s["available"]);
    EXPECT_FALSE(s["hardware"]);
    EXPECT_FALSE(s["active"]);
    EXPECT_FALSE(s["fellBack"]);
  }
  EnvVar bind("MAVO_DEVICE_BIND", "1");
  // Binding is on but the stored blob is not sealed, which is what fellBack reports. Sealing it
  // turns fellBack off and active on.
  EXPECT_TRUE(status()["fellBack"]);
  ASSERT_TRUE(seal_account_secret(b.platform, blob));
  EXPECT_TRUE(status()["active"]);
  EXPECT_FALSE(status()["fellBack"]);
  b.keys.software = false;
  EXPECT_FALSE(status()["available"]);
}

}  // namespace
}  // namespace mavo::desktop

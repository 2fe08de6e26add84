// Creating, loading and ending an account session against the relay stand-in, run as a
// child process; the keyring is in memory, the folders are the test's own.
#include <gtest/gtest.h>

#include "mavo/core/link.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/crypto/credential.h"
#include "mavo/desktop/account/account_slots.h"
#include "mavo/core/link.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/crypto/credential.h"
#include "mavo/desktop/commands/account/applock.h"
#include "mavo/desktop/commands/account/link.h"
#include "mavo/desktop/commands/account/session.h"
#include "session_fixture.h"

namespace mavo::desktop {
namespace {

using testing::Device;
using testing::EnvVar;
using testing::kPhrase;
using testing::run;
using testing::TempDir;
using testing::words;
namespace fs = std::filesystem;

// The id that creating an account from kPhrase must give. It is fixed text, so a change in how ids
// are derived from a phrase shows up here.
constexpr std::string_view kAccountId =
    "MAVO-C6F2-AC55-9897-0C79-6337-14D3-EB5C-34D7-BFC3-E92D-A58C-7354-B379-96D9-A4AF-3AB2";
// A valid phrase of a different account, so that a refusal comes from the account already in the
// slot and not from the words.
constexpr std::string_view kOtherPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Keeps what outlasts a program run (services with its keyring and folders) apart from what does
// not (core and unlock). Tests play a restart by passing a new CoreState or UnlockState together
// with the same services.
class Session : public testing::RelaySession {
 protected:
  // The base class goes first: it starts the relay and sets the address that net() passes to the
  // commands.
  void SetUp() override {
    RelaySession::SetUp();
    services.keyring = std::make_unique<MemoryKeyring>();
    services.device_keys = file_device_key_store(dir.path() / "keys");
    services.folders = DataFolders::fixed(dir.path() / "app");
    services.slot.set("");
  }
  // The cast holds because SetUp puts a MemoryKeyring there; before SetUp there is no keyring to
  // refer to.
  MemoryKeyring& keyring() { return static_cast<MemoryKeyring&>(*services.keyring); }
  // The first name carries spaces on purpose: "  Ann " and "Lee" must come out as "Ann Lee". With
  // fresh set, a new account replaces what the slot holds; without it, the phrase must belong to
  // the account already there.
  CommandResult create(std::string_view phrase, bool fresh, std::optional<std::string> avatar = std::nullopt) {
    return run(create_account(services, core, net(), words(phrase), "  Ann ", "Lee", std::move(avatar), fresh));
  }
  fs::path store() { return dir.path() / "app" / "mavo.db"; }

  AccountServices services;
  core::CoreState core;
  UnlockState unlock;
};

TEST_F(Session, CreateLoadProfileLogout) {
  auto profile = create(kPhrase, true, "pic");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(*profile, (nlohmann::json{{"mavoId", kAccountId}, {"displayName", "Ann Lee"}, {"avatar", "pic"},
                                      {"birthday", nullptr}, {"bio", nullptr}, {"emojiStatus", nullptr}}));
  EXPECT_TRUE(fs::exists(store()));
  // No app lock is set, so the phrase is stored as plain text in the entry of the empty slot id.
  EXPECT_EQ(keyring().read(credential_entry("")).value()->text(), kPhrase);
  auto slots = load_account_registry(services.folders);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->slots.size(), 1u);
  EXPECT_EQ(slots->slots[0].mavo_id, std::string(kAccountId));

  // Profile fields are trimmed, and the reload below expects "about me". Values of app_kv_set are
  // kept to the letter, spaces included.
  ASSERT_TRUE(run(set_profile_field(core, "bio", "  about me  ")));
  EXPECT_EQ(run(set_profile_field(core, "emoji", "x")).error(), "unknown profile field");
  ASSERT_TRUE(run(app_kv_set(core, "theme", " dark ")));
  EXPECT_EQ(*run(app_kv_get(core, "theme")), " dark ");
  // A key that was never set is a success with null, not an error.
  EXPECT_EQ(*run(app_kv_get(core, "never")), nullptr);
  ASSERT_TRUE(run(set_display_name(core, "Anna")));

  // As after a restart: a new session state opens the account from the keyring and store.
  core::CoreState fresh_core;
  // Only the keyring and the store can supply these values, since fresh_core starts empty. That
  // proves the edits made through core were written to disk.
  auto loaded = run(current_account(services, fresh_core, net(), unlock));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["mavoId"], kAccountId);
  EXPECT_EQ((*loaded)["displayName"], "Anna");
  EXPECT_EQ((*loaded)["bio"], "about me");
  EXPECT_EQ(*run(current_account(services, fresh_core, net(), unlock)), *loaded);  // already open

  ASSERT_TRUE(run(logout(services, fresh_core)));
  EXPECT_EQ(keyring().size(), 0u);
  EXPECT_FALSE(fs::exists(store()));
  // SQLite keeps recent writes in this side file, so removing the main file alone could leave
  // account data behind.
  EXPECT_FALSE(fs::exists(fs::path(store()).concat("-wal")));
  EXPECT_TRUE(load_account_registry(services.folders)->slots.empty());
  core::CoreState after;
  // An empty slot gives null here, while the commands that need an account answer with an error.
  EXPECT_EQ(*run(current_account(services, after, net(), unlock)), nullptr);
  EXPECT_EQ(run(set_avatar(after, "x")).error(), "no account on this device");
  EXPECT_EQ(run(app_kv_set(after, "k", "v")).error(), "no account");
}

// Neither a restore with another phrase nor a fresh account that fails part-way may
// cost the slot its account.
TEST_F(Session, FailedCreationsLeaveTheSlotIntact) {
  ASSERT_TRUE(create(kPhrase, true));
  EXPECT_EQ(create(kOtherPhrase, false).error(), kOtherAccountHere);
  EXPECT_EQ(create("legal winner", false).error(),
            "mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, or 24");

  keyring().fail_write = "Platform secure storage failure: read-only";
  // The keyring refuses the new secret. If the old store had been replaced before this point, the
  // old phrase would be left with no store to open.
  EXPECT_EQ(create(kOtherPhrase, true).error(), "Platform secure storage failure: read-only");
  keyring().fail_write.reset();

  // A new session reads keyring and store again, so the check does not rest on what core still
  // holds in memory.
  core::CoreState fresh_core;
  auto loaded = run(current_account(services, fresh_core, net(), unlock));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["mavoId"], kAccountId);

  // A restore with the same phrase keeps the store; a fresh one replaces it.
  ASSERT_TRUE(run(set_profile_field(fresh_core, "bio", "kept")));
  // Drops the client that fresh_core holds on the store, because the next two calls reopen and
  // then replace that same store through core.
  fresh_core.try_lock()->slot().reset();
  EXPECT_EQ((*create(kPhrase, false))["bio"], "kept");
  EXPECT_EQ((*create(kPhrase, true))["bio"], nullptr);
}

TEST_F(Session, LockedUntilUnlocked) {
  EnvVar lock("MAVO_APP_LOCK", "1");
  ASSERT_TRUE(create(kPhrase, true));
  auto platform = services.platform();
  // create stored the phrase in plain form; this wraps it with the passcode, and from here a new
  // session needs an unlock.
  ASSERT_TRUE(applock_set(platform, unlock, "passcode-1"));
  // A separate UnlockState, as the one given to applock_set belongs to the run before the restart.
  UnlockState restarted;
  core::CoreState fresh_core;
  EXPECT_EQ(run(current_account(services, fresh_core, net(), restarted)).error(), "locked");
  ASSERT_EQ(*applock_unlock(platform, restarted, "passcode-1"), true);
  // The same fresh_core that was answered "locked" opens now, so the refusal left nothing behind
  // that blocks a second try.
  auto loaded = run(current_account(services, fresh_core, net(), restarted));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["mavoId"], kAccountId);
}

TEST_F(Session, DevicesAndRevocations) {
  ASSERT_TRUE(create(kPhrase, true));
  auto devices = run(list_devices(core));
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["id"], "self");
  EXPECT_EQ((*devices)[0]["platform"], "Linux");
  EXPECT_EQ((*devices)[0]["isSelf"], true);
  EXPECT_EQ((*devices)[0]["fpr"].get<std::string>().size(), 64u);
  // A device that has just created its account has one moment for both times.
  EXPECT_EQ((*devices)[0]["linkedAt"], (*devices)[0]["lastSeen"]);

  // Blanks count as no fingerprint at all, and the request is refused with the message for a
  // device that has none.
  EXPECT_EQ(run(revoke_device(core, relay, proxy, "  ")).error(),
            "this device has no fingerprint to revoke (re-link it first)");
  // Made-up fingerprints of 64 characters, the length list_devices reports above.
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_TRUE(run(revoke_device(core, relay, proxy, a)));
  ASSERT_TRUE(run(revoke_device(core, relay, proxy, a)));  // twice is fine
  // Recorded here already: nothing new.
  EXPECT_EQ(*run(refresh_revocations(core, relay, proxy)), 0);
  // Another device of the account revoked b: this one learns it.
  {
    // Removing the local rows leaves the relay's record as the only one, which is the state of a
    // device that has not heard of the revocation. The block ends the lock before the refresh uses
    // the same core.
    auto guard = core.try_lock();
    ASSERT_TRUE(guard);
    (void)(*guard)->store->connection().sql_execute("DELETE FROM revoked_leaves");
  }
  // The result counts revocations that were new to this device: 1 now, 0 above where the row was
  // already present.
  EXPECT_EQ(*run(refresh_revocations(core, relay, proxy)), 1);
  {
    auto guard = core.try_lock();
    EXPECT_TRUE(*(*guard)->is_revoked_device((*guard)->identity, a));
  }
  // An unreachable relay is not an error for a refresh. A result of 0 therefore means that nothing
  // new was learned, not that the relay answered.
  core::RelayState dead("http://127.0.0.1:1");
  EXPECT_EQ(*run(refresh_revocations(core, dead, proxy)), 0);
  (void)b;
}

TEST_F(Session, AccountDeletion) {
  core::CoreState empty;
  EXPECT_EQ(run(account_delete(services, empty, relay, proxy)).error(), "no account");
  ASSERT_TRUE(create(kPhrase, true));
  core::RelayState dead("http://127.0.0.1:1");
  // The relay has to agree before anything local goes. When it cannot be reached, the store and
  // the open session stay, so the deletion can be tried again, as it is below.
  auto refused = run(account_delete(services, core, dead, proxy));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Сервер недоступен — удаление не выполнено: ")) << refused.error();
  EXPECT_TRUE(fs::exists(store()));
  EXPECT_TRUE(core.try_lock().value());
  ASSERT_TRUE(run(account_delete(services, core, relay, proxy)));
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(keyring().size(), 0u);
  EXPECT_FALSE(core.try_lock().value());
}

TEST_F(Session, LinkingCarriesTheWholeHistory) {
  ASSERT_TRUE(create(kPhrase, true, "pic"));
  ASSERT_TRUE(run(set_profile_field(core, "bio", "hello")));
  {
    // The three rows cover an edit, a deletion and an expiry, each of which must survive the
    // transfer. The guard must live as long as st, which refers into the locked client.
    auto guard = core.try_lock();
    auto& st = *(*guard)->store;
    ASSERT_TRUE(st.insert_text_message("a__b", "m1", "MAVO-X", "first", 10, "[]"));
    ASSERT_TRUE(st.insert_text_message("a__b", "m2", "MAVO-X", "second", 20, "[]"));
    ASSERT_TRUE(st.edit_message("a__b", "m1", "first, edited"));
    ASSERT_TRUE(st.tombstone_message("a__b", "m2"));
    ASSERT_TRUE(st.insert_text_message("a__b", "m3", "MAVO-X", "timed", 30, "[]"));
    const core::SqlValue p[] = {int64_t{4'000'000'000'000}};
    // The insert call above takes no expiry, so it is written by SQL; the phone's row is compared
    // with the same number.
    ASSERT_TRUE(st.connection().sql_execute("UPDATE messages SET expires_at = ?1 WHERE msg_id = 'm3'", p));
  }
  Device phone(dir.path() / "phone");
  EXPECT_EQ(*run(link_poll(phone.services, phone.core, phone.link, net(), 0)), nullptr);  // nothing pending
  auto uri = link_start(phone.link);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->get<std::string>().size(), 183u);
  // The answer is null both before a link is started and while one waits for its payload, so a
  // caller cannot tell the two apart from it.
  EXPECT_EQ(*run(link_poll(phone.services, phone.core, phone.link, net(), 0)), nullptr);  // nothing yet

  // Uses the account's first device, which holds the account key. With the last argument true, the
  // message rows arrive along with the profile.
  ASSERT_TRUE(run(link_respond(core, net(), *uri, true)));
  auto linked = testing::accept_link(phone, net());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["mavoId"], kAccountId);
  EXPECT_EQ((*linked)["displayName"], "Ann Lee");
  EXPECT_EQ((*linked)["avatar"], "pic");
  EXPECT_EQ((*linked)["bio"], "hello");
  {
    auto guard = phone.core.try_lock();
    ASSERT_TRUE(guard && *guard);
    // A linked device gets the account's identity but not its key. The three refusals further down
    // follow from that.
    EXPECT_FALSE((*guard)->account_key);
    auto rows = (*guard)->store->query_messages(
        "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, reply, expires_at, "
        "poll, file, album, mentions, view_once FROM messages ORDER BY ts");
    ASSERT_TRUE(rows);
    // Ordered by ts, the rows are m1 (10), m2 (20) and m3 (30). The deleted m2 is carried as a
    // marked row and not left out.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].body, "first, edited");
    EXPECT_TRUE((*rows)[0].edited);
    EXPECT_TRUE((*rows)[1].deleted);
    EXPECT_EQ((*rows)[2].expires_at, 4'000'000'000'000);
  }
  // The new device's secret opens its store after a restart; it cannot delete or authorise.
  core::CoreState restarted;
  auto loaded = run(current_account(phone.services, restarted, net(), unlock));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["mavoId"], kAccountId);
  // The message says that an account can be deleted only on a device with the secret phrase. The
  // relay is running here, so the refusal is not about reaching it.
  EXPECT_EQ(run(account_delete(phone.services, restarted, relay, proxy)).error(),
            "Удалить аккаунт можно только на устройстве с секретной фразой.");
  EXPECT_EQ(run(link_respond(restarted, net(), *uri, false)).error(), "this device cannot authorize linking");
  EXPECT_EQ(run(revoke_device(restarted, relay, proxy, std::string(64, 'a'))).error(),
            "this device can't revoke (no recovery phrase here)");
  // The slot now holds an account: another link is refused and changes nothing.
  auto again = link_start(phone.link);
  // The check needs no payload: even with a wait of 0 and an empty mailbox, the poll answers with
  // the refusal and not with null.
  EXPECT_EQ(run(link_poll(phone.services, phone.core, phone.link, net(), 0)).error(),
            "this account slot already holds an account");
}

TEST_F(Session, HostileLinkPayloadsAreRefused) {
  Device phone(dir.path() / "phone");
  auto uri = link_start(phone.link)->get<std::string>();
  auto parsed = core::parse_link_uri(uri);
  // A random key that belongs to no registered account. The sender certifies with it whatever
  // device key it likes.
  const auto account = crypto::ed25519_signing_key(base::random_array<32>());
  // Plays the authorising device by hand, since link_respond would not build such payloads. It
  // seals to the key from the link text and posts to the mailbox derived from the session and the
  // device key, which is where the phone polls.
  auto send = [&](std::vector<core::KvEntry> settings, base::BytesView device_key) {
    core::LinkPayload p;
    p.account_key = account.public_key();
    auto cert = crypto::sign_device_cert(account, device_key);
    p.certificate.assign(cert.begin(), cert.end());
    p.display_name = "Mallory";
    p.settings = std::move(settings);
    auto box = crypto::seal_provisioning(parsed->recipient_key, core::encode_sync_payload(p));
    auto client = core::HttpClient::build({});
    auto resp = (*client)->perform(core::http_post(relay_process->http_url() + "/v1/queue/" +
                                                     core::link_mailbox(parsed->session, parsed->device_key),
                                                 *box));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200);
  };
  // The certificate is right here, so the setting alone causes the refusal. Accepting "identity"
  // would let a payload overwrite the id that the device derives for itself.
  send({{"identity", base::to_bytes("MAVO-EVIL")}}, parsed->device_key);
  EXPECT_EQ(testing::accept_link(phone, net()).error(),
            "device linking: refused setting identity");
  // The reverse case: no settings, but a certificate for another key, 32 bytes of 9.
  send({}, base::Bytes(32, 9));  // certified for another device
  EXPECT_EQ(testing::accept_link(phone, net()).error(),
            "crypto: device certificate is invalid");
  // Both refusals kept the pending link and wrote nothing.
  EXPECT_EQ(static_cast<MemoryKeyring&>(*phone.services.keyring).size(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "phone" / "app" / "mavo.db"));
  // The same link text still works without a new link_start, and a setting with the "app:" prefix
  // is let through.
  send({{"app:theme", base::to_bytes("dark")}}, parsed->device_key);
  auto linked = testing::accept_link(phone, net());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["displayName"], "Mallory");
}

}  // namespace
}  // namespace mavo::desktop

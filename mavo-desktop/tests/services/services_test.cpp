// The relay services through the commands against the relay stand-in: usernames,
// profiles, search, contacts, blocks, privacy and presence; every signed route refusing
// forged, unsigned and replayed requests; relay requests never taking a proxy from the
// environment.
#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/commands/services/services.h"
#include "mavo/tools/relay_process.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using ::mavo::test::CannedResponse;
using ::mavo::test::FakeHttpServer;
using ::mavo::test::run;
using ::mavo::test::SeenRequest;
using testing::EnvVar;
using testing::TempDir;

// Each test account needs its own phrase, because two people with the same phrase would be one
// identity.
constexpr std::string_view kAlicePhrase = testing::kPhrase;
// A BIP-39 phrase carries a checksum in its last word, so "abandon" twelve times would not be
// valid while eleven times plus "about" is. The "zoo ... wrong" phrase ends differently for the
// same reason.
constexpr std::string_view kBobPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr std::string_view kCarolPhrase = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";

::testing::AssertionResult ok(const CommandResult& r) {
  // Wraps a result so that a failing ASSERT_TRUE prints the command's own error text instead of
  // just "false".
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error();
}

// Splits on white space through the stream operator, so runs of spaces give no empty words and an
// empty phrase gives an empty vector.
std::vector<std::string> words(std::string_view phrase) {
  std::vector<std::string> out;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Everything one user's client owns. The keyring is held in memory and the device keys and folders
// sit under the directory passed in, so several people can live in one test without sharing state.
// The id stays empty until the fixture's person() has created the account.
struct Person {
  AccountServices services;
  core::CoreState core;
  std::string id;

  explicit Person(const std::filesystem::path& dir) {
    services.keyring = std::make_unique<MemoryKeyring>();
    services.device_keys = file_device_key_store(dir / "keys");
    services.folders = DataFolders::fixed(dir / "app");
    services.slot.set("");
  }
};

// Gives each test its own relay process and directory, so names, blocks and presence left by one
// test can't reach the next. Since members are destroyed in reverse order, dir goes last, after
// the relay process that was started inside it.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, or a failed ASSERT below, also keeps the test body from running, so tests may
    // take a live relay for granted.
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay program not built";
    auto started = tools::RelayProcess::start(dir.path() / "relay");
    ASSERT_TRUE(started) << started.error();
    relay_process = std::move(*started);
    // The URL is known only once the process has started, so the relay state has to be filled here
    // and not at construction.
    relay.set(relay_process->http_url());
  }
  // Creates an account against the running relay, with the name serving both as directory and as
  // display name; the profile test later reads "alice" back as the display. The result is checked
  // with EXPECT because ASSERT can't be used in a function that returns a value.
  std::unique_ptr<Person> person(const std::string& name, std::string_view phrase) {
    auto p = std::make_unique<Person>(dir.path() / name);
    auto r = run(create_account(p->services, p->core, {relay, proxy, transport}, words(phrase), name, "",
                                std::nullopt, true));
    EXPECT_TRUE(r) << r.error();
    // The identity is read only after run() has returned, when the command no longer holds the
    // core's lock and try_lock can succeed.
    p->id = p->core.try_lock().value()->identity;
    return p;
  }
  ServiceNet net() { return {relay, proxy}; }

  TempDir dir;
  std::unique_ptr<tools::RelayProcess> relay_process;
  core::RelayState relay;
  core::ProxyState proxy;
  core::TransportState transport;
};

TEST_F(Services, UsernamesAreFoldedClaimedOnceAndResolved) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  // A Cyrillic name typed with capitals is claimed and found in lower case.
  auto claimed = run(username_set(alice->core, net(), "АлисаWonder"));
  // Two layers are checked: the result says whether the command worked, the JSON boolean inside
  // says whether the name was won.
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, true);
  // Resolving folds its argument too, so both spellings below lead to the name stored in lower
  // case.
  EXPECT_EQ(*run(username_resolve(net(), "алисаwonder")), alice->id);
  EXPECT_EQ(*run(username_resolve(net(), "АЛИСАWONDER")), alice->id);
  // Taken by someone else: false, not an error; the holder claiming again keeps it.
  EXPECT_EQ(*run(username_set(bob->core, net(), "алисаWONDER")), false);
  EXPECT_EQ(*run(username_set(alice->core, net(), "алисаwonder")), true);
  // An unclaimed name is a success carrying JSON null, so callers must test the value and not only
  // the result.
  EXPECT_EQ(*run(username_resolve(net(), "nobody_here")), nullptr);
  const std::string rule = "Недопустимый username: 5–32 символа (буквы, цифры, _)";
  // Each entry breaks the rule in its own way: 4 characters is one too few, 33 is one too many,
  // outer spaces are refused and not trimmed, and a hyphen, an inner space and an emoji are
  // outside the allowed classes.
  for (std::string bad : std::vector<std::string>{"abcd", " alice_b ", "alice-b", std::string(33, 'a'), "al ice", "émoji😀x"}) {
    auto r = run(username_set(bob->core, net(), bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), rule) << bad;
  }
  // Exactly 32 characters, the longest length still allowed.
  EXPECT_EQ(*run(username_set(bob->core, net(), std::string(32, 'b'))), true);
  // Accented letters count as letters. The claim also replaces the 32-letter name Bob took just
  // before, which the lookup below depends on.
  EXPECT_EQ(*run(username_set(bob->core, net(), "ünïcode_5")), true);
  // A new name gives up the old one.
  EXPECT_EQ(*run(username_resolve(net(), std::string(32, 'b'))), nullptr);
}

TEST(UsernameRules, FoldingAndClasses) {
  EXPECT_EQ(wire::lower_username("ΣΟΦΙΑ"), "σοφια");
  // U+0130 becomes a plain "i" followed by the combining dot U+0307, so folding can lengthen a
  // name; a length check has to come after it.
  EXPECT_EQ(wire::lower_username("İstanbul"), "i̇stanbul");  // full lower-casing keeps the dot
  EXPECT_TRUE(wire::valid_username("борис_1"));
  // Letters from scripts without case pass, as folding leaves them unchanged.
  EXPECT_TRUE(wire::valid_username("日本語の名前"));
  // valid_username doesn't fold by itself; it expects the output of lower_username and refuses
  // capitals.
  EXPECT_FALSE(wire::valid_username("Борис_1"));  // not folded
  // The byte 0xff occurs nowhere in UTF-8, so the string is refused whatever its other characters
  // are.
  EXPECT_FALSE(wire::valid_username("бор\xff"));   // not UTF-8
  // The ideographic space, the em space and the ASCII spaces at the ends go, while the no-break
  // space between "q" and "x" stays because it is inside the text.
  EXPECT_EQ(wire::trim_white_space("\u3000 q\u00a0x \u2003"), "q\u00a0x");
}

// A default CoreState holds no account. The braced list runs all the commands before the loop
// looks at the first result, and each must give the same error text.
TEST_F(Services, WithoutAnAccountNothingIsSent) {
  core::CoreState empty;
  for (auto r : {run(username_set(empty, net(), "alice")), run(profile_publish(empty, net())),
                 run(my_username(empty, net())), run(contact_list(empty)), run(block_add(empty, net(), "x")),
                 run(block_list(empty, net())), run(set_privacy(empty, net(), 1, 1)),
                 run(set_contacts(empty, net(), {})), run(presence_beat(empty, net(), std::nullopt)),
                 run(presence_get(empty, net(), "x"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no account");
  }
}

TEST_F(Services, ProfilesArePublishedReadAndSearched) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  ASSERT_EQ(*run(username_set(alice->core, net(), "alice_w")), true);
  // profile_publish takes the picture from the local store under "avatar", so the value has to be
  // there before publishing.
  ASSERT_TRUE(alice->core.try_lock().value()->store->kv_set("avatar", base::as_bytes("data:image/jpeg;base64,AAAA")));
  auto published = run(profile_publish(alice->core, net()));
  ASSERT_TRUE(published) << published.error();
  auto seen = run(user_profile(bob->core, net(), alice->id));
  ASSERT_TRUE(seen) << seen.error();
  // The expected record joins three sources: the claimed username, the account's name as display,
  // and the stored avatar. Nothing set an emoji status, so it comes back as an empty string and
  // not as a missing field.
  EXPECT_EQ(*seen, json({{"username", "alice_w"}, {"display", "alice"}, {"avatar", "data:image/jpeg;base64,AAAA"},
                         {"kind", "user"}, {"emoji_status", ""}}));
  EXPECT_EQ((*run(my_username(alice->core, net())))["username"], "alice_w");
  // Bob has not published, and reading his profile gives null instead of an error, even when he
  // asks for it himself.
  EXPECT_EQ(*run(user_profile(bob->core, net(), bob->id)), nullptr);
  // Without an account the read goes out with an empty observer.
  core::CoreState nobody;
  EXPECT_EQ((*run(user_profile(nobody, net(), alice->id)))["display"], "alice");

  // The query is trimmed and matched without regard to case, so "  ALI " finds "alice_w".
  auto hits = run(user_search(net(), "  ALI ", std::nullopt));
  ASSERT_TRUE(hits) << hits.error();
  // A search hit is a shorter record than a profile: it has the id but neither avatar nor emoji
  // status.
  EXPECT_EQ(*hits, json::parse(R"([{"mavo_id":")" + alice->id +
                               R"(","username":"alice_w","display":"alice","kind":"user"}])"));
  // A query of white space alone gives an empty list, not a list of everybody.
  EXPECT_EQ(*run(user_search(net(), " \t ", std::nullopt)), json::array());
  // The third argument filters by kind; Alice matches the text but is a "user", so asking for
  // "bot" leaves nothing.
  EXPECT_EQ(*run(user_search(net(), "ali", "bot")), json::array());
  EXPECT_EQ(*run(user_search(net(), "%", std::nullopt)), json::array());  // no wildcard
}

TEST_F(Services, PhotoPrivacyHidesTheAvatarFromStrangers) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  auto carol = person("carol", kCarolPhrase);
  ASSERT_TRUE(alice->core.try_lock().value()->store->kv_set("avatar", base::as_bytes("data:x")));
  ASSERT_TRUE(ok(run(profile_publish(alice->core, net()))));
  // The first number governs last seen and the second the photo. A photo setting of 1 shows the
  // avatar to contacts only.
  ASSERT_TRUE(ok(run(set_privacy(alice->core, net(), 0, 1))));
  // What counts is the owner's list: Bob sees the photo because Alice named him, and Carol doesn't
  // because Alice left her out.
  ASSERT_TRUE(ok(run(set_contacts(alice->core, net(), {bob->id}))));
  EXPECT_EQ((*run(user_profile(bob->core, net(), alice->id)))["avatar"], "data:x");
  // A hidden avatar reads as an empty string, the same as having none, so the viewer isn't told
  // that it was withheld.
  EXPECT_EQ((*run(user_profile(carol->core, net(), alice->id)))["avatar"], "");
  core::CoreState nobody;
  // A read without an account has no observer to look up in the contacts, so it is treated as a
  // stranger's.
  EXPECT_EQ((*run(user_profile(nobody, net(), alice->id)))["avatar"], "");
}

// Contacts live in the local store; these commands take no network argument at all.
TEST_F(Services, ContactsAreKeptNewestFirst) {
  auto alice = person("alice", kAlicePhrase);
  EXPECT_EQ(*run(contact_list(alice->core)), json::array());
  ASSERT_TRUE(ok(run(contact_add(alice->core, "b"))));
  // An empty id is accepted and stored like any other, and it counts in the size checked below.
  ASSERT_TRUE(ok(run(contact_add(alice->core, ""))));
  ASSERT_TRUE(ok(run(contact_add(alice->core, "c"))));
  // Adding an existing contact moves it to the front without a second copy: after "b", "" and "c"
  // the list is c, "", b, and this call makes it b, c, "".
  ASSERT_TRUE(ok(run(contact_add(alice->core, "b"))));
  EXPECT_EQ((*run(contact_list(alice->core)))[0], "b");
  EXPECT_EQ(run(contact_list(alice->core))->size(), 3u);
  ASSERT_TRUE(ok(run(contact_remove(alice->core, "c"))));
  // Removing an id that isn't there succeeds and changes nothing.
  ASSERT_TRUE(ok(run(contact_remove(alice->core, "never"))));
  EXPECT_EQ(*run(contact_list(alice->core)), json({"b", ""}));
}

TEST_F(Services, BlocksAreListedAndRemoved) {
  auto alice = person("alice", kAlicePhrase);
  EXPECT_EQ(*run(block_list(alice->core, net())), json::array());
  // The id becomes part of the request path, so its slashes must be escaped or the relay would see
  // further path segments.
  ASSERT_TRUE(ok(run(block_add(alice->core, net(), "someone/with/slashes"))));
  ASSERT_TRUE(ok(run(block_add(alice->core, net(), "second"))));
  // Blocks come back oldest first, the reverse of the contact list.
  EXPECT_EQ(*run(block_list(alice->core, net())), json({"someone/with/slashes", "second"}));
  ASSERT_TRUE(ok(run(block_remove(alice->core, net(), "someone/with/slashes"))));
  EXPECT_EQ(*run(block_list(alice->core, net())), json({"second"}));
  // A refused write is an error now.
  auto refused = run(block_add(alice->core, net(), std::string(300, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "сервер вернул 400 Bad Request");
}

TEST_F(Services, PresenceFollowsEveryPrivacySetting) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  auto carol = person("carol", kCarolPhrase);
  ASSERT_TRUE(ok(run(set_contacts(alice->core, net(), {bob->id}))));
  // The beat marks Alice online and names Bob as the one she is typing to. It is sent once, and
  // the cases below change only the privacy setting.
  ASSERT_TRUE(ok(run(presence_beat(alice->core, net(), bob->id))));
  // One last-seen setting with what each viewer should get: 0 is everyone, 1 is contacts (Bob but
  // not Carol), 2 is nobody.
  struct Case {
    uint8_t last_seen;
    bool bob_sees, carol_sees;
  };
  for (Case c : {Case{0, true, true}, Case{1, true, false}, Case{2, false, false}}) {
    ASSERT_TRUE(ok(run(set_privacy(alice->core, net(), c.last_seen, 0))));
    auto for_bob = run(presence_get(bob->core, net(), alice->id));
    auto for_carol = run(presence_get(carol->core, net(), alice->id));
    ASSERT_TRUE(for_bob) << for_bob.error();
    ASSERT_TRUE(for_carol) << for_carol.error();
    EXPECT_EQ((*for_bob)["online"], c.bob_sees) << int(c.last_seen);
    EXPECT_EQ((*for_carol)["online"], c.carol_sees) << int(c.last_seen);
    // This holds in the third case as well, where Bob sees Alice as offline: the last-seen setting
    // doesn't cover typing.
    EXPECT_EQ((*for_bob)["typing"], true);  // typing is shown to its target only
    EXPECT_EQ((*for_carol)["typing"], false);
    // The last-seen time is zeroed together with the online flag, so a hidden user gives no time
    // away.
    EXPECT_EQ((*for_carol)["lastSeen"] != 0, c.carol_sees);
  }
  // The loop ended with setting 2, which hides Alice from everyone, so she has to be made visible
  // again for the group and watch reads.
  ASSERT_TRUE(ok(run(set_privacy(alice->core, net(), 0, 0))));
  auto group = run(group_presence(bob->core, net(), "chat-1", {bob->id, alice->id, carol->id}));
  ASSERT_TRUE(group) << group.error();
  // Only Alice has sent a beat, so she alone is online. Her beat named Bob and not "chat-1", yet
  // she counts as typing here because Bob is the one asking.
  EXPECT_EQ(*group, json({{"online", {alice->id}}, {"typing", {alice->id}}}));
  auto watched = run(presence_watch(carol->core, net(), {alice->id, bob->id}, 0, std::nullopt));
  ASSERT_TRUE(watched) << watched.error();
  // The watch reply is an object keyed by identity, with an entry even for Bob, who never sent a
  // beat.
  EXPECT_EQ((*watched)[alice->id]["online"], true);
  EXPECT_EQ((*watched)[bob->id]["online"], false);
  // A block hides everything from the blocked account.
  ASSERT_TRUE(ok(run(block_add(alice->core, net(), carol->id))));
  // Last seen is still open to everyone at this point, so the block outranks the privacy setting.
  EXPECT_EQ((*run(presence_get(carol->core, net(), alice->id)))["online"], false);
  // A beat without a target clears the earlier typing mark while Alice stays present.
  ASSERT_TRUE(ok(run(presence_beat(alice->core, net(), std::nullopt))));
  EXPECT_EQ((*run(presence_get(bob->core, net(), alice->id)))["typing"], false);
}

TEST_F(Services, BotsAreCreatedRunWithTheirTokenAndReadByAnyone) {
  auto alice = person("alice", kAlicePhrase);
  // The slash in the bot id tests path escaping again, this time in the public reads further down.
  auto made = run(bot_create(alice->core, net(), "weather/bot", "weather_bot", "Weather"));
  ASSERT_TRUE(ok(made));
  EXPECT_EQ((*made)["bot_id"], "weather/bot");
  // The token is all a bot needs to act: the bot_self calls below take no core and so no account.
  const std::string token = (*made)["token"];
  auto again = run(bot_create(alice->core, net(), "weather/bot", "x", "y"));
  ASSERT_FALSE(again);
  // A taken id and an empty one get their own messages instead of the general status text.
  EXPECT_EQ(again.error(), "Этот идентификатор бота уже занят");
  auto missing = run(bot_create(alice->core, net(), "", "x", "y"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Нужны owner и bot_id");
  // The owner's list leaves the token out, so it must be kept from the creation reply or replaced
  // with "regen".
  EXPECT_EQ(*run(bot_list(alice->core, net())),
            json::parse(R"([{"bot_id":"weather/bot","username":"weather_bot","display":"Weather"}])"));

  // The commands go up as a string holding JSON but are read back below as a parsed array.
  ASSERT_TRUE(ok(run(bot_self(net(), "update", token, {{"commands", R"([["/now","Weather now"]])"}, {"settings", "s"}}))));
  ASSERT_TRUE(ok(run(bot_self(net(), "webapp", token, {{"url", "https://example.org/app"}}))));
  ASSERT_TRUE(ok(run(bot_self(net(), "description", token, {{"description", "Tells the weather"}}))));
  EXPECT_EQ(*run(bot_public(net(), "commands", "weather/bot")), json::parse(R"([["/now","Weather now"]])"));
  EXPECT_EQ(*run(bot_public(net(), "webapp", "weather/bot")), "https://example.org/app");
  EXPECT_EQ(*run(bot_public(net(), "description", "weather/bot")), "Tells the weather");
  EXPECT_EQ(*run(bot_public(net(), "settings", "weather/bot")), "s");
  // A known bot without users answers 0, whereas an unknown one gives a decode error below;
  // callers can tell the two apart.
  EXPECT_EQ(*run(bot_public(net(), "mau", "weather/bot")), 0);
  // Unknown bots: empty values, and the mau read finds no record.
  EXPECT_EQ(*run(bot_public(net(), "settings", "nobody")), "");
  EXPECT_EQ(*run(bot_public(net(), "commands", "nobody")), json::array());
  auto mau = run(bot_public(net(), "mau", "nobody"));
  ASSERT_FALSE(mau);
  EXPECT_EQ(mau.error(), core::kDecodeBodyError);

  // A new token replaces the old one; deletion ends the bot.
  auto fresh = run(bot_self(net(), "regen", token, {}));
  ASSERT_TRUE(ok(fresh));
  auto stale = run(bot_self(net(), "webapp", token, {{"url", "x"}}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "сервер вернул 401 Unauthorized");
  ASSERT_TRUE(ok(run(bot_self(net(), "delete", fresh->get<std::string>(), {}))));
  EXPECT_EQ(*run(bot_list(alice->core, net())), json::array());
  // After deletion a public read looks the same as for a bot that never existed.
  EXPECT_EQ(*run(bot_public(net(), "description", "weather/bot")), "");
}

// Sends well-formed requests without any signature, built by hand because the commands would sign
// them. Both the creation and the owner's list must answer 401.
TEST_F(Services, BotCreationAndListsMustBeSignedByTheOwner) {
  auto alice = person("alice", kAlicePhrase);
  auto client = core::build_http_client(proxy);
  const std::string body = json{{"owner", alice->id}, {"bot_id", "b1"}, {"username", "u"}, {"display", "d"}}.dump();
  auto create = core::http_post(relay.get() + "/v1/bots", base::to_bytes(body));
  create.headers.emplace_back("content-type", "application/json");
  EXPECT_EQ(run(client->send(create))->status, 401);
  EXPECT_EQ(run(client->send(core::http_get(relay.get() + "/v1/bots?owner=" + alice->id)))->status, 401);
}

TEST_F(Services, ReportsAreSignedAndMessageReportsNeedAnOpening) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  ASSERT_TRUE(ok(run(send_report(alice->core, net(), "profiles", bob->id, "spam"))));
  // An empty reason is allowed.
  ASSERT_TRUE(ok(run(send_report(alice->core, net(), "bots", "some/bot", ""))));
  // No opening is stored for "m1", so the command can't show what was sent and stops with its own
  // message.
  auto unfranked = run(report_message(alice->core, net(), "chat-1", "m1", "abuse"));
  ASSERT_FALSE(unfranked);
  EXPECT_EQ(unfranked.error(), "this message can't be reported (not franked)");
  // Stores an opening under the key report_message reads, "frankopen:", then the chat and the
  // message id. A failed ASSERT in here leaves only the lambda, not the test.
  auto keep = [&](const std::string& id, const json& opening) {
    ASSERT_TRUE(alice->core.try_lock().value()->store->kv_set("frankopen:chat-1:" + id, base::as_bytes(opening.dump())));
  };
  // A complete opening: "AAEC" is the bytes 0, 1, 2, and 64 hex digits make a 32-byte key. The
  // copies below each spoil one field.
  const json good = {{"sender", bob->id}, {"chat", "chat-1"}, {"ts", 5}, {"msg_b64", "AAEC"}, {"key", std::string(64, 'a')}};
  json bad_ts = good, bad_key = good;
  // A fractional time makes the opening count as absent, so the error is the same as for a message
  // without one.
  bad_ts["ts"] = 1.5;
  // 62 hex digits are only 31 bytes; a key of the wrong length gets a decode error of its own.
  bad_key["key"] = std::string(62, 'a');
  keep("m2", bad_ts);
  keep("m3", bad_key);
  keep("m4", good);
  auto r2 = run(report_message(alice->core, net(), "chat-1", "m2", ""));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "this message can't be reported (not franked)");
  auto r3 = run(report_message(alice->core, net(), "chat-1", "m3", ""));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "decode: bad franking key");
  // The relay checks the signature, then refuses: no message like this was ever sent.
  auto r4 = run(report_message(alice->core, net(), "chat-1", "m4", "abuse"));
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error(), "сервер вернул 403 Forbidden");

  // Raw: a report in someone else's name, and one sent twice.
  std::array<uint8_t, 32> seed{};
  seed[0] = 3;
  const auto liar = crypto::ed25519_signing_key(seed);
  const auto ts = static_cast<uint64_t>(core::now_ms());
  // Builds a report that names Alice as reporter whichever key signs it. The signature covers
  // reporter, target, reason and time, and the target must equal the one in the URL used by post.
  auto body = [&](const crypto::SigningKey& k) {
    auto sig = crypto::sign_ed25519(k, wire::signed_message(wire::kReportLabel, {alice->id, bob->id, "x"}, ts));
    return json{{"reporter", alice->id}, {"reason", "x"}, {"report_ts", ts}, {"sig", base::base64_encode(sig)}}.dump();
  };
  auto client = core::build_http_client(proxy);
  auto post = [&](const std::string& b) {
    auto req = core::http_post(relay.get() + "/v1/reports/profiles/" + bob->id, base::to_bytes(b));
    return run(client->send(std::move(req)))->status;
  };
  EXPECT_EQ(post(body(liar)), 401);
  const auto real = body(*alice->core.try_lock().value()->account_key);
  EXPECT_EQ(post(real), 200);
  // The very same bytes were accepted a moment ago, so neither age nor signature is at fault: the
  // relay refuses the repeat.
  EXPECT_EQ(post(real), 401);
}

TEST_F(Services, AFrankedMessageIsReportedAndForgedOpeningsAreRefused) {
  auto alice = person("alice", kAlicePhrase);
  auto bob = person("bob", kBobPhrase);
  auto carol = person("carol", kCarolPhrase);
  // Makes a transport that signs as the given person, so the test can put chosen bytes and
  // franking data into a mailbox directly.
  auto transport_of = [&](Person& p) {
    auto t = core::HttpTransport::create(relay.get(), std::nullopt);
    EXPECT_TRUE(t);
    (*t)->set_signer(p.core.try_lock().value()->transport->signer());
    return std::move(*t);
  };
  const auto as_bob = transport_of(*bob);
  const std::string chat = core::direct_chat_id(alice->id, bob->id);
  // The mailbox belongs to this chat and to Alice as its recipient; the 403 for Carol rests on
  // that.
  const std::string mailbox = core::mailbox_name(chat, alice->id);
  std::array<uint8_t, 32> key{};
  key.fill(7);
  const int64_t ts = core::now_ms();
  const base::Bytes sent{1, 2, 3, 4, 5};
  // Bob buries the message he will be reported for under many others of the same time.
  for (uint8_t i = 0; i < 200; ++i) {
    // The counter makes each body different, and 200 still fits a uint8_t. Mailbox, key and time
    // equal those of the real message, so only the text tells them apart.
    ASSERT_TRUE(run(as_bob->enqueue_franked(mailbox, base::Bytes{9, i}, core::FrankingData(mailbox, key, uint64_t(ts)))));
  }
  ASSERT_TRUE(run(as_bob->enqueue_franked(mailbox, sent, core::FrankingData(mailbox, key, uint64_t(ts)))));

  // One report attempt: whose store holds the opening and who signs, what the opening claims, and
  // the expected answer.
  struct Case {
    const char* name;
    Person* reporter;
    std::string sender;
    base::Bytes message;
    std::string key;
    int64_t ts;
    const char* answer;  // empty: accepted
  };
  const std::string hex = base::hex_encode(key);
  std::array<uint8_t, 32> other{};
  other.fill(8);
  // The first four rows change one part of the true opening, down to a last byte of 6 instead of 5
  // or a time one millisecond later. The fifth changes only the reporter. The last two must pass,
  // which also shows that hex case doesn't matter and that a message may be reported twice.
  const std::vector<Case> cases = {
      {"another text", alice.get(), bob->id, {1, 2, 3, 4, 6}, hex, ts, "сервер вернул 403 Forbidden"},
      {"another key", alice.get(), bob->id, sent, base::hex_encode(other), ts, "сервер вернул 403 Forbidden"},
      {"another time", alice.get(), bob->id, sent, hex, ts + 1, "сервер вернул 403 Forbidden"},
      {"another sender", alice.get(), carol->id, sent, hex, ts, "сервер вернул 403 Forbidden"},
      // Carol learnt the opening but never received the message.
      {"not the recipient", carol.get(), bob->id, sent, hex, ts, "сервер вернул 403 Forbidden"},
      {"the message as sent", alice.get(), bob->id, sent, hex, ts, ""},
      {"upper-case key", alice.get(), bob->id, sent, base::hex_encode_upper(key), ts, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run from "m1" to "m7", so rows that share a reporter don't overwrite each other's
    // openings.
    const std::string id = "m" + std::to_string(++n);
    const json opening = {{"sender", c.sender},
                          {"chat", chat},
                          {"ts", c.ts},
                          {"msg_b64", base::base64_encode(c.message)},
                          {"key", c.key}};
    ASSERT_TRUE(c.reporter->core.try_lock().value()->store->kv_set("frankopen:" + chat + ":" + id,
                                                                   base::as_bytes(opening.dump())));
    auto r = run(report_message(c.reporter->core, net(), chat, id, "abuse"));
    if (*c.answer == 0) {
      EXPECT_TRUE(ok(r));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
    }
  }

  // A commitment that came with an unsigned enqueue proves no sender: Carol drops one,
  // made in Bob's name, into Alice's group mailbox, and a report of it is refused.
  const std::string group = "grp-" + std::string(32, '1');
  const std::string box = core::mailbox_name(group, alice->id);
  // The commitment is computed correctly over Bob, Alice, the group and the text, so the missing
  // sender signature is the only thing left to refuse it for.
  auto commit = core::franking_commit(key, bob->id, alice->id, group, sent, uint64_t(ts));
  auto raw = core::http_post(relay.get() + "/v1/queue/" + box, sent);
  raw.headers.emplace_back(wire::kHeaderFrankCommit, base::base64_encode(commit));
  auto client = core::build_http_client(proxy);
  // The enqueue itself must succeed; otherwise the 403 below could simply mean that no message was
  // there.
  ASSERT_EQ(run(client->send(std::move(raw)))->status, 200);
  const json planted = {{"sender", bob->id}, {"chat", group}, {"ts", ts}, {"msg_b64", base::base64_encode(sent)},
                        {"key", hex}};
  ASSERT_TRUE(alice->core.try_lock().value()->store->kv_set("frankopen:" + group + ":g1", base::as_bytes(planted.dump())));
  auto r = run(report_message(alice->core, net(), group, "g1", "abuse"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "сервер вернул 403 Forbidden");
  // A commitment that is no 32 bytes is refused with its blob.
  auto bad = core::http_post(relay.get() + "/v1/queue/" + box, sent);
  bad.headers.emplace_back(wire::kHeaderFrankCommit, "AAEC");
  EXPECT_EQ(run(client->send(std::move(bad)))->status, 400);
}

// Raw requests at the stand-in, as a lying client would make them.
struct SignedRoute {
  const char* name;
  std::string method, path, body;
  std::string_view label;
  // The signed values in the order in which the relay puts them together again; another order
  // gives another message and a 401.
  std::vector<std::string> fields;
  // Most routes use the common service headers; claims and profiles name their own.
  std::string_view ts_header = wire::kHeaderServiceTs, sig_header = wire::kHeaderServiceSig;
};

TEST_F(Services, ForgedUnsignedAndReplayedRequestsAreRefused) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  const auto key = crypto::ed25519_signing_key(seed);
  // An identity here is the hex form of the public key, so a bare key pair can act as a user
  // without creating an account.
  const std::string me = base::hex_encode(key.public_key());
  std::array<uint8_t, 32> other_seed{};
  other_seed[0] = 9;
  const auto liar = crypto::ed25519_signing_key(other_seed);
  const std::string claim = json{{"mavo_id", me}, {"display", "me"}}.dump();
  const std::string profile = json{{"avatar", ""}, {"display", "me"}, {"emoji_status", ""}}.dump();
  const std::string privacy = R"({"lastSeen":1,"photo":2})";
  // For privacy, contacts and watch the signature covers the body text itself, so one string
  // serves as both body and field. Serializing it a second time could change the bytes and break
  // the signature.
  const std::string watch = json{{"observer", me}, {"wait", 0}, {"watch", json::array()}}.dump();
  // The valid requests really take effect, in this order: the block is added before it is removed,
  // and the list is read after both.
  const std::vector<SignedRoute> routes = {
      {"claim", "PUT", "/v1/usernames/mememe", claim, wire::kUsernameClaimLabel, {"mememe", me},
       wire::kHeaderClaimTs, wire::kHeaderClaimSig},
      {"profile", "PUT", "/v1/profiles/" + me, profile, wire::kProfileWriteLabel, {me, "me", "", ""},
       wire::kHeaderProfileTs, wire::kHeaderProfileSig},
      {"block", "PUT", "/v1/blocks/" + me + "/x", "", wire::kBlocksLabel, {me, "add", "x"}},
      {"unblock", "DELETE", "/v1/blocks/" + me + "/x", "", wire::kBlocksLabel, {me, "remove", "x"}},
      {"block list", "GET", "/v1/blocks/" + me, "", wire::kBlocksLabel, {me, "list", ""}},
      {"privacy", "PUT", "/v1/privacy/" + me, privacy, wire::kPrivacyLabel, {me, privacy}},
      {"contacts", "PUT", "/v1/contacts/" + me, "[]", wire::kContactsLabel, {me, "[]"}},
      {"beat", "POST", "/v1/presence/" + me, R"({"typingTo":null})", wire::kPresenceBeatLabel, {me, ""}},
      {"presence", "GET", "/v1/presence/peer?observer=" + me, "", wire::kObserverLabel, {me, "peer"}},
      {"watch", "POST", "/v1/presence-watch", watch, wire::kObserverLabel, {me, watch}},
  };
  auto client = core::build_http_client(proxy);
  // Sends one route. A null signer leaves both headers out, and the time goes into the header with
  // the same value that was signed.
  auto send = [&](const SignedRoute& r, const crypto::SigningKey* signer, uint64_t ts) {
    core::HttpRequest req;
    req.method = r.method;
    req.url = relay.get() + r.path;
    if (!r.body.empty()) core::set_json_body(req, r.body);
    if (signer) {
      std::vector<std::string_view> views(r.fields.begin(), r.fields.end());
      auto sig = crypto::sign_ed25519(*signer, wire::signed_message(r.label, views, ts));
      req.headers.emplace_back(std::string(r.ts_header), std::to_string(ts));
      req.headers.emplace_back(std::string(r.sig_header), base::base64_encode(sig));
    }
    auto resp = run(client->send(std::move(req)));
    // A transport failure becomes -1, which matches no expected status and so shows up as a failed
    // check.
    return resp ? resp->status : -1;
  };
  // One time for all sends, so the last two requests of each route are identical and the second is
  // a true replay.
  const auto now = static_cast<uint64_t>(core::now_ms());
  for (const auto& r : routes) {
    // The refused attempts come before the valid one, which also shows that they don't use up the
    // valid signature. The stale request has the right key but is 3,600,000 ms, one hour, old.
    EXPECT_EQ(send(r, nullptr, 0), 401) << r.name << " unsigned";
    EXPECT_EQ(send(r, &liar, now), 401) << r.name << " signed by another key";
    EXPECT_EQ(send(r, &key, now - 3'600'000), 401) << r.name << " stale";
    EXPECT_EQ(send(r, &key, now), 200) << r.name;
    EXPECT_EQ(send(r, &key, now), 401) << r.name << " replayed";
  }
}

TEST_F(Services, RepliesAreReadStrictly) {
  struct Case {
    const char* body;
    int status;
    bool ok;
  };
  // A fake relay answering each lookup with the next canned body.
  std::vector<Case> cases = {
      {R"({"mavo_id":"abc","extra":1})", 200, true},   {R"({"mavo_id":"abc","mavo_id":"abd"})", 200, false},
      {R"({"mavo_id":5})", 200, false},                 {"not json", 500, false},
      {R"({"mavo_id":"abc"} trailing)", 200, false},    {R"({"mavo_id":"abc"})", 500, true},
  };
  size_t next = 0;
  // The handler reads cases and next by reference, so the list can be swapped later. Each lookup
  // must send exactly one request, or the bodies fall out of step with the loop.
  FakeHttpServer fake([&](const SeenRequest&) {
    const auto& c = cases[next++];
    return CannedResponse{c.status, c.body};
  });
  core::RelayState at(fake.url());
  for (const auto& c : cases) {
    auto r = run(username_resolve({at, proxy}, "whoever"));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error(), core::kDecodeBodyError) << c.body;
    }
  }
  // A body past the route's limit is no record either.
  std::string huge = R"({"mavo_id":")" + std::string(70 * 1024, 'a') + R"("})";
  cases = {{huge.c_str(), 200, false}};
  next = 0;
  auto r = run(username_resolve({at, proxy}, "whoever"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::kDecodeBodyError);
}

TEST(RelayRequests, NeverTakeAProxyFromTheEnvironment) {
  std::atomic<int> proxied{0};
  // The proxy answers with a valid record, so a request that went through it would show as a wrong
  // value and not as some unclear network error.
  FakeHttpServer stand_in_proxy([&](const SeenRequest&) {
    ++proxied;
    return CannedResponse{200, R"({"mavo_id":"from the proxy"})"};
  });
  FakeHttpServer relay_fake([](const SeenRequest&) { return CannedResponse{200, R"({"mavo_id":"from the relay"})"}; });
  // An inherited no_proxy covering the local address would bypass the proxy and let the test pass
  // without proving anything, so both spellings are cleared first.
  EnvVar no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  EnvVar http("http_proxy", stand_in_proxy.url()), https("https_proxy", stand_in_proxy.url()),
      all("all_proxy", stand_in_proxy.url()), all_upper("ALL_PROXY", stand_in_proxy.url());
  core::RelayState at(relay_fake.url());
  core::ProxyState none;
  auto r = run(username_resolve({at, none}, "whoever"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "from the relay");
  EXPECT_EQ(proxied.load(), 0);
  // Counting connections also catches a client that reached the proxy but never completed a
  // request.
  EXPECT_EQ(stand_in_proxy.connections(), 0);
}

}  // namespace
}  // namespace mavo::desktop

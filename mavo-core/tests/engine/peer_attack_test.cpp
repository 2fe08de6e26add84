// A peer or a relay that lies: forged invitations, revoked devices, forged dates, timers
// and quotes, and a mailbox that never runs dry. Each is built as the attacker would,
// with a member or a transport of its own.
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "mavo/core/group/welcome.h"

using namespace mavo::test;

namespace peer_attack {

// `from` invites `to` into a new group of its own making, with the envelope it likes,
// and keeps the group open on its side under `chat_id`.
OpenChat& forge_invitation(Account& from, Account& to, const std::string& chat_id, WelcomeMeta meta) {
  Client& c = from.c();
  auto kp = run(c.transport->fetch_key_package(to.id()));
  EXPECT_TRUE(kp && *kp);
  auto g = c.member.create_group();
  EXPECT_TRUE(g.has_value());
  auto made = c.member.add_peer(*g, to.id(), **kp);
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(c.save_mls_snapshot());
  EXPECT_TRUE(run(c.transport->enqueue(to.id() + "-welcome", build_welcome_envelope(meta, made->second))));
  OpenChat chat(std::move(*g));
  chat.chat_id = chat_id;
  chat.peer = to.id();
  chat.peer_inbox = mailbox_name(chat_id, to.id());
  return c.chats.insert_or_assign(chat_id, std::move(chat)).first->second;
}

// An event encrypted and posted as the sender's own client would, but stamped `ts`.
void send_stamped(Account& from, OpenChat& chat, const std::string& to, const ChatEvent& event, int64_t ts) {
  Client& c = from.c();
  auto ct = c.member.encrypt_message(chat.group, serialize_stamped(event, ts));
  ASSERT_TRUE(ct.has_value());
  ASSERT_TRUE(c.save_mls_snapshot());
  ASSERT_TRUE(run(c.transport->enqueue(mailbox_name(chat.chat_id, to), *ct)));
}

std::string chat_text(Client& c, const std::string& chat_id, const char* column) {
  SqlValue p[] = {std::string_view(chat_id)};
  auto v = c.store->connection().query_row<std::optional<std::string>>(
      std::string("SELECT CAST(") + column + " AS TEXT) FROM chats WHERE chat_id = ?1", p,
      [](const SqlRow& r) { return row_get_opt_string(r, 0); });
  EXPECT_TRUE(v && *v);
  return v && *v && **v ? ***v : "NULL";
}

}  // namespace peer_attack

using namespace peer_attack;

class PeerAttack : public RelayTest {};

// The inviter of a one-to-one chat names itself owner, admins, rules, bans and a channel:
// none of it is taken, and it cannot then edit or delete the other's messages.
TEST_F(PeerAttack, ADirectInvitationBringsNoOwnerRolesOrRules) {
  auto& bob = account(11);
  auto& mallory = account(12);
  const std::string chat_id = direct_chat_id(bob.id(), mallory.id());
  WelcomeMeta meta;
  meta.chat_id = chat_id;
  meta.owner = mallory.id();
  meta.channel = true;
  meta.roles = "{\"" + mallory.id() + "\":\"admin\"}";
  meta.perms = "{\"send\":false}";
  meta.banned = "[\"" + bob.id() + "\"]";
  meta.username = "mallory-rules";
  auto& forged = forge_invitation(mallory, bob, chat_id, meta);
  ASSERT_TRUE(bob.pass());
  ASSERT_NE(bob.c().find_open(chat_id), nullptr);
  for (const char* column : {"owner", "channel", "admins", "perms", "banned", "username"}) {
    SCOPED_TRACE(column);
    const std::string v = chat_text(bob.c(), chat_id, column);
    EXPECT_TRUE(v == "NULL" || v == "0" || v.empty()) << v;
  }
  EXPECT_EQ(*bob.c().role_of(chat_id, mallory.id()), "member");

  auto mine = run(bob.c().send_text(*bob.c().find_open(chat_id), "my words", {}, false));
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mallory.pass());
  ASSERT_TRUE(run(mallory.c().send_event(forged, ChatEvent::Edit{*mine, "mallory's words"})));
  ASSERT_TRUE(bob.pass());
  ASSERT_TRUE(run(mallory.c().send_event(forged, ChatEvent::Delete{*mine})));
  ASSERT_TRUE(bob.pass());
  auto rows = bob.texts(chat_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "my words");
  EXPECT_FALSE(rows[0].deleted);
}

// A second invitation from the peer of an existing one-to-one chat never replaces it,
// whether the chat was loaded from the store or started here long ago.
TEST_F(PeerAttack, AReInvitationNeverReplacesAnExistingDirectChat) {
  struct Case {
    const char* what;
    bool reload;
    bool started_here;
  };
  const Case cases[] = {{"loaded from the store", true, false}, {"started here over a minute ago", false, true}};
  uint8_t seed = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto& alice = account(seed++);
    auto& bob = account(seed++);
    const std::string chat_id = start_direct_chat(alice, bob);
    if (k.reload) {
      bob.drop();
      bob.load();
    } else {
      bob.c().find_open(chat_id)->started_here = true;
      bob.c().find_open(chat_id)->started_at = now_ms() - 120000;
    }
    const base::Bytes before = bob.c().find_open(chat_id)->group.group_id();
    WelcomeMeta meta;
    meta.chat_id = chat_id;
    forge_invitation(alice, bob, chat_id, meta);
    ASSERT_TRUE(bob.pass());
    EXPECT_EQ(bob.c().find_open(chat_id)->group.group_id(), before);
    auto row = bob.c().store->chat_group(chat_id);
    ASSERT_TRUE(row && *row);
  }
}

// A device the receiver holds revoked takes no part: not by a Welcome whose tree holds
// it, not by a commit that adds it.
TEST_F(PeerAttack, RevokedDevicesJoinNoChat) {
  auto& alice = account(30);
  auto& bob = account(31);
  auto& mallory = account(32);
  ASSERT_EQ(*bob.c().revoke_devices_of(mallory.id(), {device_fingerprint(mallory.c().member.signature_key)}), 1u);

  // A Welcome from the revoked device.
  const std::string direct = direct_chat_id(bob.id(), mallory.id());
  WelcomeMeta meta;
  meta.chat_id = direct;
  forge_invitation(mallory, bob, direct, meta);
  ASSERT_TRUE(bob.pass());
  EXPECT_EQ(bob.c().find_open(direct), nullptr);
  EXPECT_FALSE(*bob.c().store->chat_group(direct));

  // A commit of Alice's that adds it to the group Bob is in.
  auto& group = start_group(alice.c(), "grp-revoked", "Club");
  ASSERT_TRUE(run(alice.c().add_member(group, bob.id())));
  ASSERT_TRUE(bob.pass());
  ASSERT_NE(bob.c().find_open("grp-revoked"), nullptr);
  ASSERT_TRUE(run(alice.c().add_member(group, mallory.id())));
  ASSERT_TRUE(bob.pass());
  auto members = member_identities(mavo::crypto::group_members(bob.c().find_open("grp-revoked")->group));
  EXPECT_EQ(std::find(members.begin(), members.end(), mallory.id()), members.end());
}

// A peer dates its events far ahead: they count as received now (within the skew).
TEST_F(PeerAttack, FutureDatesAreHeldToTheReceiveTime) {
  auto& alice = account(40);
  auto& bob = account(41);
  const std::string chat_id = start_direct_chat(alice, bob);
  ASSERT_TRUE(run(alice.c().send_event(*alice.c().find_open(chat_id), ChatEvent::SetTimer{3600})));
  ASSERT_TRUE(bob.pass());
  const int64_t y2100 = 4102444800000;
  send_stamped(alice, *alice.c().find_open(chat_id), bob.id(), ChatEvent::Text{"f1", "from the future", {}, false, {}},
               y2100);
  const int64_t before = unix_time_ms();
  ASSERT_TRUE(bob.pass());
  const int64_t after = unix_time_ms();
  auto rows = bob.texts(chat_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].ts, before);
  EXPECT_LE(rows[0].ts, after + kMaxClockSkewMs);
  SqlValue p[] = {std::string_view(chat_id)};
  auto expires = bob.c().store->connection().query_row<int64_t>(
      "SELECT expires_at FROM messages WHERE chat_id = ?1 AND msg_id = 'f1'", p,
      [](const SqlRow& r) { return row_get_i64(r, 0); });
  ASSERT_TRUE(expires && *expires);
  EXPECT_LE(**expires, after + kMaxClockSkewMs + 3600 * 1000);
}

// Timers beyond a year are refused by the receiver (the old code overflowed on the next
// message); a year is taken; a stored one from before the limit is held to it.
TEST_F(PeerAttack, HugeTimersAreRefused) {
  auto& alice = account(50);
  auto& bob = account(51);
  const std::string chat_id = start_direct_chat(alice, bob);
  struct Case {
    uint64_t secs;
    std::optional<int64_t> stored;
  };
  const Case cases[] = {
      {kMaxTimerSecs + 1, std::nullopt},
      {100000000000000000ull, std::nullopt},
      {static_cast<uint64_t>(INT64_MAX), std::nullopt},
      {kMaxTimerSecs, static_cast<int64_t>(kMaxTimerSecs)},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.secs);
    ASSERT_TRUE(bob.c().store->set_chat_ttl(chat_id, 0));
    send_stamped(alice, *alice.c().find_open(chat_id), bob.id(), ChatEvent::SetTimer{k.secs}, unix_time_ms());
    std::string id = "t" + std::to_string(n++);
    send_stamped(alice, *alice.c().find_open(chat_id), bob.id(), ChatEvent::Text{id, "after", {}, false, {}},
                 unix_time_ms());
    ASSERT_TRUE(bob.pass());
    EXPECT_EQ(*bob.c().store->chat_ttl(chat_id), k.stored);
    EXPECT_EQ(bob.texts(chat_id).back().msg_id, id);
  }
  // Refused on send as well.
  EXPECT_FALSE(alice.c().apply_event(chat_id, alice.id(), ChatEvent::SetTimer{kMaxTimerSecs + 1}, unix_time_ms()));

  // A timer stored before there was a limit.
  ASSERT_TRUE(bob.c().store->set_chat_ttl(chat_id, 100000000000000000ull));
  send_stamped(alice, *alice.c().find_open(chat_id), bob.id(), ChatEvent::Text{"late", "x", {}, false, {}},
               unix_time_ms());
  ASSERT_TRUE(bob.pass());
  auto rows = bob.texts(chat_id);
  ASSERT_EQ(rows.back().msg_id, "late");
  SqlValue p[] = {std::string_view(chat_id)};
  auto expires = bob.c().store->connection().query_row<int64_t>(
      "SELECT expires_at - ts FROM messages WHERE chat_id = ?1 AND msg_id = 'late'", p,
      [](const SqlRow& r) { return row_get_i64(r, 0); });
  ASSERT_TRUE(expires && *expires);
  EXPECT_EQ(**expires, static_cast<int64_t>(kMaxTimerSecs) * 1000);
}

// A quote shows the quoted message as the receiver has it; one of a message the receiver
// does not have is unverified and names nobody.
TEST_F(PeerAttack, QuotesAreBuiltFromTheReceiversOwnCopy) {
  auto& alice = account(60);
  auto& bob = account(61);
  const std::string chat_id = start_direct_chat(alice, bob);
  auto bobs = run(bob.c().send_text(*bob.c().find_open(chat_id), "I never said that", {}, false));
  ASSERT_TRUE(bobs);
  ASSERT_TRUE(alice.pass());
  struct Case {
    const char* what;
    std::string to;
    nlohmann::json stored;
  };
  const Case cases[] = {
      {"a stored message", *bobs, {{"from", bob.id()}, {"preview", "I never said that"}, {"to", *bobs}}},
      {"an unknown message", "nosuchmessage",
       {{"from", ""}, {"preview", ""}, {"to", "nosuchmessage"}, {"unverified", true}}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string id = "r" + std::to_string(n++);
    ASSERT_TRUE(run(alice.c().send_event(*alice.c().find_open(chat_id),
                                         ChatEvent::Reply{id, "quoting", k.to, "I agree with Alice", "Carol"})));
    ASSERT_TRUE(bob.pass());
    auto rows = bob.texts(chat_id);
    ASSERT_EQ(rows.back().msg_id, id);
    ASSERT_TRUE(rows.back().reply);
    EXPECT_EQ(nlohmann::json::parse(*rows.back().reply), k.stored);
    auto shown = bob.sink.named("chat:event");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().payload["event"]["reply_from"], k.stored["from"]);
    EXPECT_EQ(shown.back().payload["event"]["reply_preview"], k.stored["preview"]);
  }
}

// An envelope's JSON must be an object: "[]" and other values are refused (fuzzing found
// "[]" read as an empty direct-chat invitation).
TEST(WelcomeEnvelope, JsonThatIsNotAnObjectIsRefused) {
  auto envelope = [](std::string_view json) {
    base::Bytes b{0, 0, 0, static_cast<uint8_t>(json.size())};
    b.insert(b.end(), json.begin(), json.end());
    for (char ch : std::string_view("MLS")) b.push_back(static_cast<uint8_t>(ch));
    return b;
  };
  for (std::string_view bad : {"[]", "1", "\"x\"", "null", "true", "[{\"chat_id\":\"a\"}]"}) {
    SCOPED_TRACE(bad);
    auto r = parse_welcome_envelope(envelope(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Decode);
  }
  auto ok = parse_welcome_envelope(envelope("{}"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, (base::Bytes{'M', 'L', 'S'}));
}

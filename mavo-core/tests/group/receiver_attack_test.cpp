// The receiving side of a group's rules against a member running a modified program: a
// banned account that names itself by the other spelling of its id, a ban that leaves
// its account in the group, a message under another message's id, and events every
// receiver refuses. What the sends here do, they do past the sender's own checks.
#include "group_fixture.h"
#include "base/encoding.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/core/group/welcome.h"

namespace receiver_attack {

// The account of `a`'s key under the other spelling of its id, its key's 64 hex digits,
// as a modified program (or one from before account ids) names its devices: a credential
// the crypto layer binds to the key as well as the account id.
void create_as_hex(Account& a, const std::string& name) {
  const std::string identity = base::hex_encode(a.key.public_key());
  auto member = crypto::Member::create(identity, a.key);
  ASSERT_TRUE(member.has_value());
  auto st = Store::open(a.db.string(), "test-key");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto t = HttpTransport::create(a.url, std::nullopt);
  ASSERT_TRUE(t.has_value());
  (*t)->set_signer(crypto::Signer(identity, a.key));
  auto c = Client::create({std::move(*st), std::move(*t), a.key}, std::move(*member), name);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  a.put(std::move(*c));
  auto kp = run(top_up_key_packages(a.core));
  ASSERT_TRUE(kp.has_value()) << kp.error().message();
}

// An event stamped now, encrypted in the sender's epoch and put in every other device's
// mailbox, with whatever it carries (a franking opening in a group, say).
void post_raw(Account& from, const std::string& chat_id, const ChatEvent& event) {
  Client& c = from.c();
  auto* chat = c.find_open(chat_id);
  ASSERT_NE(chat, nullptr);
  auto to = c.recipient_addresses(chat->group);
  ASSERT_TRUE(to.has_value());
  auto ct = c.member.encrypt_message(chat->group, serialize_stamped(event, unix_time_ms()));
  ASSERT_TRUE(ct.has_value());
  ASSERT_TRUE(c.save_mls_snapshot());
  for (const auto& m : *to) ASSERT_TRUE(run(c.transport->enqueue(mailbox_name(chat_id, m), *ct)));
}

// A commit of `by` that sets the context's roles to what `change` makes of them, made with
// the member API and sent to every other device; merged by `by` only when `merged`.
void forge_roles(Account& by, const std::string& chat_id, const std::function<void(GroupRoles&)>& change,
                 bool merged) {
  Client& c = by.c();
  auto* open = c.find_open(chat_id);
  ASSERT_NE(open, nullptr);
  auto to = c.recipient_addresses(open->group);
  ASSERT_TRUE(to.has_value());
  auto roles = roles_in_context(open->group.context().extensions).roles;
  ASSERT_TRUE(roles.has_value());
  change(*roles);
  std::vector<mls::Proposal> proposals{
      mls::Proposal{mls::GroupContextExtensions{with_roles(open->group.context().extensions, *roles)}}};
  auto out = open->group.commit(c.member.key_pair, std::move(proposals));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  auto commit = mls::serialize(out->commit);
  ASSERT_TRUE(commit.has_value());
  if (merged) {
    ASSERT_TRUE(open->group.merge_pending_commit().has_value());
    ASSERT_TRUE(c.adopt_context_roles(chat_id, open->group).has_value());
  } else {
    open->group.clear_pending_commit();
  }
  ASSERT_TRUE(c.save_mls_snapshot());
  for (const auto& m : *to) ASSERT_TRUE(run(c.transport->enqueue(mailbox_name(chat_id, m), *commit)));
}

// How often `a`'s page was told of an event of this kind in the chat.
size_t told(Account& a, const std::string& chat, const std::string& kind) {
  size_t n = 0;
  for (const auto& e : a.sink.named("chat:event"))
    n += e.payload["chat_id"] == chat && e.payload["event"]["kind"] == kind;
  return n;
}

bool stored(Account& a, const std::string& chat, const std::string& body) {
  auto texts = a.texts(chat);
  return std::any_of(texts.begin(), texts.end(), [&](const MessageRow& m) { return m.body == body; });
}

uint64_t epoch_now(Account& a, const std::string& chat) {
  auto* open = a.c().find_open(chat);
  return open ? open->group.epoch() : 0;
}

std::string hex_id(Account& a) { return base::hex_encode(a.key.public_key()); }

std::string msg_id(int n) {
  const std::string digits = std::to_string(n);
  return "c" + std::string(31 - digits.size(), '0') + digits;
}

}  // namespace receiver_attack

using namespace receiver_attack;

class ReceiverAttack : public GroupRules {
 protected:
  // A device of `of`'s account under the hex spelling of its id, with key packages of its
  // own on the account's shelf: the packages of the account's own device are spent first.
  Account& hex_device_of(Account& of, uint8_t seed) {
    for (;;) {
      auto kp = run(of.c().transport->fetch_key_package(of.id()));
      EXPECT_TRUE(kp.has_value());
      if (!kp || !*kp) break;
    }
    fs::path d = dir_ / ("hex-" + std::to_string(seed));
    fs::create_directories(d);
    accounts_.push_back(std::make_unique<Account>(d, seed, relay_->http_url()));
    Account& a = *accounts_.back();
    create_as_hex(a, of.c().display_name);
    EXPECT_EQ(a.id(), hex_id(of));
    return a;
  }
};

// A banned account that builds its devices under the other spelling of its id is still
// banned: a member's add is refused by the member's own command and, made past it, by
// every receiver; a join request signed under it gets nobody in.
TEST_F(ReceiverAttack, ABannedAccountStaysOutUnderTheOtherSpellingOfItsId) {
  auto& owner = account(220, "owner");
  auto& bob = account(221, "bob");
  auto& cat = account(222, "cat");
  auto& dan = account(223, "dan");
  std::string chat = create(owner, {&bob, &cat, &dan});
  ok(run(group_set_perms(owner.c(), chat, "{\"add\":true}")));
  ok(run(group_set_info(owner.c(), chat, InfoField::Name, "Team")));
  ASSERT_TRUE(run(owner.c().send_event(*owner.c().find_open(chat), ChatEvent::SetGroupUsername{"team_h1"})));
  ok(run(group_ban_member(owner.c(), chat, bob.id())));
  all_pass({&owner, &bob, &cat, &dan});
  ASSERT_FALSE(has(members(owner, chat), bob.id()));
  ASSERT_EQ(bob.c().find_open(chat), nullptr);
  Account& bobx = hex_device_of(bob, 221);
  ASSERT_NE(bobx.id(), bob.id());
  ASSERT_TRUE(same_account(bobx.id(), bob.id()));
  const uint64_t epoch = epoch_now(owner, chat);

  // The member's own command.
  EXPECT_EQ(run(group_add_member(cat.c(), chat, bobx.id())),
            std::unexpected(std::string("member is banned from this group")));
  // A join request signed by the account's key under that spelling.
  ok(run(group_request_join(bobx.c(), chat)));
  owner.pass();
  owner.pass();
  bobx.pass();
  EXPECT_FALSE(has(members(owner, chat), bobx.id()));
  EXPECT_TRUE(owner.c().find_open(chat)->pending_joins.empty());
  EXPECT_EQ(bobx.c().find_open(chat), nullptr);
  EXPECT_EQ(epoch_now(owner, chat), epoch);

  // Past the member's own check: its copy of the bans forgets them, as a lying device's would.
  ASSERT_TRUE(dan.c().store->set_chat_banned(chat, "[]").has_value());
  auto sneaked = run(dan.c().add_member(*dan.c().find_open(chat), bobx.id()));
  ASSERT_TRUE(sneaked.has_value()) << sneaked.error().message();
  ASSERT_TRUE(has(members(dan, chat), bobx.id()));
  all_pass({&owner, &cat});
  for (auto* r : {&owner, &cat}) {
    SCOPED_TRACE(r->c().display_name);
    EXPECT_FALSE(has(members(*r, chat), bobx.id()));
    EXPECT_EQ(epoch_now(*r, chat), epoch);
  }
}

// A rank is the account's under either spelling of its id: a moderator may not ban an
// admin by the admin's other spelling, on its own device or on any receiver, and the
// receivers see the admin's rank under both.
TEST_F(ReceiverAttack, AModeratorMayNotBanAnAdminByTheOtherSpellingOfItsId) {
  auto& owner = account(225, "owner");
  auto& admin = account(226, "admin");
  auto& mod = account(227, "mod");
  auto& plain = account(228, "plain");
  std::vector<Account*> group{&owner, &admin, &mod, &plain};
  std::string chat = create(owner, {&admin, &mod, &plain});
  ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
  ok(run(group_set_role(owner.c(), chat, mod.id(), "moderator")));
  all_pass(group);
  const std::string other = hex_id(admin);
  for (auto* r : group) EXPECT_EQ(*r->c().role_of(chat, other), "admin") << r->c().display_name;
  EXPECT_EQ(*plain.c().role_of(chat, hex_id(owner)), "owner");

  EXPECT_EQ(run(group_ban_member(mod.c(), chat, other)),
            std::unexpected(std::string("not allowed: you can only ban members below your own rank")));
  const uint64_t epoch = epoch_now(owner, chat);
  forge_roles(mod, chat, [&](GroupRoles& r) { r.banned.insert(other); }, false);
  for (auto* r : {&owner, &admin, &plain}) {
    r->pass();
    SCOPED_TRACE(r->c().display_name);
    EXPECT_EQ(epoch_now(*r, chat), epoch);
    EXPECT_EQ(*group_banned(r->c(), chat), nlohmann::json::array());
  }
  // What the rank allows under the other spelling goes through: the owner bans the
  // member by it, every device of the member's account goes, and the ban holds.
  ok(run(group_ban_member(owner.c(), chat, hex_id(plain))));
  all_pass({&owner, &admin, &mod, &plain});
  for (auto* r : {&owner, &admin, &mod}) {
    SCOPED_TRACE(r->c().display_name);
    EXPECT_FALSE(has(members(*r, chat), plain.id()));
    EXPECT_TRUE(has_account(*r->c().banned_members(chat), plain.id()));
  }
  EXPECT_EQ(plain.c().find_open(chat), nullptr);
}

// A ban that leaves its account in the group (a moderator's commit of the ban alone, as a
// modified program makes it) is the group's word all the same: the banned account's posts
// and commits change nothing on any other device.
TEST_F(ReceiverAttack, ABannedAccountLeftInTheGroupTakesNoPart) {
  auto& owner = account(230, "owner");
  auto& mod = account(231, "mod");
  auto& bob = account(232, "bob");
  auto& cat = account(233, "cat");
  auto& dan = account(234, "dan");
  std::vector<Account*> group{&owner, &mod, &bob, &cat};
  std::string chat = create(owner, {&mod, &bob, &cat});
  ok(run(group_set_role(owner.c(), chat, mod.id(), "moderator")));
  ok(run(group_set_perms(owner.c(), chat, "{\"add\":true}")));
  all_pass(group);
  forge_roles(mod, chat, [&](GroupRoles& r) { r.banned.insert(bob.id()); }, true);
  all_pass(group);
  for (auto* r : group) {
    SCOPED_TRACE(r->c().display_name);
    ASSERT_TRUE(has(members(*r, chat), bob.id()));
    EXPECT_EQ(*group_banned(r->c(), chat), nlohmann::json::array({bob.id()}));
  }
  const uint64_t epoch = epoch_now(owner, chat);

  post_raw(bob, chat, ChatEvent::Text{msg_id(1), "banned, still posting", {}, false, std::nullopt});
  // An add the group's permissions let any member make, by the member API.
  ASSERT_TRUE(run(top_up_key_packages(dan.core)).has_value());
  auto added = run(bob.c().add_member(*bob.c().find_open(chat), dan.id()));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  for (auto* r : {&owner, &mod, &cat}) {
    r->pass();
    SCOPED_TRACE(r->c().display_name);
    EXPECT_FALSE(stored(*r, chat, "banned, still posting"));
    EXPECT_EQ(told(*r, chat, "text"), 0u);
    EXPECT_EQ(epoch_now(*r, chat), epoch);
    EXPECT_FALSE(has(members(*r, chat), dan.id()));
  }
  // The others go on.
  post_raw(cat, chat, ChatEvent::Text{msg_id(2), "still here", {}, false, std::nullopt});
  owner.pass();
  EXPECT_TRUE(stored(owner, chat, "still here"));
}

// A message under the id of a message the chat holds already changes nothing: not the
// stored words, not their expiry under a timer set since (the sweep would have deleted
// them on every device), not their franking opening; and the page hears of it once.
TEST_F(ReceiverAttack, AMessageUnderAnotherMessagesIdChangesNothing) {
  auto& owner = account(235, "owner");
  auto& bob = account(236, "bob");
  auto& cat = account(237, "cat");
  auto& dan = account(238, "dan");
  std::string chat = create(owner, {&bob, &cat, &dan});
  const std::string id = msg_id(7);
  const std::string owner_key(64, 'a');
  post_raw(owner, chat, ChatEvent::Text{id, "the owner's words", {}, false, FrankOpening{owner_key}});
  all_pass({&bob, &cat, &dan});
  ASSERT_TRUE(stored(cat, chat, "the owner's words"));

  // Any member may set a group's timer; then the same id again.
  post_raw(bob, chat, ChatEvent::SetTimer{5});
  post_raw(bob, chat, ChatEvent::Text{id, "bob's words", {}, false, FrankOpening{std::string(64, 'b')}});
  all_pass({&cat, &dan});
  for (auto* r : {&cat, &dan}) {
    SCOPED_TRACE(r->c().display_name);
    auto texts = r->texts(chat);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].body, "the owner's words");
    EXPECT_EQ(texts[0].sender, owner.id());
    EXPECT_EQ(texts[0].expires_at, std::nullopt);
    EXPECT_EQ(told(*r, chat, "text"), 1u);
    ASSERT_TRUE(r->c().sweep_expired(unix_time_ms() + 60000).has_value());
    EXPECT_FALSE(r->texts(chat)[0].deleted);
    auto opening = r->c().store->kv_get("frankopen:" + chat + ":" + id);
    ASSERT_TRUE(opening && *opening);
    auto j = nlohmann::json::parse(base::to_string(**opening));
    EXPECT_EQ(j["sender"], owner.id());
    EXPECT_EQ(j["key"], owner_key);
  }
}

// What every receiver refuses is nobody's news: the page is told nothing of it (no pop-up,
// no row it would show until the history is read again), while what a receiver takes is
// told as before.
TEST_F(ReceiverAttack, ARefusedEventIsNotHandedToThePage) {
  auto& owner = account(240, "owner");
  auto& sub = account(241, "sub");
  auto& cat = account(242, "cat");
  std::string channel = create(owner, {&sub, &cat}, true);
  post_raw(sub, channel, ChatEvent::Text{msg_id(1), "a subscriber's post", {}, false, std::nullopt});
  post_raw(owner, channel, ChatEvent::Text{msg_id(2), "the owner's post", {}, false, std::nullopt});
  all_pass({&owner, &cat});
  EXPECT_FALSE(stored(cat, channel, "a subscriber's post"));
  EXPECT_TRUE(stored(cat, channel, "the owner's post"));
  EXPECT_EQ(told(cat, channel, "text"), 1u);
  EXPECT_EQ(told(owner, channel, "text"), 0u);

  // A message's buttons are its author's: another member's replacement is refused.
  std::string chat = create(owner, {&sub, &cat});
  const std::string buttons = msg_id(3);
  post_raw(owner, chat, ChatEvent::Buttons{buttons, "pick one", {{Button{"yes", "y"}}}, std::nullopt});
  all_pass({&owner, &sub, &cat});
  ASSERT_EQ(told(cat, chat, "buttons"), 1u);
  post_raw(sub, chat, ChatEvent::EditButtons{buttons, {{Button{"pay here", "steal"}}}});
  post_raw(sub, chat, ChatEvent::EditButtons{msg_id(4), {{Button{"nothing", "here"}}}});
  all_pass({&owner, &cat});
  EXPECT_EQ(told(cat, chat, "edit_buttons"), 0u);
  post_raw(owner, chat, ChatEvent::EditButtons{buttons, {{Button{"no", "n"}}}});
  cat.pass();
  EXPECT_EQ(told(cat, chat, "edit_buttons"), 1u);

  // A pin the group's permissions do not let a member make, and a role event where
  // commits carry the roles.
  post_raw(sub, chat, ChatEvent::Pin{buttons});
  post_raw(owner, chat, ChatEvent::SetRole{sub.id(), "admin"});
  cat.pass();
  EXPECT_EQ(told(cat, chat, "pin"), 0u);
  EXPECT_EQ(told(cat, chat, "set_role"), 0u);
  EXPECT_EQ(*cat.c().role_of(chat, sub.id()), "member");
}

// One account, two spellings of its id; nothing else names it, not even its key's digits
// in upper case, which a credential may carry but which is no member id.
TEST(SameAccount, TakesTheTwoSpellingsOfAMemberIdAndNothingElse) {
  auto key = account_key(5).public_key();
  const std::string id = crypto::account_id(key), hex = base::hex_encode(key);
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = crypto::account_id(account_key(6).public_key());
  EXPECT_TRUE(same_account(id, id));
  EXPECT_TRUE(same_account(id, hex));
  EXPECT_TRUE(same_account(hex, id));
  EXPECT_FALSE(same_account(id, upper));
  EXPECT_FALSE(same_account(upper, hex));
  EXPECT_FALSE(same_account(id, other));
  EXPECT_FALSE(same_account(hex, base::hex_encode(account_key(6).public_key())));
  EXPECT_FALSE(same_account(id, "MAVO-" + hex));
  EXPECT_TRUE(has_account(std::vector<std::string>{other, hex}, id));
  EXPECT_FALSE(has_account(std::vector<std::string>{other, upper}, id));

  GroupRoles roles;
  roles.owner = id;
  roles.roles[base::hex_encode(account_key(6).public_key())] = "moderator";
  roles.roles[other] = "admin";
  roles.banned.insert(hex);
  EXPECT_EQ(roles.role_of(hex), "owner");
  EXPECT_EQ(roles.role_of(upper), "member");
  EXPECT_EQ(roles.role_of(other), "admin");
  EXPECT_EQ(roles.role_of(base::hex_encode(account_key(6).public_key())), "admin");
  EXPECT_TRUE(roles.is_banned(id));
  EXPECT_FALSE(roles.is_banned(upper));
  EXPECT_FALSE(roles.is_banned(other));
}

namespace receiver_attack {

// A member of a chat that another was removed from makes a group of its own of the owner's
// published key package and the removed member's, under the chat's id: the removed
// member's device does not reopen the chat, with its history, for that group. The owner
// bringing the member back does.
TEST_F(ReceiverAttack, OnlyAMemberWhoMayAddBringsARemovedMemberBackIntoItsChat) {
  auto& owner = account(140, "owner");
  auto& cat = account(141, "cat");
  auto& bob = account(142, "bob");
  std::string chat = create(owner, {&cat, &bob});
  ok(run(group_remove_member(owner.c(), chat, bob.id())));
  all_pass({&cat, &bob});
  ASSERT_EQ(bob.c().find_open(chat), nullptr);
  const size_t bob_rows = bob.messages(chat).size();

  Client& c = cat.c();
  auto owner_kp = run(c.transport->fetch_key_package(owner.id()));
  auto bob_kp = run(c.transport->fetch_key_package(bob.id()));
  ASSERT_TRUE(owner_kp && *owner_kp && bob_kp && *bob_kp);
  auto forged = c.member.create_group();
  ASSERT_TRUE(forged.has_value());
  ASSERT_TRUE(c.member.add_peer(*forged, owner.id(), **owner_kp).has_value());
  auto invite = c.member.add_peer(*forged, bob.id(), **bob_kp);
  ASSERT_TRUE(invite.has_value());
  WelcomeMeta meta;
  meta.chat_id = chat;
  meta.name = "Big";
  meta.owner = owner.id();
  ASSERT_TRUE(run(c.transport->enqueue(bob.id() + "-welcome", build_welcome_envelope(meta, invite->second))));
  bob.pass();
  EXPECT_EQ(bob.c().find_open(chat), nullptr);
  EXPECT_EQ(**bob.c().store->chat_owner(chat), owner.id());

  ok(run(group_add_member(owner.c(), chat, bob.id())));
  bob.pass();
  auto* back = bob.c().find_open(chat);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(has(members(bob, chat), owner.id()));
  EXPECT_TRUE(has(members(bob, chat), cat.id()));
  EXPECT_GE(bob.messages(chat).size(), bob_rows);
}

}  // namespace receiver_attack

// The receiving side of a group's rules against a member running a modified program: a
// message under another message's id, and events every receiver refuses. What the sends
// here do, they do past the sender's own checks.
#include "group_fixture.h"
#include "base/encoding.h"

namespace receiver_attack {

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

std::string msg_id(int n) {
  const std::string digits = std::to_string(n);
  return "c" + std::string(31 - digits.size(), '0') + digits;
}

}  // namespace receiver_attack

using namespace receiver_attack;

class ReceiverAttack : public GroupRules {};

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


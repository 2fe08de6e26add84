// Revocation with real chat traffic: account A with a linked device A2, and account B, in
// a one-to-one chat through the relay stand-in. Once A has revoked A2 and B has refreshed
// its revocations, B refuses whatever A2 sends, and A's own messages still arrive.
#include <gtest/gtest.h>

#include "mavo/core/client/loops.h"
#include "mavo/core/event_sink.h"
#include "session_fixture.h"

namespace mavo::desktop {
namespace {

using testing::Device;
using testing::kPhrase;
using testing::run;
using testing::words;

constexpr std::string_view kBobPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::vector<std::string> texts(core::Client& c, std::string_view chat_id) {
  const core::SqlValue p[] = {chat_id};
  auto rows = c.store->query_messages(
      "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, reply, expires_at, "
      "poll, file, album, mentions, view_once FROM messages WHERE chat_id = ?1 AND sender <> 'mavo:system' "
      "ORDER BY id",
      p);
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.body);
  return out;
}

class Revocation : public testing::RelaySession {
 protected:
  void SetUp() override {
    RelaySession::SetUp();
    auto made = run(create_account(alice.services, alice.core, net(), words(kPhrase), "Ann", "", std::nullopt, true));
    ASSERT_TRUE(made) << made.error();
    made = run(create_account(bob.services, bob.core, net(), words(kBobPhrase), "Bob", "", std::nullopt, true));
    ASSERT_TRUE(made) << made.error();
    // Connection bring-up publishes key packages in the program; here the test does.
    for (Device* d : {&alice, &bob}) {
      auto published = run(core::top_up_key_packages(d->core));
      ASSERT_TRUE(published) << published.error().message();
    }
    auto uri = link_start(phone.link);
    ASSERT_TRUE(uri);
    ASSERT_TRUE(run(link_respond(alice.core, net(), *uri, false)));
    auto linked = run(link_poll(phone.services, phone.core, phone.link, net(), 5));
    ASSERT_TRUE(linked) << linked.error();
  }

  bool pass(Device& d, core::EventSink& sink) { return run(core::receive_pass(d.core, sink)); }
  core::OpenChat& open(Device& d) {
    auto* chat = d.client().find_open(chat_id);
    EXPECT_NE(chat, nullptr);
    return *chat;
  }
  std::string send(Device& d, std::string text) {
    auto id = run(d.client().send_text(open(d), std::move(text), {}, false));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // A starts the chat with B, then brings its linked device into it.
  void start_chat() {
    core::Client& a = alice.client();
    chat_id = core::direct_chat_id(a.identity, bob.client().identity);
    auto group = a.member.create_group();
    ASSERT_TRUE(group);
    ASSERT_TRUE(a.save_mls_snapshot());
    const std::string peer = bob.client().identity;
    ASSERT_TRUE(a.store->upsert_chat(chat_id, group->group_id(), core::mailbox_name(chat_id, peer)));
    core::OpenChat chat(std::move(*group));
    chat.chat_id = chat_id;
    chat.peer = peer;
    chat.peer_inbox = core::mailbox_name(chat_id, peer);
    a.chats.insert_or_assign(chat_id, std::move(chat));
    auto added = run(a.add_member(open(alice), peer));
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(pass(bob, bob_events));
    ASSERT_NE(bob.client().find_open(chat_id), nullptr);

    // The relay hands out an identity's key packages oldest first: with A's own ones
    // taken, the next is the linked device's.
    for (;;) {
      auto kp = run(a.transport->fetch_key_package(a.identity));
      ASSERT_TRUE(kp) << kp.error().message();
      if (!*kp) break;
    }
    auto published = run(core::top_up_key_packages(phone.core));
    ASSERT_TRUE(published) << published.error().message();
    added = run(a.add_member(open(alice), a.identity));
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(pass(phone, phone_events));  // before A's pass: they share the invitation mailbox
    ASSERT_NE(phone.client().find_open(chat_id), nullptr);
    ASSERT_TRUE(pass(bob, bob_events));
  }

  Device alice{dir.path() / "alice"}, phone{dir.path() / "phone"}, bob{dir.path() / "bob"};
  core::RecordingEventSink alice_events, phone_events, bob_events;
  std::string chat_id;
};

TEST_F(Revocation, ARevokedDeviceIsRefusedByThePeer) {
  ASSERT_NO_FATAL_FAILURE(start_chat());
  // Before the revocation both devices of A reach B.
  send(alice, "from A");
  send(phone, "from A2");
  ASSERT_TRUE(pass(bob, bob_events));
  EXPECT_EQ(texts(bob.client(), chat_id), (std::vector<std::string>{"from A", "from A2"}));

  // A2's next message, and a commit that would remove B, reach B's mailbox before B
  // hears of the revocation.
  send(phone, "late from A2");
  auto removal = run(phone.client().remove_member(open(phone), bob.client().identity));
  ASSERT_TRUE(removal) << removal.error().message();
  const std::string fpr = core::device_fingerprint(phone.client().member.signature_key);
  ASSERT_TRUE(run(revoke_device(alice.core, relay, proxy, fpr)));
  auto added = run(refresh_revocations(bob.core, relay, proxy));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(*run(refresh_revocations(bob.core, relay, proxy)), 0);  // nothing new the second time
  EXPECT_TRUE(*bob.client().is_revoked_device(fpr));
  ASSERT_TRUE(pass(bob, bob_events));
  send(alice, "A again");
  ASSERT_TRUE(pass(bob, bob_events));

  // The refused message is not stored, the refused commit removed nobody, nothing of A2's
  // is kept to be tried again, and A's traffic goes on.
  EXPECT_EQ(texts(bob.client(), chat_id), (std::vector<std::string>{"from A", "from A2", "A again"}));
  auto* chat = bob.client().find_open(chat_id);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->buffered.size(), 0u);
  EXPECT_TRUE(chat->group.is_active());
  EXPECT_TRUE(bob_events.named("chat:closed").empty());
}

}  // namespace
}  // namespace mavo::desktop

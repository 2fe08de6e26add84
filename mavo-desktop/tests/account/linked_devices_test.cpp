// Account A with a linked device A2, and account B, through the relay stand-in: A2 in a
// chat with B and in A's own group; revocation; the announcement of a new login.
#include <gtest/gtest.h>

#include "mavo/core/engine/loops.h"
#include "mavo/core/event_sink.h"
#include "mavo/core/link.h"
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

class LinkedDevices : public testing::RelaySession {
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
    auto linked = testing::accept_link(phone, net());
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

    ASSERT_NO_FATAL_FAILURE(bring_phone_in(open(alice)));
    ASSERT_TRUE(pass(phone, phone_events));  // before A's pass: they share the invitation mailbox
    ASSERT_NE(phone.client().find_open(chat_id), nullptr);
    ASSERT_TRUE(pass(bob, bob_events));
  }

  // A adds its linked device to one of its groups. The relay hands out an identity's key
  // packages oldest first: with A's own ones taken, the next is the linked device's.
  void bring_phone_in(core::OpenChat& chat) {
    core::Client& a = alice.client();
    for (;;) {
      auto kp = run(a.transport->fetch_key_package(a.identity));
      ASSERT_TRUE(kp) << kp.error().message();
      if (!*kp) break;
    }
    auto published = run(core::top_up_key_packages(phone.core));
    ASSERT_TRUE(published) << published.error().message();
    auto added = run(a.add_member(chat, a.identity));
    ASSERT_TRUE(added) << added.error().message();
  }

  Device alice{dir.path() / "alice"}, phone{dir.path() / "phone"}, bob{dir.path() / "bob"};
  core::RecordingEventSink alice_events, phone_events, bob_events;
  std::string chat_id;
};

TEST_F(LinkedDevices, ARevokedDeviceIsRefusedByThePeer) {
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
  EXPECT_TRUE(*bob.client().is_revoked_device(alice.client().identity, fpr));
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

// A's other devices in its own group hear of a device that A authorises; a group that
// another account calls "self-group" is no own group.
TEST_F(LinkedDevices, OtherDevicesHearOfANewLogin) {
  auto own = alice.client().load_chat_group(core::kSelfGroup);
  ASSERT_TRUE(own && *own);
  const auto own_group = (*own)->group.group_id();
  ASSERT_NO_FATAL_FAILURE(bring_phone_in(**own));

  // B's invitation into a group of B's that it names "self-group" reaches the phone too.
  core::Client& b = bob.client();
  auto fake = b.member.create_group();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(b.store->upsert_chat(core::kSelfGroup, fake->group_id(), core::mailbox_name(core::kSelfGroup, b.identity)));
  core::OpenChat fake_chat(std::move(*fake));
  fake_chat.chat_id = std::string(core::kSelfGroup);
  ASSERT_TRUE(run(b.add_member(fake_chat, alice.client().identity)));

  ASSERT_TRUE(pass(phone, phone_events));  // joins A's group, drops B's
  auto joined = phone.client().store->chat_group(core::kSelfGroup);
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->first, own_group);

  Device tablet{dir.path() / "tablet"};
  auto uri = link_start(tablet.link);
  ASSERT_TRUE(uri);
  ASSERT_TRUE(run(link_respond(alice.core, net(), *uri, false)));
  ASSERT_TRUE(pass(phone, phone_events));
  auto logins = phone_events.named("device:new-login");
  ASSERT_EQ(logins.size(), 1u);
  const std::string fpr = core::device_fingerprint(core::parse_link_uri(uri->get<std::string>())->device_key);
  EXPECT_EQ(logins[0].payload["deviceId"], fpr);
  EXPECT_EQ(logins[0].payload["deviceName"], "Привязанное устройство");
  EXPECT_GT(logins[0].payload["ts"].get<int64_t>(), 0);
  EXPECT_EQ(logins[0].payload.dump().find("\"deviceId\""), 1u);  // declared order

  // The new device links all the same; A, which knows it, raises no notice.
  ASSERT_TRUE(testing::accept_link(tablet, net()));
  ASSERT_TRUE(pass(alice, alice_events));
  EXPECT_TRUE(alice_events.named("device:new-login").empty());
}

}  // namespace
}  // namespace mavo::desktop

// A device linked while its account chats: what the chats stored after the link's history
// was cut, in epochs the new device never held, reaches it once, in order, from the device
// that linked it and from nobody else.
#include <algorithm>
#include <set>

#include "engine_fixture.h"
#include "mavo/core/link.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

using namespace mavo::test;

namespace {

// The bodies as the page shows them: by time, then by arrival.
std::vector<std::string> shown_in_order(Account& a, const std::string& chat) {
  auto rows = a.texts(chat);
  std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& x, const MessageRow& y) { return x.ts < y.ts; });
  std::vector<std::string> out;
  for (auto& m : rows) out.push_back(m.body);
  return out;
}

// Refuses enqueues into the mailboxes named (only the first `only_first` when set), as a
// relay that turns them away would.
class TurningAway final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::set<std::string> refused;
  size_t only_first = 0;
  size_t turned_away = 0;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    if (refused.contains(mailbox) && (only_first == 0 || turned_away < only_first)) {
      ++const_cast<TurningAway*>(this)->turned_away;
      co_return transport_fail("refused");
    }
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
};

// Notes the size of every blob put into the mailboxes named.
class Sizes final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::set<std::string> watched;
  std::vector<size_t> sizes;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    if (watched.contains(mailbox)) const_cast<Sizes*>(this)->sizes.push_back(payload.size());
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
};

}  // namespace

class LinkGap : public RelayTest {
 protected:
  void send(Account& a, const std::string& chat, const std::string& id, const std::string& body) {
    auto* open = a.c().find_open(chat);
    ASSERT_NE(open, nullptr);
    auto r = run(a.c().send_event(*open, ChatEvent::Text{id, body, {}, false, std::nullopt}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void pass_all(std::initializer_list<Account*> list) {
    for (int i = 0; i < 2; ++i)
      for (auto* a : list) a->pass();
  }
  // Ann and Bob chat; Ann's second device is linked with the history cut now, and both
  // go on chatting before Ann's device brings the new one in.
  struct Setup {
    Account* a1;
    Account* a2;
    Account* b;
    std::string chat;
  };
  Setup chatting_while_linking() {
    auto& a1 = account(60, "Ann");
    auto& b = account(61, "Bob");
    std::string chat = start_direct_chat(a1, b);
    send(a1, chat, "a1000000000000000000000000000001", "before the link");
    b.pass();
    auto& a2 = linked_device(a1, "a2");
    EXPECT_TRUE(a1.c().note_linked_device(device_fingerprint(a2.c().member.signature_key)));
    send(b, chat, "b0000000000000000000000000000001", "gap 1 from bob");
    send(a1, chat, "a1000000000000000000000000000002", "gap 2 from ann");
    send(b, chat, "b0000000000000000000000000000002", "gap 3 from bob");
    return {&a1, &a2, &b, chat};
  }
};

TEST_F(LinkGap, EveryMessageOfTheGapReachesTheNewDeviceOnceInOrder) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  // The relay turns the top-up away at first: it is tried again in the next passes.
  auto& refusing = interpose<TurningAway>(*a1);
  refusing.refused.insert(
      mailbox_name(chat, wire::device_address(a1->id(), device_fingerprint(a2->c().member.signature_key))));
  ASSERT_TRUE(a1->pass());  // commits the new device into the chat; the top-up is turned away
  EXPECT_GT(refusing.turned_away, 0u);
  ASSERT_TRUE(a2->pass());
  ASSERT_NE(a2->c().find_open(chat), nullptr);
  // Bob hears the commit and writes in the new epoch: that reaches the new device directly.
  ASSERT_TRUE(b->pass());
  send(*b, chat, "b0000000000000000000000000000003", "new epoch from bob");
  ASSERT_TRUE(a1->pass());
  ASSERT_TRUE(a2->pass());
  EXPECT_EQ(shown_in_order(*a2, chat), std::vector<std::string>{"new epoch from bob"});
  refusing.refused.clear();
  pass_all({a1, a2});
  const std::vector<std::string> expected = {"gap 1 from bob", "gap 2 from ann", "gap 3 from bob", "new epoch from bob"};
  EXPECT_EQ(shown_in_order(*a2, chat), expected);
  // Once sent, never again: further passes add nothing.
  pass_all({a1, a2, b});
  EXPECT_EQ(shown_in_order(*a2, chat), expected);
  EXPECT_TRUE(load_kept_list(*a1->c().store, "devices-to-add").empty());
  // And the chat goes on for all three.
  send(*b, chat, "b0000000000000000000000000000004", "after");
  pass_all({a1, a2});
  EXPECT_EQ(shown_in_order(*a2, chat).back(), "after");
  EXPECT_EQ(shown_in_order(*a2, chat).size(), expected.size() + 1);
}

// A top-up turned away goes later, after more of this device's messages than the new
// device keeps skipped keys for: it is encrypted when it goes, so it is still read.
TEST_F(LinkGap, ATopUpThatGoesAfterLaterMessagesIsStillRead) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  auto& refusing = interpose<TurningAway>(*a1);
  refusing.refused.insert(
      mailbox_name(chat, wire::device_address(a1->id(), device_fingerprint(a2->c().member.signature_key))));
  refusing.only_first = 1;
  ASSERT_TRUE(a1->pass());
  ASSERT_EQ(refusing.turned_away, 1u);
  ASSERT_TRUE(a2->pass());
  std::vector<std::string> later;
  for (int i = 0; i < 8; ++i) {
    later.push_back("later " + std::to_string(i));
    send(*a1, chat, "a10000000000000000000000000001" + std::to_string(10 + i), later.back());
  }
  ASSERT_TRUE(a2->pass());
  EXPECT_EQ(shown_in_order(*a2, chat), later);
  pass_all({a1, a2});
  std::vector<std::string> expected = {"gap 1 from bob", "gap 2 from ann", "gap 3 from bob"};
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(shown_in_order(*a2, chat), expected);
}

// A relay that never takes the top-up is tried only so often: every try spends sending
// keys the others skip, and the chat must stay readable for them.
TEST_F(LinkGap, ARelayThatAlwaysRefusesIsTriedOnlySoOften) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  auto& refusing = interpose<TurningAway>(*a1);
  refusing.refused.insert(
      mailbox_name(chat, wire::device_address(a1->id(), device_fingerprint(a2->c().member.signature_key))));
  size_t passes = 0;
  for (size_t before = SIZE_MAX; refusing.turned_away != before; ++passes) {
    before = refusing.turned_away;
    ASSERT_TRUE(a1->pass());
    ASSERT_LT(passes, 100u) << "still trying";
  }
  EXPECT_GT(refusing.turned_away, 1u);
  EXPECT_LT(refusing.turned_away, 100u);
  EXPECT_TRUE(load_kept_list(*a1->c().store, "devices-to-add").empty());
  pass_all({b});
  send(*a1, chat, "a1000000000000000000000000000099", "still readable");
  pass_all({b});
  EXPECT_EQ(shown_in_order(*b, chat).back(), "still readable");
}

TEST_F(LinkGap, ACrashBetweenTheAddAndTheTopUpStillSendsIt) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  // The pass reads the mailbox out and the add commit leaves; then the device stops.
  auto* open = a1->c().find_open(chat);
  ASSERT_NE(open, nullptr);
  auto drained = run(a1->c().drain_chat(*open, b->id()));
  ASSERT_FALSE(drained.error) << drained.error->message();
  ASSERT_TRUE(run(a1->c().add_linked_devices(*open)).has_value());
  ASSERT_EQ(open->group.members().size(), 3u);
  a1->drop();
  // Meanwhile Bob hears the commit and writes in the new epoch: the restarted device puts
  // that in the top-up too, and the new device, which gets it directly as well, keeps one.
  ASSERT_TRUE(b->pass());
  send(*b, chat, "b0000000000000000000000000000003", "new epoch from bob");
  a1->load();
  pass_all({a1, a2, b});
  EXPECT_EQ(shown_in_order(*a2, chat),
            (std::vector<std::string>{"gap 1 from bob", "gap 2 from ann", "gap 3 from bob", "new epoch from bob"}));
}

// A top-up made by anyone but another device of the account is not taken: not from
// another member of the chat, not from the relay, and a genuine one never overwrites.
TEST_F(LinkGap, ATopUpFromAnyoneElseIsRefused) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  pass_all({a1, a2, b});
  ASSERT_EQ(shown_in_order(*a2, chat).size(), 3u);
  auto* group = a2->c().find_open(chat);
  ASSERT_NE(group, nullptr);
  const std::string box = mailbox_name(chat, a2->c().own_chat_address(group->group));
  MessageRow forged;
  forged.chat_id = chat;
  forged.msg_id = "f0000000000000000000000000000001";
  forged.sender = a1->id();
  forged.body = "forged";
  forged.ts = now_ms();
  MessageRow overwrite = forged;
  overwrite.msg_id = "b0000000000000000000000000000001";
  overwrite.body = "overwritten";
  const base::Bytes plain = encode_history_top_up({forged, overwrite});

  // Bob, a member of the chat, sends one in the group to Ann's new device.
  auto* bobs = b->c().find_open(chat);
  ASSERT_NE(bobs, nullptr);
  auto ct = b->c().member.encrypt_message(bobs->group, plain);
  ASSERT_TRUE(ct.has_value());
  ASSERT_TRUE(b->c().save_mls_snapshot());
  ASSERT_TRUE(run(b->c().transport->enqueue(box, *ct)).has_value());
  // The relay puts one in the mailbox as it stands, unencrypted.
  ASSERT_TRUE(run(b->c().transport->enqueue(box, plain)).has_value());
  // Ann's first device sends one that would overwrite a message the new one holds.
  auto* anns = a1->c().find_open(chat);
  ASSERT_NE(anns, nullptr);
  auto genuine = a1->c().member.encrypt_message(anns->group, encode_history_top_up({overwrite}));
  ASSERT_TRUE(genuine.has_value());
  ASSERT_TRUE(a1->c().save_mls_snapshot());
  ASSERT_TRUE(run(a1->c().transport->enqueue(box, *genuine)).has_value());
  // Bob's next message still arrives: nothing of the above stopped the chat.
  send(*b, chat, "b0000000000000000000000000000009", "still here");
  ASSERT_TRUE(a2->pass());
  EXPECT_EQ(shown_in_order(*a2, chat),
            (std::vector<std::string>{"gap 1 from bob", "gap 2 from ann", "gap 3 from bob", "still here"}));
}

// A gap larger than one blob goes in several, each within the relay's limit, all taken.
TEST_F(LinkGap, ALargeGapGoesInBlobsTheRelayTakes) {
  auto [a1, a2, b, chat] = chatting_while_linking();
  const std::string big(300 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    const std::string id = "c00000000000000000000000000000" + std::to_string(10 + i);
    ASSERT_TRUE(a1->c().store->insert_text_message(chat, id, b->id(), std::to_string(i) + big, now_ms() + i, ""));
  }
  auto& sizes = interpose<Sizes>(*a1);
  sizes.watched.insert(mailbox_name(chat, wire::device_address(a1->id(), device_fingerprint(a2->c().member.signature_key))));
  pass_all({a1, a2, b});
  ASSERT_GE(sizes.sizes.size(), 3u);
  for (size_t n : sizes.sizes) EXPECT_LT(n, wire::kMaxBlobBytes);
  auto got = shown_in_order(*a2, chat);
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[3 + static_cast<size_t>(i)], std::to_string(i) + big);
}

// Accounts with several devices: each device reads mailboxes of its own, gets every
// message and invitation once, and a revoked one gets nothing more.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "engine_fixture.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

using namespace mavo::test;

namespace {

ChatEvent text(std::string id, std::string body) { return ChatEvent::Text{std::move(id), std::move(body), {}, false, std::nullopt}; }

size_t count_text(Account& a, const std::string& chat, const std::string& body) {
  size_t n = 0;
  for (auto& m : a.texts(chat)) n += m.body == body;
  return n;
}

}  // namespace

class Devices : public RelayTest {
 protected:
  void send(Account& a, const std::string& chat, const std::string& id, const std::string& body) {
    auto* open = a.c().find_open(chat);
    ASSERT_NE(open, nullptr);
    auto r = run(a.c().send_event(*open, text(id, body)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void pass_all(std::initializer_list<Account*> list) {
    for (int i = 0; i < 2; ++i)
      for (auto* a : list) a->pass();
  }
};

TEST_F(Devices, EveryDeviceOfAnAccountGetsEveryMessageOnce) {
  auto& a1 = account(40, "Ann");
  auto& a2 = linked_device(a1, "a2");
  auto& b = account(41, "Bob");
  // Each device has its own address, and its own key packages on the relay.
  EXPECT_EQ(a1.c().own_address(), a1.id());
  EXPECT_EQ(a2.c().own_address(), wire::device_address(a1.id(), device_fingerprint(a2.c().member.signature_key)));

  // Bob invites Ann: both of her devices join the one chat.
  std::string chat = direct_chat_id(b.id(), a1.id());
  auto& started = start_chat(b.c(), chat);
  auto added = run(b.c().add_member(started, a1.id()));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(started.group.members().size(), 3u);
  pass_all({&a1, &a2, &b});
  ASSERT_NE(a1.c().find_open(chat), nullptr);
  ASSERT_NE(a2.c().find_open(chat), nullptr);

  // A message from Bob reaches both of Ann's devices exactly once.
  send(b, chat, "b0000000000000000000000000000001", "from bob");
  pass_all({&a1, &a2});
  EXPECT_EQ(count_text(a1, chat, "from bob"), 1u);
  EXPECT_EQ(count_text(a2, chat, "from bob"), 1u);

  // Ann's second device sends: Bob and her first device get it.
  send(a2, chat, "a2000000000000000000000000000001", "from ann's laptop");
  pass_all({&a1, &b});
  EXPECT_EQ(count_text(b, chat, "from ann's laptop"), 1u);
  EXPECT_EQ(count_text(a1, chat, "from ann's laptop"), 1u);
  // And the first device's message reaches the second.
  send(a1, chat, "a1000000000000000000000000000001", "from ann's phone");
  pass_all({&a2, &b});
  EXPECT_EQ(count_text(a2, chat, "from ann's phone"), 1u);
  EXPECT_EQ(count_text(b, chat, "from ann's phone"), 1u);
  // Each of Ann's devices notes which other device of hers sent a message; Bob's
  // messages and its own get no note, and Bob notes nothing of Ann's devices.
  const std::string fpr1 = device_fingerprint(a1.c().member.signature_key);
  const std::string fpr2 = device_fingerprint(a2.c().member.signature_key);
  struct Note {
    Account* reader;
    const char* msg;
    std::optional<std::string> device;
  };
  const Note notes[] = {
      {&a1, "a2000000000000000000000000000001", fpr2}, {&a2, "a1000000000000000000000000000001", fpr1},
      {&a1, "a1000000000000000000000000000001", std::nullopt}, {&a2, "a2000000000000000000000000000001", std::nullopt},
      {&a1, "b0000000000000000000000000000001", std::nullopt}, {&b, "a2000000000000000000000000000001", std::nullopt},
  };
  for (const auto& n : notes) {
    auto noted = n.reader->c().store->message_device(chat, n.msg);
    ASSERT_TRUE(noted.has_value()) << noted.error().message();
    EXPECT_EQ(*noted, n.device) << n.reader->id() << " " << n.msg;
  }

  // Both of Ann's devices receive the invitation to a new group.
  std::string g = new_group_chat_id();
  auto& group = start_group(b.c(), g, "Friends");
  auto ga = run(b.c().add_member(group, a1.id()));
  ASSERT_TRUE(ga.has_value()) << ga.error().message();
  pass_all({&a1, &a2});
  ASSERT_NE(a1.c().find_open(g), nullptr);
  ASSERT_NE(a2.c().find_open(g), nullptr);
  send(a1, g, "a1000000000000000000000000000002", "hello group");
  pass_all({&a2, &b});
  EXPECT_EQ(count_text(a2, g, "hello group"), 1u);
  EXPECT_EQ(count_text(b, g, "hello group"), 1u);
}

TEST_F(Devices, ALinkedDeviceJoinsEveryExistingChat) {
  auto& a1 = account(42, "Ann");
  auto& b = account(43, "Bob");
  auto& c = account(44, "Cy");
  std::string direct = start_direct_chat(a1, b);
  std::string g = new_group_chat_id();
  auto& group = start_group(c.c(), g, "Club");
  ASSERT_TRUE(run(c.c().add_member(group, a1.id())).has_value());
  ASSERT_TRUE(run(c.c().add_member(group, b.id())).has_value());
  pass_all({&a1, &b, &c});
  ASSERT_NE(a1.c().find_open(g), nullptr);

  // The new device is linked; the first one brings it into both chats in its next pass.
  auto& a2 = linked_device(a1, "a2");
  ASSERT_TRUE(a1.c().note_linked_device(device_fingerprint(a2.c().member.signature_key)));
  pass_all({&a1, &a2, &b, &c});
  ASSERT_NE(a2.c().find_open(direct), nullptr);
  ASSERT_NE(a2.c().find_open(g), nullptr);

  send(b, direct, "b0000000000000000000000000000002", "next in direct");
  send(c, g, "c0000000000000000000000000000001", "next in group");
  pass_all({&a1, &a2, &b});
  for (Account* d : {&a1, &a2}) {
    EXPECT_EQ(count_text(*d, direct, "next in direct"), 1u);
    EXPECT_EQ(count_text(*d, g, "next in group"), 1u);
  }
  EXPECT_EQ(count_text(b, g, "next in group"), 1u);
  // Nothing is left to add: the list is worked off.
  EXPECT_TRUE(load_kept_list(*a1.c().store, "devices-to-add").empty());
}

// "group_create" invites every device of every member, and the creator's own other
// devices, in its one commit: nobody's second device is left out of a new group; a ban
// takes them all out again.
TEST_F(Devices, ANewGroupInvitesEveryDeviceOfEveryMemberAndABanRemovesThemAll) {
  auto& a1 = account(45, "Ann");
  auto& a2 = linked_device(a1, "a2");
  auto& b1 = account(46, "Bob");
  auto& b2 = linked_device(b1, "b2");
  auto& c = account(47, "Cy");
  auto made = run(mavo::core::group_create(b1.c(), "Trail", {a1.id(), c.id()}, false));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["skipped"], nlohmann::json::array());
  const std::string g = (*made)["chatId"];
  EXPECT_EQ(b1.c().find_open(g)->group.members().size(), 5u);
  pass_all({&a1, &a2, &b2, &c});
  for (Account* d : {&a1, &a2, &b2, &c}) ASSERT_NE(d->c().find_open(g), nullptr);

  send(a2, g, "a2000000000000000000000000000009", "from ann's laptop");
  pass_all({&a1, &b1, &b2, &c});
  for (Account* d : {&a1, &b1, &b2, &c}) EXPECT_EQ(count_text(*d, g, "from ann's laptop"), 1u);
  send(b1, g, "b1000000000000000000000000000009", "from bob's phone");
  pass_all({&a1, &a2, &b2, &c});
  for (Account* d : {&a1, &a2, &b2, &c}) EXPECT_EQ(count_text(*d, g, "from bob's phone"), 1u);

  // A ban takes out every device of the account, and neither hears the group again.
  auto banned = run(mavo::core::group_ban_member(b1.c(), g, a1.id()));
  ASSERT_TRUE(banned.has_value()) << banned.error();
  EXPECT_EQ(b1.c().find_open(g)->group.members().size(), 3u);
  pass_all({&a1, &a2, &b2, &c});
  for (Account* d : {&b2, &c}) EXPECT_EQ(d->c().find_open(g)->group.members().size(), 3u);
  send(c, g, "c0000000000000000000000000000009", "after the ban");
  pass_all({&a1, &a2, &b1, &b2});
  for (Account* d : {&a1, &a2}) EXPECT_EQ(count_text(*d, g, "after the ban"), 0u);
  for (Account* d : {&b1, &b2}) EXPECT_EQ(count_text(*d, g, "after the ban"), 1u);
}

namespace {

// The account key revokes the device at the relay, as the revoke command does.
void revoke_at_relay(const std::string& url, const Account& owner, const std::string& id, const std::string& fpr) {
  const uint64_t ts = static_cast<uint64_t>(now_ms());
  auto sig = mavo::crypto::sign_ed25519(owner.key, wire::device_revoke_signed_bytes(id, fpr, ts));
  std::string body = nlohmann::json{{"device_fpr", fpr}, {"ts", ts}, {"sig", ::base::base64_encode(sig)}}.dump();
  auto client = HttpClient::build({});
  ASSERT_TRUE(client.has_value());
  auto resp = (*client)->perform(http_post(url + "/v1/devices/" + id + "/revoke", ::base::to_bytes(body)));
  ASSERT_TRUE(resp.has_value()) << resp.error();
  ASSERT_EQ(resp->status, 200);
}

}  // namespace

TEST_F(Devices, ARevokedDeviceGetsNothingMoreAndIsRefusedEverywhere) {
  auto& a1 = account(45, "Ann");
  auto& a2 = linked_device(a1, "a2");
  auto& a3 = linked_device(a1, "a3");
  auto& b = account(46, "Bob");
  std::string g = new_group_chat_id();
  auto& group = start_group(b.c(), g, "Friends");
  ASSERT_TRUE(run(b.c().add_member(group, a1.id())).has_value());
  pass_all({&a1, &a2, &a3});
  ASSERT_NE(a3.c().find_open(g), nullptr);
  ASSERT_NE(a2.c().find_open(g), nullptr);
  const std::string fpr = device_fingerprint(a2.c().member.signature_key);

  // Ann revokes her second device; Bob learns of it as a refresh would tell him.
  revoke_at_relay(relay_->http_url(), a1, a1.id(), fpr);
  ASSERT_TRUE(a1.c().revoke_devices_of(a1.id(), {fpr}));
  ASSERT_TRUE(b.c().revoke_devices_of(a1.id(), {fpr}));
  // Bob writes before her first device takes the leaf out: that commit leaves the epoch
  // Bob wrote in, so what waits for her is read first.
  send(b, g, "b0000000000000000000000000000002", "before the removal");
  // Her first device takes its leaf out of the chat.
  pass_all({&a1, &b});
  EXPECT_EQ(count_text(a1, g, "before the removal"), 1u);
  for (Account* d : {&a1, &b}) {
    size_t leaves = 0;
    for (const auto& m : d->c().find_open(g)->group.members())
      leaves += device_fingerprint(m.signature_key) == fpr;
    EXPECT_EQ(leaves, 0u);
  }
  // The account's third device stays in the chat, and nobody reads that Ann left.
  pass_all({&a3});
  ASSERT_NE(a3.c().find_open(g), nullptr);
  EXPECT_EQ(count_text(a3, g, "before the removal"), 1u);
  for (Account* d : {&a3, &b})
    for (const auto& m : d->messages(g)) EXPECT_NE(m.body, "left:" + a1.id());
  send(b, g, "b0000000000000000000000000000003", "after revocation");
  pass_all({&a1, &a2, &a3});
  EXPECT_EQ(count_text(a1, g, "after revocation"), 1u);
  EXPECT_EQ(count_text(a3, g, "after revocation"), 1u);
  EXPECT_EQ(count_text(a2, g, "after revocation"), 0u);

  // The relay refuses what the revoked device signs: its own mailboxes and invitations.
  auto own = run(a2.c().transport->dequeue_acked(a2.c().own_address() + "-welcome", 0, 1));
  EXPECT_FALSE(own.has_value());
  // What it still sends is dropped by everybody.
  auto* open = a2.c().find_open(g);
  ASSERT_NE(open, nullptr);
  (void)run(a2.c().send_event(*open, text("a2000000000000000000000000000009", "from the revoked one")));
  pass_all({&a1, &b});
  EXPECT_EQ(count_text(a1, g, "from the revoked one"), 0u);
  EXPECT_EQ(count_text(b, g, "from the revoked one"), 0u);
  // It publishes no key packages, and no one is offered one of its old ones.
  auto listed = run(b.c().transport->key_package_devices(a1.id()));
  ASSERT_TRUE(listed.has_value());
  for (const auto& a : *listed) EXPECT_EQ(a.find(fpr), std::string::npos) << a;
}

namespace {

// A relay that adds to an account's device list: another account's device under the
// account's name, and a made-up device whose shelf serves another account's package.
class LyingDevices : public Forwarding {
 public:
  LyingDevices(std::unique_ptr<RelayTransport> inner, std::string victim, std::string stranger_shelf,
               std::string stranger_fpr)
      : Forwarding(std::move(inner)),
        victim_(std::move(victim)),
        stranger_shelf_(std::move(stranger_shelf)),
        stranger_fpr_(std::move(stranger_fpr)) {}
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string id) const override {
    auto real = co_await inner_->key_package_devices(id);
    if (!real || id != victim_) co_return real;
    real->push_back(wire::device_address(victim_, stranger_fpr_));
    real->push_back(wire::device_address(victim_, std::string(64, '0')));
    co_return real;
  }
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    if (id == wire::device_address(victim_, stranger_fpr_) || id == wire::device_address(victim_, std::string(64, '0')))
      co_return co_await inner_->fetch_key_package(stranger_shelf_);
    co_return co_await inner_->fetch_key_package(std::move(id));
  }

 private:
  std::string victim_, stranger_shelf_, stranger_fpr_;
};

}  // namespace

TEST_F(Devices, ARelayThatLiesAboutDevicesBringsInNoStranger) {
  auto& a1 = account(47, "Ann");
  auto& a2 = linked_device(a1, "a2");
  auto& a3 = linked_device(a1, "a3");
  auto& e = account(48, "Eve");
  auto& e2 = linked_device(e, "e2");
  auto& b = account(49, "Bob");
  const std::string e2_fpr = device_fingerprint(e2.c().member.signature_key);
  b.c().transport = std::make_unique<LyingDevices>(std::move(b.c().transport), a1.id(), e2.c().own_address(), e2_fpr);
  // Bob knows that Ann revoked her third device; the relay still lists it.
  const std::string a3_fpr = device_fingerprint(a3.c().member.signature_key);
  ASSERT_TRUE(b.c().revoke_devices_of(a1.id(), {a3_fpr}));

  std::string g = new_group_chat_id();
  auto& group = start_group(b.c(), g, "Friends");
  auto added = run(b.c().add_member(group, a1.id()));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  std::vector<std::string> fprs;
  for (const auto& m : group.group.members()) fprs.push_back(device_fingerprint(m.signature_key));
  EXPECT_EQ(fprs.size(), 3u);  // Bob, Ann's first and second device
  EXPECT_NE(std::find(fprs.begin(), fprs.end(), device_fingerprint(a2.c().member.signature_key)), fprs.end());
  EXPECT_EQ(std::find(fprs.begin(), fprs.end(), a3_fpr), fprs.end());
  EXPECT_EQ(std::find(fprs.begin(), fprs.end(), e2_fpr), fprs.end());
  pass_all({&a1, &a2, &a3, &e2});
  EXPECT_NE(a1.c().find_open(g), nullptr);
  EXPECT_NE(a2.c().find_open(g), nullptr);
  EXPECT_EQ(a3.c().find_open(g), nullptr);
  EXPECT_EQ(e2.c().find_open(g), nullptr);
}

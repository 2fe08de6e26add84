// Accounts with several devices: each device reads mailboxes of its own, gets every
// message and invitation once, and a revoked one gets nothing more.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "engine_fixture.h"
#include "mavo/core/net/http_client.h"
#include "mavo/core/net/account_auth.h"
#include "mavo/core/net/relay_auth.h"

using namespace mavo::test;

namespace {

// Another device of an existing account: its own MLS key, certified by the account key,
// signing its relay requests itself; it holds no account key.
void create_linked(Account& d, std::string name) {
  std::string identity = mavo::crypto::account_id(d.key.public_key());
  auto member = mavo::crypto::Member::create(identity, d.key);
  ASSERT_TRUE(member.has_value());
  auto mc = mavo::crypto::decode_basic_credential(member->credential);
  ASSERT_TRUE(mc.has_value());
  auto t = HttpTransport::create(d.url, std::nullopt);
  ASSERT_TRUE(t.has_value());
  (*t)->set_signer(mavo::crypto::Signer(identity, mavo::crypto::ed25519_signing_key(member->key_pair.private_bytes().first<32>()),
                                  mc->device_certificate));
  auto st = Store::open(d.db.string(), "test-key");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto c = Client::create({std::move(*st), std::move(*t), std::nullopt}, std::move(*member), std::move(name));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  d.put(std::move(*c));
  auto kp = run(top_up_key_packages(d.core));
  ASSERT_TRUE(kp.has_value()) << kp.error().message();
}

ChatEvent text(std::string id, std::string body) { return ChatEvent::Text{std::move(id), std::move(body), {}, false, std::nullopt}; }

size_t count_text(Account& a, const std::string& chat, const std::string& body) {
  size_t n = 0;
  for (auto& m : a.texts(chat)) n += m.body == body;
  return n;
}

}  // namespace

class Devices : public RelayTest {
 protected:
  // A second (or third) device of `of`.
  Account& device_of(Account& of, const std::string& tag) {
    fs::path d = dir_ / ("dev-" + tag);
    fs::create_directories(d);
    accounts_.push_back(std::make_unique<Account>(d, 0, relay_->http_url()));
    Account& dev = *accounts_.back();
    dev.key = of.key;
    create_linked(dev, "second");
    return dev;
  }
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
  auto& a2 = device_of(a1, "a2");
  auto& b = account(41, "Bob");
  // Each device has its own address, and its own key packages on the relay.
  EXPECT_EQ(a1.c().own_address(), a1.id());
  EXPECT_EQ(a2.c().own_address(), device_address(a1.id(), device_fingerprint(a2.c().member.signature_key)));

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
  auto& a2 = device_of(a1, "a2");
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

namespace {

// The account key revokes the device at the relay, as the revoke command does.
void revoke_at_relay(const std::string& url, const Account& owner, const std::string& id, const std::string& fpr) {
  const uint64_t ts = static_cast<uint64_t>(now_ms());
  auto sig = mavo::crypto::sign_ed25519(owner.key, device_revoke_signed_bytes(id, fpr, ts));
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
  auto& a2 = device_of(a1, "a2");
  auto& b = account(46, "Bob");
  std::string g = new_group_chat_id();
  auto& group = start_group(b.c(), g, "Friends");
  ASSERT_TRUE(run(b.c().add_member(group, a1.id())).has_value());
  pass_all({&a1, &a2});
  ASSERT_NE(a2.c().find_open(g), nullptr);
  const std::string fpr = device_fingerprint(a2.c().member.signature_key);

  // Ann revokes her second device; Bob learns of it as a refresh would tell him.
  revoke_at_relay(relay_->http_url(), a1, a1.id(), fpr);
  ASSERT_TRUE(a1.c().revoke_devices_of(a1.id(), {fpr}));
  ASSERT_TRUE(b.c().revoke_devices_of(a1.id(), {fpr}));
  // Her first device takes its leaf out of the chat.
  pass_all({&a1, &b});
  for (Account* d : {&a1, &b}) {
    size_t leaves = 0;
    for (const auto& m : d->c().find_open(g)->group.members())
      leaves += device_fingerprint(m.signature_key) == fpr;
    EXPECT_EQ(leaves, 0u);
  }
  send(b, g, "b0000000000000000000000000000003", "after revocation");
  pass_all({&a1, &a2});
  EXPECT_EQ(count_text(a1, g, "after revocation"), 1u);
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

// Groups of three to five accounts through the relay stand-in: every receiving device
// checks a commit against the committer's rank, a removal closes a chat without wiping
// it, bans, leaving, and join requests by username.
#include "group_fixture.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/services_auth.h"

// Each rank rule on a commit made with the member API (no command checks it): the other
// members merge what the committer's rank allows and refuse the rest.
TEST_F(GroupRules, EveryReceiverChecksACommitAgainstTheCommittersRank) {
  auto& owner = account(40, "owner");
  auto& admin = account(41, "admin");
  auto& mod = account(42, "mod");
  auto& plain = account(43, "plain");
  auto& outsider = account(44, "outsider");
  enum class Op { Add, Remove };
  struct Case {
    const char* name;
    Account* committer;
    Op op;
    Account* target;
    const char* perms;
    bool allowed;
  };
  const Case cases[] = {
      {"a member removes the owner", &plain, Op::Remove, &owner, nullptr, false},
      {"a member removes a moderator", &plain, Op::Remove, &mod, nullptr, false},
      {"an admin removes the owner", &admin, Op::Remove, &owner, nullptr, false},
      {"a moderator removes an admin", &mod, Op::Remove, &admin, nullptr, false},
      {"a moderator removes a member", &mod, Op::Remove, &plain, nullptr, true},
      {"an admin removes a moderator", &admin, Op::Remove, &mod, nullptr, true},
      {"the owner removes an admin", &owner, Op::Remove, &admin, nullptr, true},
      {"a member adds without the add permission", &plain, Op::Add, &outsider, "{\"add\":false}", false},
      {"a member adds with the add permission", &plain, Op::Add, &outsider, "{\"add\":true}", true},
      {"a moderator adds", &mod, Op::Add, &outsider, nullptr, true},
  };
  std::vector<Account*> group{&owner, &admin, &mod, &plain};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string chat = create(owner, {&admin, &mod, &plain});
    ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
    ok(run(group_set_role(owner.c(), chat, mod.id(), "moderator")));
    if (k.perms) ok(run(group_set_perms(owner.c(), chat, k.perms)));
    all_pass(group);
    ASSERT_EQ(*plain.c().role_of(chat, mod.id()), "moderator");

    auto* open = k.committer->c().find_open(chat);
    ASSERT_NE(open, nullptr);
    auto r = k.op == Op::Remove ? run(k.committer->c().remove_member(*open, k.target->id()))
                                : run(k.committer->c().add_member(*open, k.target->id()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (auto* a : group)
      if (a != k.committer && a != k.target) a->pass();
    for (auto* a : group) {
      if (a == k.committer || a == k.target) continue;
      SCOPED_TRACE(a->c().display_name);
      EXPECT_EQ(has(members(*a, chat), k.target->id()), k.op == Op::Add ? k.allowed : !k.allowed);
    }
    // Whoever was to be removed by a refused commit keeps its chat open and its rows.
    if (k.op == Op::Remove && !k.allowed) {
      k.target->pass();
      EXPECT_NE(k.target->c().find_open(chat), nullptr);
    }
    outsider.pass();
  }
}

// The fault as it was: a plain member commits the owner's removal. The owner's device
// keeps its chat and its rows, and the group goes on for everybody but the committer.
TEST_F(GroupRules, AMembersRemovalOfTheOwnerChangesNothingAndWipesNothing) {
  auto& owner = account(50, "owner");
  auto& ann = account(51, "ann");
  auto& bob = account(52, "bob");
  std::string chat = create(owner, {&ann, &bob});
  for (int i = 0; i < 3; ++i) {
    std::string id = "a000000000000000000000000000000" + std::to_string(i);
    auto sent = run(owner.c().send_event(*owner.c().find_open(chat), ChatEvent::Text{id, "hi", {}, false, std::nullopt}));
    ASSERT_TRUE(sent.has_value());
  }
  const size_t rows = owner.messages(chat).size();
  ASSERT_GE(rows, 3u);
  auto r = run(bob.c().remove_member(*bob.c().find_open(chat), owner.id()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  owner.pass();
  ann.pass();
  EXPECT_NE(owner.c().find_open(chat), nullptr);
  EXPECT_EQ(owner.messages(chat).size(), rows);
  EXPECT_TRUE(has(members(ann, chat), owner.id()));
  EXPECT_TRUE(owner.sink.named("chat:closed").empty());
  auto sent = run(owner.c().send_event(*owner.c().find_open(chat),
                                       ChatEvent::Text{"b0000000000000000000000000000001", "still", {}, false, std::nullopt}));
  ASSERT_TRUE(sent.has_value());
  ann.pass();
  EXPECT_EQ(ann.texts(chat).back().body, "still");
}

// A removed member's device closes the chat and keeps what it has, across a restart too;
// once unbanned and added again it is back in the same chat.
TEST_F(GroupRules, BanRemovesKeepsHistoryRefusesReAddsAndUnbanLetsBackIn) {
  auto& owner = account(60, "owner");
  auto& mod = account(61, "mod");
  auto& bob = account(62, "bob");
  std::string chat = create(owner, {&mod, &bob});
  ok(run(group_set_role(owner.c(), chat, mod.id(), "moderator")));
  auto hello = run(bob.c().send_event(*bob.c().find_open(chat),
                                      ChatEvent::Text{"c0000000000000000000000000000001", "hello", {}, false, std::nullopt}));
  ASSERT_TRUE(hello.has_value());
  all_pass({&owner, &mod, &bob});
  const size_t bob_rows = bob.messages(chat).size();

  // A moderator may not ban the owner; the owner bans Bob.
  auto refused = run(group_ban_member(mod.c(), chat, owner.id()));
  EXPECT_EQ(refused, std::unexpected(std::string("not allowed: you can only ban members below your own rank")));
  ok(run(group_ban_member(owner.c(), chat, bob.id())));
  all_pass({&mod, &bob});
  EXPECT_FALSE(has(members(mod, chat), bob.id()));
  EXPECT_EQ(*group_banned(mod.c(), chat), nlohmann::json::array({bob.id()}));
  EXPECT_EQ(bob.c().find_open(chat), nullptr);
  EXPECT_EQ(bob.sink.named("chat:closed").size(), 1u);
  EXPECT_GE(bob.messages(chat).size(), bob_rows);
  bob.drop();
  bob.load();
  EXPECT_EQ(bob.c().find_open(chat), nullptr);
  EXPECT_GE(bob.messages(chat).size(), bob_rows);

  // The command refuses the banned account, and a commit made past it is refused by
  // every receiver.
  EXPECT_EQ(run(group_add_member(owner.c(), chat, bob.id())),
            std::unexpected(std::string("member is banned from this group")));
  // The moderator's own copy forgets the ban, as a lying device's would.
  ASSERT_TRUE(mod.c().store->set_chat_banned(chat, "[]").has_value());
  auto sneaked = run(mod.c().add_member(*mod.c().find_open(chat), bob.id()));
  ASSERT_TRUE(sneaked.has_value()) << sneaked.error().message();
  owner.pass();
  EXPECT_FALSE(has(members(owner, chat), bob.id()));
}

TEST_F(GroupRules, UnbanThenAddBringsTheMemberBackIntoItsChat) {
  auto& owner = account(65, "owner");
  auto& bob = account(66, "bob");
  auto& cat = account(67, "cat");
  std::string chat = create(owner, {&bob, &cat});
  ok(run(group_ban_member(owner.c(), chat, bob.id())));
  all_pass({&bob, &cat});
  ASSERT_EQ(bob.c().find_open(chat), nullptr);
  EXPECT_EQ(run(group_unban_member(cat.c(), chat, bob.id())),
            std::unexpected(std::string("not allowed: only moderators and above can unban")));
  ok(run(group_unban_member(owner.c(), chat, bob.id())));
  ok(run(group_add_member(owner.c(), chat, bob.id())));
  all_pass({&bob, &cat});
  ASSERT_NE(bob.c().find_open(chat), nullptr);
  EXPECT_TRUE(has(members(cat, chat), bob.id()));
  EXPECT_EQ(**bob.c().store->chat_owner(chat), owner.id());
}

TEST_F(GroupRules, LeavingHandsOwnershipOnAndIsWorkedOffByAnyRemainingMember) {
  auto& owner = account(70, "owner");
  auto& a = account(71, "a");
  auto& b = account(72, "b");
  std::string chat = create(owner, {&a, &b});
  Account* admin = a.id() > b.id() ? &a : &b;
  ok(run(group_set_role(owner.c(), chat, admin->id(), "admin")));
  all_pass({&a, &b});
  ok(run(group_leave(owner.c(), chat)));
  EXPECT_EQ(owner.c().find_open(chat), nullptr);
  EXPECT_EQ(*owner.c().store->chat_group(chat), std::nullopt);
  all_pass({&a, &b});
  for (auto* x : {&a, &b}) {
    EXPECT_EQ(**x->c().store->chat_owner(chat), admin->id());
    EXPECT_FALSE(has(members(*x, chat), owner.id()));
  }

  // Without anybody else, the owner's leave only deletes the chat.
  std::string alone = create(owner, {});
  ok(run(group_leave(owner.c(), alone)));
  EXPECT_EQ(*owner.c().store->chat_group(alone), std::nullopt);
}

TEST_F(GroupRules, AnOwnerWhoseHandOverFailsDoesNotLeave) {
  auto& owner = account(75, "owner");
  auto& a = account(76, "a");
  std::string chat = create(owner, {&a});
  interpose<RefusesEnqueue>(owner);
  auto r = run(group_leave(owner.c(), chat));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(owner.c().find_open(chat), nullptr);
  EXPECT_EQ(**owner.c().store->chat_owner(chat), owner.id());
}

// Join requests: only a request its requester signed for this chat is answered, only in
// a group with a public username, and a removed member who knows a private group's id
// stays out.
TEST_F(GroupRules, JoinByUsernameTakesOnlyGenuineRequests) {
  auto& owner = account(80, "owner");
  auto& member = account(81, "member");
  auto& genuine = account(82, "genuine");
  auto& forged = account(83, "forged");
  auto& unsigned_ = account(84, "unsigned");
  std::string chat = create(owner, {&member});
  // Without a public username nobody is let in, however well signed.
  ok(run(group_request_join(genuine.c(), chat)));
  owner.pass();
  EXPECT_FALSE(has(members(owner, chat), genuine.id()));

  ok(run(group_set_info(owner.c(), chat, InfoField::Name, "Team")));
  auto named = run(owner.c().send_event(*owner.c().find_open(chat), ChatEvent::SetGroupUsername{"team_one"}));
  ASSERT_TRUE(named.has_value());
  // Forged: the id is the forged account's, the signature another key's.
  auto other = account_key(99);
  auto forged_blob = make_join_request(chat, forged.id(), other);
  ASSERT_TRUE(run(owner.c().transport->enqueue(chat + "-joinreq", forged_blob)).has_value());
  // Signed for another chat.
  auto elsewhere = make_join_request("grp-00000000000000000000000000000000", forged.id(), forged.key);
  ASSERT_TRUE(run(owner.c().transport->enqueue(chat + "-joinreq", elsewhere)).has_value());
  std::string bare = nlohmann::json({{"id", unsigned_.id()}}).dump();
  ASSERT_TRUE(run(owner.c().transport->enqueue(chat + "-joinreq", base::Bytes(bare.begin(), bare.end()))).has_value());
  ok(run(group_request_join(genuine.c(), chat)));
  owner.pass();
  owner.pass();
  auto now = members(owner, chat);
  EXPECT_TRUE(has(now, genuine.id()));
  EXPECT_FALSE(has(now, forged.id()));
  EXPECT_FALSE(has(now, unsigned_.id()));
  genuine.pass();
  EXPECT_NE(genuine.c().find_open(chat), nullptr);
  EXPECT_TRUE(owner.c().find_open(chat)->pending_joins.empty());
}

TEST_F(GroupRules, ARemovedMemberWhoKnowsAPrivateGroupsIdStaysOut) {
  auto& owner = account(90, "owner");
  auto& bob = account(91, "bob");
  auto& cat = account(92, "cat");
  std::string chat = create(owner, {&bob, &cat});
  ok(run(group_remove_member(owner.c(), chat, bob.id())));
  all_pass({&bob, &cat});
  ASSERT_EQ(bob.c().find_open(chat), nullptr);
  ok(run(group_request_join(bob.c(), chat)));
  all_pass({&owner, &cat});
  EXPECT_FALSE(has(members(owner, chat), bob.id()));
}

TEST(JoinRequest, SignatureCoversTheChatTheIdAndAFreshTime) {
  auto key = account_key(7);
  std::string id = crypto::account_id(key.public_key());
  auto blob = make_join_request("grp-1", id, key);
  const int64_t now = now_ms();
  EXPECT_EQ(read_signed_join_request(blob, "grp-1", now), id);
  EXPECT_EQ(read_signed_join_request(blob, "grp-2", now), std::nullopt);
  EXPECT_EQ(read_signed_join_request(blob, "grp-1", now + kJoinRequestMaxAgeMs + 1000), std::nullopt);
  auto j = nlohmann::json::parse(std::string(blob.begin(), blob.end()));
  j["id"] = crypto::account_id(account_key(8).public_key());
  auto swapped = j.dump();
  EXPECT_EQ(read_signed_join_request(base::Bytes(swapped.begin(), swapped.end()), "grp-1", now), std::nullopt);
  for (const char* junk : {"", "{}", "[1]", "{\"id\":1}", "{\"id\":\"x\",\"ts\":1,\"sig\":\"AA==\"}"}) {
    std::string t = junk;
    EXPECT_EQ(read_signed_join_request(base::Bytes(t.begin(), t.end()), "grp-1", now), std::nullopt) << junk;
  }
}

// Only the owner's signature writes the group's name at the relay; the stand-in keeps the
// first signer, refuses an admin, and takes a new owner the old one handed over to.
TEST_F(GroupRules, TheGroupsPublicNameIsWrittenOnlyByItsOwner) {
  auto& owner = account(100, "owner");
  auto& admin = account(101, "admin");
  std::string chat = create(owner, {&admin});
  ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
  admin.pass();
  RelayState relay(relay_->http_url());
  ProxyState proxy;
  const GroupNet net{relay, proxy};
  EXPECT_EQ(run(group_set_username(admin.core, net, chat, "team_admin")),
            std::unexpected(std::string("not allowed: only the owner can change the group's public name")));
  auto set = run(group_set_username(owner.core, net, chat, "Team_Owner"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(*set, nlohmann::json(true));
  admin.pass();
  EXPECT_EQ(*has_public_username(admin.c(), chat), true);
  // At the relay: another account's signature is refused, and so is none at all.
  auto put = [&](const crypto::SigningKey* key, const std::string& who, const std::string& name) {
    auto req = http_get(relay_->http_url() + "/v1/groups/" + encode_path_segment(chat) + "/username/" + name);
    req.method = "PUT";
    set_json_body(req, nlohmann::json({{"owner", who}, {"display", "x"}}).dump());
    if (key) {
      const std::string_view fields[] = {chat, name, who};
      add_signature_headers(req, sign_request(*key, wire::kGroupUsernameLabel, fields), wire::kHeaderServiceTs, wire::kHeaderServiceSig);
    }
    auto http = build_http_client(proxy);
    auto r = run(relay_fetch(*http, std::move(req)));
    return r ? r->status : 0L;
  };
  EXPECT_EQ(put(&admin.key, admin.id(), "team_grab"), 403);
  EXPECT_EQ(put(nullptr, owner.id(), "team_grab"), 401);
  EXPECT_EQ(put(&owner.key, owner.id(), "x"), 400);
  // The name is taken for any other chat.
  std::string other = create(admin, {});
  auto taken = run(group_set_username(admin.core, net, other, "team_owner"));
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(*taken, nlohmann::json(false));

  // The owner hands the group on by leaving; then the new owner may rename it at the relay.
  ok(run(group_leave(owner.c(), chat, &net)));
  admin.pass();
  ASSERT_EQ(**admin.c().store->chat_owner(chat), admin.id());
  auto renamed = run(group_set_username(admin.core, net, chat, "team_next"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(*renamed, nlohmann::json(true));
}

namespace {

class FailsSecondFetch : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable int fetches = 0;
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    if (++fetches == 2) co_return core_fail(CoreError::Transport, "relay down");
    co_return co_await inner_->fetch_key_package(std::move(id));
  }
};

class CountsRequests : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable int requests = 0;
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    ++requests;
    co_return co_await inner_->fetch_key_package(std::move(id));
  }
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    ++requests;
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string id) const override {
    ++requests;
    co_return co_await inner_->key_package_devices(std::move(id));
  }
};

size_t chat_rows(Client& c) {
  auto rows = c.store->connection().query_row<int64_t>("SELECT COUNT(*) FROM chats WHERE chat_id LIKE 'grp-%'", {},
                                                       +[](const SqlRow& r) { return row_get_i64(r, 0); });
  return rows && *rows ? static_cast<size_t>(**rows) : 0;
}

}  // namespace

// Creation fetches every key package before anything else: a relay failure there leaves
// nothing; otherwise three requests a member (its devices, a key package and an invitation
// for each), one for the creator's own devices, and a member without a key package is
// listed as skipped.
TEST_F(GroupRules, CreationCostsThreeRequestsAMemberAndAFailedFetchLeavesNothing) {
  auto& owner = account(120, "owner");
  auto& a = account(121, "a");
  auto& b = account(122, "b");
  auto& none = account(123, "none");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run(owner.c().transport->fetch_key_package(none.id())));
  {
    auto& failing = interpose<FailsSecondFetch>(owner);
    auto r = run(group_create(owner.c(), "Nope", {a.id(), b.id()}, true));
    EXPECT_EQ(r, std::unexpected(std::string("relay transport: relay down")));
    EXPECT_EQ(failing.fetches, 2);
    EXPECT_EQ(chat_rows(owner.c()), 0u);
    auto keys = owner.c().store->connection().query_row<int64_t>(
        "SELECT COUNT(*) FROM kv WHERE key LIKE 'ckey:%'", {}, +[](const SqlRow& row) { return row_get_i64(row, 0); });
    EXPECT_EQ(keys && *keys ? **keys : -1, 0);
  }
  auto& counted = interpose<CountsRequests>(owner);
  auto made = run(group_create(owner.c(), "News", {a.id(), none.id(), b.id()}, true));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["skipped"], nlohmann::json::array({none.id()}));
  // Four device lists (the creator's own too), two key packages (the drained member's
  // list is empty) and two invitations.
  EXPECT_EQ(counted.requests, 4 + 2 + 2);
  std::string chat = (*made)["chatId"];
  EXPECT_EQ(chat.size(), 36u);
  EXPECT_EQ(chat.rfind("grp-", 0), 0u);
  a.pass();
  b.pass();
  // One comment key, the same on every device of the channel.
  auto key = owner.c().comment_key(chat);
  ASSERT_TRUE(key && *key);
  for (auto* x : {&a, &b}) {
    EXPECT_TRUE(*x->c().store->chat_is_channel(chat));
    EXPECT_EQ(*x->c().comment_key(chat), *key);
    EXPECT_EQ(members(*x, chat).size(), 3u);
  }
}

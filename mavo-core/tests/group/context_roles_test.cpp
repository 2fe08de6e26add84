// The roles and bans a group's context carries: every member judges a commit by those of
// the epoch it is made in, and only a committer whose rank allows it changes them.
#include "group_fixture.h"
#include "mavo/core/client/group_roles.h"
#include "mls/key_package_builder.h"

namespace {

std::optional<GroupRoles> context_roles_of(Account& a, const std::string& chat) {
  auto* open = a.c().find_open(chat);
  if (!open) return std::nullopt;
  return roles_in_context(open->group.context().extensions).roles;
}

uint64_t epoch_of(Account& a, const std::string& chat) {
  auto* open = a.c().find_open(chat);
  return open ? open->group.epoch() : 0;
}

// A commit made with the member API, as a modified program would make it (with no claim
// of its epoch), sent to every other device of the group. The committer merges it only
// when it is to be `merged`; otherwise it stays where the refusing receivers are.
// Gives the commit sent.
std::optional<base::Bytes> forge(Account& by, const std::string& chat,
                                 const std::function<mls::Result<mls::CommitOutput>(mls::Group&)>& make, bool merged) {
  auto& c = by.c();
  auto* open = c.find_open(chat);
  if (!open) return std::nullopt;
  auto to = c.recipient_addresses(open->group);
  EXPECT_TRUE(to.has_value());
  auto out = make(open->group);
  EXPECT_TRUE(out.has_value()) << out.error().text;
  if (!to || !out) return std::nullopt;
  auto commit = mls::serialize(out->commit);
  if (!commit) return std::nullopt;
  if (merged) {
    EXPECT_TRUE(open->group.merge_pending_commit().has_value());
    EXPECT_TRUE(c.adopt_context_roles(chat, open->group).has_value());
  } else {
    open->group.clear_pending_commit();
  }
  for (const auto& m : *to) {
    auto sent = run(c.transport->enqueue(mailbox_name(chat, m), *commit));
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
  }
  return *commit;
}

std::optional<base::Bytes> forge_context(Account& by, const std::string& chat, std::vector<mls::Extension> extensions,
                                         bool merged) {
  const auto& key = by.c().member.key_pair;
  return forge(by, chat, [&](mls::Group& g) {
    std::vector<mls::Proposal> proposals{mls::Proposal{mls::GroupContextExtensions{extensions}}};
    return g.commit(key, std::move(proposals));
  }, merged);
}

}  // namespace

class RolesInContext : public GroupRules {};

// One group, one forged change after another: each receiver merges what the committer's
// rank in that epoch allows, refuses the rest, and all of them stay in one state.
TEST_F(RolesInContext, EveryReceiverRefusesAChangeTheCommittersRankDoesNotAllow) {
  auto& owner = account(100, "owner");
  auto& admin = account(101, "admin");
  auto& mod = account(102, "mod");
  auto& plain = account(103, "plain");
  auto& outsider = account(104, "outsider");
  std::vector<Account*> group{&owner, &admin, &mod, &plain};
  std::string chat = create(owner, {&admin, &mod, &plain});
  ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
  ok(run(group_set_role(owner.c(), chat, mod.id(), "moderator")));
  all_pass(group);
  for (auto* a : group) {
    SCOPED_TRACE(a->c().display_name);
    ASSERT_TRUE(*a->c().roles_fixed(chat));
    auto roles = context_roles_of(*a, chat);
    ASSERT_TRUE(roles.has_value());
    EXPECT_EQ(roles->owner, owner.id());
    EXPECT_EQ(roles->role_of(mod.id()), "moderator");
    EXPECT_EQ(*a->c().role_of(chat, admin.id()), "admin");
  }

  using Extensions = std::vector<mls::Extension>;
  auto change = [&](std::function<void(GroupRoles&)> f) {
    return [f](Extensions e) {
      auto r = *roles_in_context(e).roles;
      f(r);
      return with_roles(std::move(e), r);
    };
  };
  auto raw = [](std::string text) {
    return [text](Extensions e) {
      std::erase_if(e, [](const mls::Extension& x) { return x.extension_type == crypto::kGroupRolesExtension; });
      e.push_back({crypto::kGroupRolesExtension, base::Bytes(text.begin(), text.end())});
      return e;
    };
  };
  struct Case {
    std::string name;
    Account* committer;
    std::function<Extensions(Extensions)> edit;
    bool allowed;
  };
  const std::string p = plain.id(), m = mod.id(), a = admin.id(), o = owner.id(), x = outsider.id();
  const Case cases[] = {
      {"a member makes itself admin", &plain, change([&](GroupRoles& r) { r.roles[p] = "admin"; }), false},
      {"a member bans a moderator", &plain, change([&](GroupRoles& r) { r.banned.insert(m); }), false},
      {"a member bans an outsider", &plain, change([&](GroupRoles& r) { r.banned.insert(x); }), false},
      {"a member drops the roles", &plain, [](Extensions) { return Extensions(); }, false},
      {"a member writes roles that do not read", &plain, raw("{\"owner\":"), false},
      {"a member takes the group", &plain, change([&](GroupRoles& r) { r.owner = p; }), false},
      {"a moderator makes itself admin", &mod, change([&](GroupRoles& r) { r.roles[m] = "admin"; }), false},
      {"a moderator makes a member moderator", &mod, change([&](GroupRoles& r) { r.roles[p] = "moderator"; }), false},
      {"a moderator bans an admin", &mod, change([&](GroupRoles& r) { r.banned.insert(a); }), false},
      {"a moderator demotes an admin", &mod, change([&](GroupRoles& r) { r.roles.erase(a); }), false},
      {"an admin makes a moderator admin", &admin, change([&](GroupRoles& r) { r.roles[m] = "admin"; }), false},
      {"an admin takes the group", &admin, change([&](GroupRoles& r) { r.owner = a; r.roles.erase(a); }), false},
      {"the owner spells the roles another way", &owner,
       raw("{\"banned\": [], \"owner\": \"" + o + "\", \"roles\": {}}"), false},
      {"the owner hands the group to an outsider", &owner, change([&](GroupRoles& r) { r.owner = x; }), false},
      {"a moderator bans an outsider", &mod, change([&](GroupRoles& r) { r.banned.insert(x); }), true},
      {"an admin makes a member moderator", &admin, change([&](GroupRoles& r) { r.roles[p] = "moderator"; }), true},
      {"a moderator unbans an outsider", &mod, change([&](GroupRoles& r) { r.banned.erase(x); }), true},
      {"the owner makes a moderator admin", &owner, change([&](GroupRoles& r) { r.roles[m] = "admin"; }), true},
  };
  std::optional<base::Bytes> first_ban;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t epoch = epoch_of(owner, chat);
    const GroupRoles before = *context_roles_of(owner, chat);
    auto* open = k.committer->c().find_open(chat);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->group.epoch(), epoch);
    auto edited = k.edit(open->group.context().extensions);
    auto expected = roles_in_context(edited).roles;
    ASSERT_TRUE(!k.allowed || expected.has_value());
    auto sent = forge_context(*k.committer, chat, std::move(edited), k.allowed);
    ASSERT_TRUE(sent.has_value());
    if (k.allowed && !first_ban) first_ban = sent;
    for (auto* r : group)
      if (r != k.committer) r->pass();
    for (auto* r : group) {
      SCOPED_TRACE(r->c().display_name);
      EXPECT_EQ(epoch_of(*r, chat), k.allowed ? epoch + 1 : epoch);
      const GroupRoles now = k.allowed ? *expected : before;
      EXPECT_EQ(context_roles_of(*r, chat), now);
      for (auto* who : group) EXPECT_EQ(*r->c().role_of(chat, who->id()), now.role_of(who->id()));
      EXPECT_EQ(*group_banned(r->c(), chat),
                nlohmann::json(std::vector<std::string>(now.banned.begin(), now.banned.end())));
    }
  }
  // The ban of the outsider, undone since, sent again: every receiver takes it for the
  // stale commit it is.
  ASSERT_TRUE(first_ban.has_value());
  const uint64_t epoch = epoch_of(owner, chat);
  for (auto* r : {&owner, &admin, &plain}) {
    ASSERT_TRUE(run(mod.c().transport->enqueue(mailbox_name(chat, r->id()), *first_ban)).has_value());
    r->pass();
    EXPECT_EQ(epoch_of(*r, chat), epoch);
    EXPECT_EQ(*group_banned(r->c(), chat), nlohmann::json::array());
  }
  // The group still works for everybody after all of it.
  auto sent = run(plain.c().send_event(*plain.c().find_open(chat),
                                       ChatEvent::Text{"d0000000000000000000000000000001", "after", {}, false, std::nullopt}));
  ASSERT_TRUE(sent.has_value());
  owner.pass();
  EXPECT_EQ(owner.texts(chat).back().body, "after");
}

// Where the context holds the roles, a role, ban or owner event changes nothing, whoever
// sends it: only a commit does.
TEST_F(RolesInContext, RoleBanAndOwnerEventsChangeNothing) {
  auto& owner = account(110, "owner");
  auto& bob = account(111, "bob");
  auto& cat = account(112, "cat");
  std::string chat = create(owner, {&bob, &cat});
  auto* open = owner.c().find_open(chat);
  for (ChatEvent e : {ChatEvent(ChatEvent::SetRole{bob.id(), "admin"}), ChatEvent(ChatEvent::SetBan{cat.id(), true}),
                      ChatEvent(ChatEvent::SetOwner{bob.id()})}) {
    ASSERT_TRUE(run(owner.c().send_event(*open, e)).has_value());
  }
  all_pass({&bob, &cat});
  for (auto* r : {&owner, &bob, &cat}) {
    SCOPED_TRACE(r->c().display_name);
    EXPECT_EQ(*r->c().role_of(chat, bob.id()), "member");
    EXPECT_EQ(**r->c().store->chat_owner(chat), owner.id());
    EXPECT_EQ(*group_banned(r->c(), chat), nlohmann::json::array());
  }
}

namespace {

// What every member must agree on after the dust settles: the epoch and its secrets, who
// is in the tree, and the roles the context carries and the store mirrors.
void expect_one_state(std::vector<Account*> group, const std::string& chat) {
  auto* first = group.front()->c().find_open(chat);
  ASSERT_NE(first, nullptr);
  auto roles = context_roles_of(*group.front(), chat);
  ASSERT_TRUE(roles.has_value());
  for (auto* a : group) {
    SCOPED_TRACE(a->c().display_name);
    auto* open = a->c().find_open(chat);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->group.epoch(), first->group.epoch());
    EXPECT_EQ(open->group.epoch_authenticator(), first->group.epoch_authenticator());
    EXPECT_EQ(crypto::group_members(open->group), crypto::group_members(first->group));
    EXPECT_EQ(context_roles_of(*a, chat), roles);
    for (auto* who : group) EXPECT_EQ(*a->c().role_of(chat, who->id()), roles->role_of(who->id()));
  }
}

}  // namespace

// A demotion and the demoted admin's removal of a member, both made in one epoch, in
// either order: the relay holds the epoch for the first, the second is taken back before
// anybody has it, and every member ends in one state.
TEST_F(RolesInContext, ADemotionCrossingTheDemotedAdminsCommitLeavesEveryMemberInOneState) {
  auto& owner = account(140, "owner");
  auto& admin = account(141, "admin");
  auto& bob = account(142, "bob");
  auto& cat = account(143, "cat");
  std::vector<Account*> group{&owner, &admin, &bob, &cat};
  for (const bool demotion_first : {true, false}) {
    SCOPED_TRACE(demotion_first ? "the demotion first" : "the removal first");
    std::string chat = create(owner, {&admin, &bob, &cat});
    ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
    all_pass(group);
    const uint64_t epoch = epoch_of(owner, chat);
    ASSERT_EQ(epoch_of(admin, chat), epoch);

    // Neither has seen the other's commit when it makes its own.
    auto demote = [&] { return run(group_set_role(owner.c(), chat, admin.id(), "member")); };
    auto remove = [&] { return run(group_remove_member(admin.c(), chat, cat.id())); };
    auto first = demotion_first ? demote() : remove();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = demotion_first ? remove() : demote();
    EXPECT_EQ(second, std::unexpected(CoreError(CoreError::Transport, std::string(kGroupChangedMeanwhile)).message()));
    // The loser is still in the epoch both were made in.
    EXPECT_EQ(epoch_of(demotion_first ? admin : owner, chat), epoch);
    all_pass(group);
    if (demotion_first) {
      expect_one_state(group, chat);
      EXPECT_TRUE(has(members(bob, chat), cat.id()));
      EXPECT_EQ(*bob.c().role_of(chat, admin.id()), "member");
      // The page hears of the demotion as it heard of a role event.
      const nlohmann::json told = {{"kind", "set_role"}, {"member", admin.id()}, {"role", "member"}};
      for (auto* r : {&admin, &bob, &cat}) {
        auto heard = r->sink.named("chat:event");
        EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const auto& e) {
          return e.payload["chat_id"] == chat && e.payload["from"] == owner.id() && e.payload["event"] == told;
        })) << r->c().display_name;
      }
      // Made again, the removal is one the demoted member may no longer make.
      EXPECT_EQ(remove(), std::unexpected(std::string("not allowed: you can only remove members below your own rank")));
    } else {
      expect_one_state({&owner, &admin, &bob}, chat);
      EXPECT_FALSE(has(members(bob, chat), cat.id()));
      EXPECT_EQ(*bob.c().role_of(chat, admin.id()), "admin");
      // Made again in the epoch the removal made, the demotion goes through.
      ok(demote());
      all_pass(group);
      expect_one_state({&owner, &admin, &bob}, chat);
      EXPECT_EQ(*bob.c().role_of(chat, admin.id()), "member");
    }
    EXPECT_EQ(epoch_of(owner, chat), epoch + (demotion_first ? 1 : 2));
  }
}

// A role change that reached nobody is taken back and gives its epoch up: made again at
// once, it goes through.
TEST_F(RolesInContext, AChangeThatReachedNobodyGivesItsEpochUp) {
  auto& owner = account(170, "owner");
  auto& bob = account(171, "bob");
  std::string chat = create(owner, {&bob});
  auto saved = std::move(owner.c().transport);
  owner.c().transport = std::make_unique<RefusesEnqueue>(std::move(saved));
  const uint64_t epoch = epoch_of(owner, chat);
  auto refused = run(group_set_role(owner.c(), chat, bob.id(), "admin"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(epoch_of(owner, chat), epoch);
  EXPECT_EQ(*owner.c().role_of(chat, bob.id()), "member");
  owner.c().transport = transport_for(owner.url, owner.key);
  ok(run(group_set_role(owner.c(), chat, bob.id(), "admin")));
  bob.pass();
  expect_one_state({&owner, &bob}, chat);
  EXPECT_EQ(*bob.c().role_of(chat, bob.id()), "admin");
}

// The relay's side: the first digest holds an epoch's name, the same digest again is
// answered as held, another is refused, and names and digests are 64 lower-case hex.
TEST_F(RolesInContext, TheRelayHoldsEachEpochForTheFirstCommit) {
  auto& a = account(150, "a");
  using Claim = RelayTransport::EpochClaim;
  const std::string name(64, 'a'), digest(64, '1'), other(64, '2');
  struct Case {
    const char* what;
    std::string name, digest;
    std::optional<Claim> answer;  // none: refused as a bad request
  };
  const Case cases[] = {
      {"the first claim", name, digest, Claim::Granted},
      {"the same commit again", name, digest, Claim::Granted},
      {"another commit", name, other, Claim::Taken},
      {"another epoch", std::string(64, 'b'), other, Claim::Granted},
      {"a short name", std::string(63, 'a'), digest, std::nullopt},
      {"an upper-case digest", std::string(64, 'c'), std::string(64, 'F'), std::nullopt},
      {"an empty digest", std::string(64, 'd'), "", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = run(a.c().transport->claim_epoch(k.name, k.digest));
    if (k.answer) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *k.answer);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

// Two adds made in one epoch by two members: each claims the epoch with its own commit's
// digest, so the second is taken back before anybody has it and the group does not fork.
TEST_F(RolesInContext, TwoAddsInOneEpochAreNotBothSent) {
  auto& owner = account(152, "owner");
  auto& admin = account(153, "admin");
  auto& dave = account(154, "dave");
  auto& erin = account(155, "erin");
  std::string chat = create(owner, {&admin});
  ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
  all_pass({&owner, &admin});
  const uint64_t epoch = epoch_of(owner, chat);
  ASSERT_EQ(epoch_of(admin, chat), epoch);
  ok(run(group_add_member(owner.c(), chat, dave.id())));
  EXPECT_EQ(run(group_add_member(admin.c(), chat, erin.id())),
            std::unexpected(CoreError(CoreError::Transport, std::string(kGroupChangedMeanwhile)).message()));
  EXPECT_EQ(epoch_of(admin, chat), epoch);
  all_pass({&owner, &admin, &dave, &erin});
  expect_one_state({&owner, &admin, &dave}, chat);
  EXPECT_EQ(erin.c().find_open(chat), nullptr);
}

namespace {

// A key package of the account's device whose leaf lists no roles extension, as a device
// made before there was one still has on the relay.
base::Bytes old_key_package(Account& a) {
  auto& m = a.c().member;
  const auto& suite = **mls::cipher_suite(mls::kX25519Aes128GcmSha256Ed25519);
  mls::KeyPackageOptions o;
  o.capabilities = mls::default_capabilities(mls::kX25519Aes128GcmSha256Ed25519);
  o.lifetime = mls::lifetime_from_now(3600, 86400);
  auto kp = mls::build_key_package(suite, *m.provider, m.key_pair, m.credential, o);
  EXPECT_TRUE(kp.has_value());
  auto bytes = kp ? mls::serialize(*kp) : std::unexpected(mls::Error{"no key package"});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : base::Bytes();
}

}  // namespace

// A group whose context holds no roles (made before it could, or with such a device in it)
// keeps its roles in each device's store, set by events, and still loads and works.
TEST_F(RolesInContext, AGroupWithoutRolesInItsContextKeepsTheRolesOfItsEvents) {
  auto& owner = account(160, "owner");
  auto& bob = account(161, "bob");
  auto& cat = account(162, "cat");
  const std::string chat = "grp-" + new_random_id();
  std::vector<Client::Invitee> invitees{{bob.id(), old_key_package(bob), ""}, {cat.id(), old_key_package(cat), ""}};
  auto made = run(owner.c().create_group_chat(chat, "Old", false, std::nullopt, std::move(invitees)));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(made->empty());
  all_pass({&bob, &cat});
  for (auto* a : {&owner, &bob, &cat}) {
    SCOPED_TRACE(a->c().display_name);
    ASSERT_NE(a->c().find_open(chat), nullptr);
    EXPECT_EQ(context_roles_of(*a, chat), std::nullopt);
    EXPECT_FALSE(*a->c().roles_fixed(chat));
  }
  ok(run(group_set_role(owner.c(), chat, bob.id(), "admin")));
  all_pass({&bob, &cat});
  EXPECT_EQ(*cat.c().role_of(chat, bob.id()), "admin");
  // The commit rules read each device's own copy here: a member's removal of an admin is refused.
  std::optional<mls::LeafIndex> leaf;
  for (const auto& m : cat.c().find_open(chat)->group.members())
    if (auto id = crypto::credential_identity(m.credential); id && base::to_string(*id) == bob.id()) leaf = m.index;
  ASSERT_TRUE(leaf.has_value());
  const auto& cat_key = cat.c().member.key_pair;
  auto removal = [&](mls::Group& g) { return g.remove_members(cat_key, std::span(&*leaf, 1)); };
  ASSERT_TRUE(forge(cat, chat, removal, false).has_value());
  owner.pass();
  EXPECT_TRUE(has(members(owner, chat), bob.id()));
  ok(run(group_remove_member(bob.c(), chat, cat.id())));
  owner.pass();
  EXPECT_FALSE(has(members(owner, chat), cat.id()));
  // And the group loads again and goes on.
  owner.drop();
  owner.load();
  ASSERT_NE(owner.c().find_open(chat), nullptr);
  EXPECT_EQ(*owner.c().role_of(chat, bob.id()), "admin");
  auto sent = run(owner.c().send_event(*owner.c().find_open(chat),
                                       ChatEvent::Text{"e0000000000000000000000000000001", "still", {}, false, std::nullopt}));
  ASSERT_TRUE(sent.has_value());
  bob.pass();
  EXPECT_EQ(bob.texts(chat).back().body, "still");
}

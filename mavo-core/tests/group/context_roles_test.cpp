// The roles and bans a group's context carries: every member judges a commit by those of
// the epoch it is made in, and only a committer whose rank allows it changes them.
#include "group_fixture.h"
#include "mavo/core/group/group_roles.h"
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

class RolesInContext : public GroupRules {
 protected:
  // `group` made by its first account, the owner, with the second an admin and the third
  // a moderator, every member's device at that epoch.
  std::string ranked(const std::vector<Account*>& group) {
    Account& owner = *group[0];
    std::string chat = create(owner, std::vector<Account*>(group.begin() + 1, group.end()));
    EXPECT_TRUE(run(group_set_role(owner.c(), chat, group[1]->id(), "admin")).has_value());
    EXPECT_TRUE(run(group_set_role(owner.c(), chat, group[2]->id(), "moderator")).has_value());
    all_pass(group);
    return chat;
  }
  // Four accounts from `seed` on, named after the ranks `ranked` gives them.
  std::vector<Account*> four(uint8_t seed) {
    return {&account(seed, "owner"), &account(static_cast<uint8_t>(seed + 1), "admin"),
            &account(static_cast<uint8_t>(seed + 2), "mod"), &account(static_cast<uint8_t>(seed + 3), "plain")};
  }
};

// One group, one forged change after another: each receiver merges what the committer's
// rank in that epoch allows, refuses the rest, and all of them stay in one state.
TEST_F(RolesInContext, EveryReceiverRefusesAChangeTheCommittersRankDoesNotAllow) {
  auto& owner = account(100, "owner");
  auto& admin = account(101, "admin");
  auto& mod = account(102, "mod");
  auto& plain = account(103, "plain");
  auto& outsider = account(104, "outsider");
  std::vector<Account*> group{&owner, &admin, &mod, &plain};
  std::string chat = ranked(group);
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
  auto perms = [&](std::optional<std::string> text) { return change([text](GroupRoles& r) { r.perms = text; }); };
  // The roles as they stand with a "perms" member the encoder would never write, spelled
  // from there by `respell`.
  auto raw_perms = [](nlohmann::json value, std::function<std::string(std::string)> respell = {}) {
    return [value, respell](Extensions e) {
      auto at = std::find_if(e.begin(), e.end(),
                             [](const mls::Extension& x) { return x.extension_type == crypto::kGroupRolesExtension; });
      auto j = nlohmann::json::parse(at->extension_data);
      j["perms"] = value;
      std::string text = j.dump();
      if (respell) text = respell(text);
      at->extension_data = base::Bytes(text.begin(), text.end());
      return e;
    };
  };
  auto replaced = [](std::string from, std::string to) {
    return [from, to](std::string text) {
      auto at = text.find(from);
      EXPECT_NE(at, std::string::npos);
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  struct Case {
    std::string name;
    Account* committer;
    std::function<Extensions(Extensions)> edit;
    bool allowed;
  };
  const std::string p = plain.id(), m = mod.id(), a = admin.id(), o = owner.id(), x = outsider.id();
  const std::string padded = "{\"add\":true,\"note\":\"" + std::string(kMaxPermsText, 'a') + "\"}";
  const Case cases[] = {
      {"a member makes itself admin", &plain, change([&](GroupRoles& r) { r.roles[p] = "admin"; }), false},
      {"a member bans a moderator", &plain, change([&](GroupRoles& r) { r.banned.insert(m); }), false},
      {"a member bans an outsider", &plain, change([&](GroupRoles& r) { r.banned.insert(x); }), false},
      {"a member drops the roles", &plain, [](Extensions) { return Extensions(); }, false},
      {"a member writes roles that do not read", &plain, raw("{\"owner\":"), false},
      {"a member takes the group", &plain, change([&](GroupRoles& r) { r.owner = p; }), false},
      {"a member opens adding to members", &plain, perms("{\"add\":true}"), false},
      {"a moderator closes posting", &mod, perms("{\"send\":false}"), false},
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
      // From here the member is a moderator too.
      {"an admin writes permissions that do not read", &admin, raw_perms("{\"send\":"), false},
      {"an admin writes permissions of the wrong type", &admin, raw_perms("{\"send\":1}"), false},
      {"an admin writes the permissions as an object", &admin, raw_perms({{"add", true}}), false},
      {"an admin spells the permissions' text another way", &admin,
       raw_perms("{\"add\":true}", replaced("{\\\"add", "{\\u0022add")), false},
      {"an admin puts the permissions after the roles", &admin,
       raw_perms("{\"add\":true}", [](std::string t) {
         auto at = t.find(",\"perms\"");
         auto end = t.find(",\"roles\"");
         std::string member = t.substr(at, end - at);
         t.erase(at, end - at);
         return t.substr(0, t.size() - 1) + member + "}";
       }), false},
      {"an admin writes permissions too long to carry", &admin, perms(padded), false},
      {"an admin opens adding to members", &admin, perms("{\"add\":true}"), true},
      {"a moderator takes the permissions out", &mod, perms(std::nullopt), false},
      {"the owner makes a moderator admin", &owner, change([&](GroupRoles& r) { r.roles[m] = "admin"; }), true},
      {"the owner sets permissions spelled its own way", &owner, perms("{ \"pin\" : true,\n  \"later\": [1] }"), true},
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
      EXPECT_EQ(*r->c().store->chat_perms(chat), now.perms.value_or(""));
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

// Where the context holds the roles, a role, ban, owner or permission event changes
// nothing, whoever sends it: only a commit does.
TEST_F(RolesInContext, RoleBanOwnerAndPermissionEventsChangeNothing) {
  auto& owner = account(110, "owner");
  auto& bob = account(111, "bob");
  auto& cat = account(112, "cat");
  std::string chat = create(owner, {&bob, &cat});
  ok(run(group_set_perms(owner.c(), chat, "{\"add\":true}")));
  all_pass({&bob, &cat});
  auto* open = owner.c().find_open(chat);
  for (ChatEvent e : {ChatEvent(ChatEvent::SetRole{bob.id(), "admin"}), ChatEvent(ChatEvent::SetBan{cat.id(), true}),
                      ChatEvent(ChatEvent::SetOwner{bob.id()}), ChatEvent(ChatEvent::SetPerms{"{\"send\":false}"})}) {
    ASSERT_TRUE(run(owner.c().send_event(*open, e)).has_value());
  }
  all_pass({&bob, &cat});
  for (auto* r : {&owner, &bob, &cat}) {
    SCOPED_TRACE(r->c().display_name);
    EXPECT_EQ(*r->c().role_of(chat, bob.id()), "member");
    EXPECT_EQ(**r->c().store->chat_owner(chat), owner.id());
    EXPECT_EQ(*group_banned(r->c(), chat), nlohmann::json::array());
    EXPECT_EQ(*r->c().store->chat_perms(chat), "{\"add\":true}");
  }
  EXPECT_TRUE(check_may_post(bob.c(), chat).has_value());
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
    EXPECT_EQ(*a->c().store->chat_perms(chat), roles->perms.value_or(""));
  }
}

// Whether every receiver heard of a change as the event `told` from `from`.
void expect_heard(std::vector<Account*> receivers, const std::string& chat, const std::string& from,
                  const nlohmann::json& told) {
  for (auto* r : receivers) {
    auto heard = r->sink.named("chat:event");
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const auto& e) {
      return e.payload["chat_id"] == chat && e.payload["from"] == from && e.payload["event"] == told;
    })) << r->c().display_name;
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
  // The permissions too are each device's copy, set by an event and read by the commit rules.
  const std::string perms = "{\"add\": true}";
  ok(run(group_set_perms(owner.c(), chat, perms)));
  all_pass({&bob, &cat});
  EXPECT_EQ(*cat.c().store->chat_perms(chat), perms);
  EXPECT_EQ(context_roles_of(cat, chat), std::nullopt);
  auto& dan = account(163, "dan");
  ASSERT_TRUE(run(top_up_key_packages(dan.core)).has_value());
  ok(run(group_add_member(cat.c(), chat, dan.id())));
  all_pass({&owner, &bob});
  EXPECT_TRUE(has(members(owner, chat), dan.id()));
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

// "group_set_perms" in such a group is a commit: only an admin's or the owner's, the text
// kept as written on every device, across a restart too; the page hears of it as of the
// event it replaces.
TEST_F(RolesInContext, SettingThePermissionsIsACommitOnlyAnAdminOrTheOwnerMakes) {
  auto& owner = account(190, "owner");
  auto& admin = account(191, "admin");
  auto& mod = account(192, "mod");
  std::vector<Account*> group{&owner, &admin, &mod};
  std::string chat = ranked(group);
  const uint64_t epoch = epoch_of(owner, chat);
  EXPECT_EQ(run(group_set_perms(mod.c(), chat, "{\"info\":true}")),
            std::unexpected(std::string("not allowed: only the owner or an admin can change permissions")));
  const std::string too_long = "{\"add\":true,\"note\":\"" + std::string(kMaxPermsText, 'a') + "\"}";
  EXPECT_EQ(run(group_set_perms(admin.c(), chat, too_long)), std::unexpected(std::string("invalid permissions")));
  EXPECT_EQ(epoch_of(admin, chat), epoch);
  const std::string text = "{ \"info\" : true, \"slow\": 0, \"extra\": {} }";
  ok(run(group_set_perms(admin.c(), chat, text)));
  all_pass(group);
  EXPECT_EQ(epoch_of(owner, chat), epoch + 1);
  expect_one_state(group, chat);
  EXPECT_EQ(context_roles_of(mod, chat)->perms, text);
  expect_heard({&owner, &mod}, chat, admin.id(), {{"kind", "set_perms"}, {"json", text}});
  // What info = true allows a moderator now, on its own device and on the others'.
  ok(run(group_set_info(mod.c(), chat, InfoField::Name, "Renamed")));
  all_pass(group);
  for (auto* a : group) EXPECT_EQ(**a->c().store->chat_name(chat), "Renamed") << a->c().display_name;
  mod.drop();
  mod.load();
  EXPECT_EQ(*mod.c().store->chat_perms(chat), text);
  EXPECT_EQ(context_roles_of(mod, chat)->perms, text);
  // Rows a crash left a step behind the context (the state saved, the rows not yet
  // written) are written again from it when the account loads.
  ASSERT_TRUE(mod.c().store->set_chat_perms(chat, "{\"send\":false}"));
  ASSERT_TRUE(mod.c().store->set_chat_admins(chat, "{}"));
  mod.drop();
  mod.load();
  EXPECT_EQ(*mod.c().store->chat_perms(chat), text);
  EXPECT_EQ(*mod.c().role_of(chat, admin.id()), "admin");
}

// A permission change and a member's Add that relies on the add permission, made in one
// epoch, in either order: the relay holds the epoch for the first, the second is taken
// back before anybody has it, and every member ends in one state. Two Adds crossing are
// settled the same way.
TEST_F(RolesInContext, APermissionChangeCrossingAMembersAddLeavesEveryMemberInOneState) {
  auto& owner = account(180, "owner");
  auto& admin = account(181, "admin");
  auto& bob = account(182, "bob");
  auto& cat = account(183, "cat");
  auto& dan = account(184, "dan");
  auto& eve = account(185, "eve");
  std::vector<Account*> group{&owner, &admin, &bob, &cat};
  enum class First { Change, Add, OtherAdd };
  for (const First first : {First::Change, First::Add, First::OtherAdd}) {
    SCOPED_TRACE(first == First::Change ? "the change first" : first == First::Add ? "the add first" : "two adds");
    std::string chat = create(owner, {&admin, &bob, &cat});
    ok(run(group_set_role(owner.c(), chat, admin.id(), "admin")));
    ok(run(group_set_perms(owner.c(), chat, "{\"add\":true}")));
    all_pass(group);
    ASSERT_TRUE(may_add_members(bob.c(), chat));
    for (auto* joining : {&dan, &eve}) ASSERT_TRUE(run(top_up_key_packages(joining->core)).has_value());
    const uint64_t epoch = epoch_of(owner, chat);

    // Neither has seen the other's commit when it makes its own.
    auto close = [&] { return run(group_set_perms(admin.c(), chat, "{\"add\":false}")); };
    auto add = [&] { return run(group_add_member(bob.c(), chat, dan.id())); };
    auto other_add = [&] { return run(group_add_member(cat.c(), chat, eve.id())); };
    auto made = first == First::Change ? close() : add();
    ASSERT_TRUE(made.has_value()) << made.error();
    auto second = first == First::Change ? add() : first == First::Add ? close() : other_add();
    EXPECT_EQ(second, std::unexpected(CoreError(CoreError::Transport, std::string(kGroupChangedMeanwhile)).message()));
    std::vector<Account*> all{&owner, &admin, &bob, &cat, &dan, &eve};
    all_pass(all);
    EXPECT_EQ(eve.c().find_open(chat), nullptr);
    if (first == First::Change) {
      expect_one_state(group, chat);
      EXPECT_FALSE(has(members(owner, chat), dan.id()));
      EXPECT_EQ(dan.c().find_open(chat), nullptr);
      expect_heard({&owner, &bob, &cat}, chat, admin.id(), {{"kind", "set_perms"}, {"json", "{\"add\":false}"}});
      // Made again, the Add is one the member may no longer make.
      EXPECT_EQ(add(), std::unexpected(std::string("not allowed: only owner/admin/moderator can add members")));
    } else {
      std::vector<Account*> now{&owner, &admin, &bob, &cat, &dan};
      expect_one_state(now, chat);
      EXPECT_TRUE(has(members(owner, chat), dan.id()));
      // Made again in the epoch the Add made, the losing commit goes through.
      ok(first == First::Add ? close() : other_add());
      all_pass(all);
      if (first == First::OtherAdd) now.push_back(&eve);
      expect_one_state(now, chat);
      EXPECT_EQ(may_add_members(bob.c(), chat), first == First::OtherAdd);
    }
    EXPECT_EQ(epoch_of(owner, chat), epoch + (first == First::Change ? 1 : 2));
  }
}

namespace {

std::optional<std::string> pinned_of(Account& a, const std::string& chat) {
  SqlValue p[] = {std::string_view(chat)};
  auto v = a.c().store->connection().query_row<std::optional<std::string>>(
      "SELECT pinned FROM chats WHERE chat_id = ?1", p, +[](const SqlRow& r) { return row_get_opt_string(r, 0); });
  return v && *v ? **v : std::nullopt;
}

}  // namespace

// Every receiver holds a sender below admin to the permissions of the epoch it sent in,
// as the sender's own device does: posting, pinning and renaming. The sends here skip the
// sender's own checks, as a modified program would.
TEST_F(RolesInContext, EveryReceiverHoldsASenderToTheGroupsPermissions) {
  std::vector<Account*> group = four(120);
  auto [owner, admin, mod, plain] = std::tie(*group[0], *group[1], *group[2], *group[3]);
  std::string chat = ranked(group);
  const std::string pin_target = "e" + std::string(31, '0');
  ASSERT_TRUE(run(owner.c().send_event(*owner.c().find_open(chat),
                                       ChatEvent::Text{pin_target, "to pin", {}, false, std::nullopt}))
                  .has_value());
  all_pass(group);
  enum class Act { Post, Pin, Rename };
  struct Case {
    const char* name;
    const char* perms;
    Account* sender;
    Act act;
    bool taken;
  };
  const Case cases[] = {
      {"a member posts where posting is closed", "{\"send\":false}", &plain, Act::Post, false},
      {"a moderator posts where posting is closed", "{\"send\":false}", &mod, Act::Post, false},
      {"an admin posts where posting is closed", "{\"send\":false}", &admin, Act::Post, true},
      {"a member posts where posting is open", "{\"send\":true}", &plain, Act::Post, true},
      {"a member pins without the pin permission", "{}", &plain, Act::Pin, false},
      {"a moderator pins with pinning closed", "{\"pin\":false}", &mod, Act::Pin, false},
      {"a member pins with the pin permission", "{\"pin\":true}", &plain, Act::Pin, true},
      {"an admin pins without the pin permission", "{}", &admin, Act::Pin, true},
      {"a member renames without the info permission", "{}", &plain, Act::Rename, false},
      {"a moderator renames with info closed", "{\"info\":false}", &mod, Act::Rename, false},
      {"a member renames with the info permission", "{\"info\":true}", &plain, Act::Rename, true},
  };
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ok(run(group_set_perms(owner.c(), chat, k.perms)));
    ok(run(group_set_info(owner.c(), chat, InfoField::Name, "Team")));
    auto* open = owner.c().find_open(chat);
    ASSERT_TRUE(run(owner.c().send_event(*open, ChatEvent::Unpin{})).has_value());
    all_pass(group);
    const std::string body = "round " + std::to_string(++round);
    auto& s = k.sender->c();
    ChatEvent event = ChatEvent::Pin{pin_target};
    const std::string digits = std::to_string(round);
    const std::string id = "f" + std::string(31 - digits.size(), '0') + digits;
    if (k.act == Act::Post) event = ChatEvent::Text{id, body, {}, false, std::nullopt};
    if (k.act == Act::Rename) event = ChatEvent::SetGroupName{body};
    ASSERT_TRUE(run(s.send_event(*s.find_open(chat), event)).has_value());
    all_pass(group);
    for (auto* r : group) {
      if (r == k.sender) continue;
      SCOPED_TRACE(r->c().display_name);
      switch (k.act) {
        case Act::Post: {
          auto texts = r->texts(chat);
          EXPECT_EQ(!texts.empty() && texts.back().body == body, k.taken);
          break;
        }
        case Act::Pin: EXPECT_EQ(pinned_of(*r, chat), k.taken ? std::optional(pin_target) : std::nullopt); break;
        case Act::Rename: EXPECT_EQ(**r->c().store->chat_name(chat), k.taken ? body : "Team"); break;
      }
    }
  }
}

// Slow mode holds on every receiver, not only on the sender's device: a member below admin
// posts once per interval, counted from its last post as stamped; an admin is never held.
// The sender's own check counts its stored posts too, so a restart does not reopen it.
TEST_F(RolesInContext, EveryReceiverHoldsAMemberToSlowMode) {
  std::vector<Account*> group = four(130);
  auto [owner, admin, mod, plain] = std::tie(*group[0], *group[1], *group[2], *group[3]);
  std::string chat = ranked(group);
  ok(run(group_set_perms(owner.c(), chat, "{\"slow\":2}")));
  all_pass(group);
  int n = 0;
  // Sent past the sender's own checks, as a modified program would send them; the pair
  // goes out back to back, well within the interval.
  auto post = [&](Account& from) {
    const std::string digits = std::to_string(++n);
    const std::string body = "post " + digits;
    ChatEvent e = ChatEvent::Text{"d" + std::string(31 - digits.size(), '0') + digits, body, {}, false, std::nullopt};
    EXPECT_TRUE(run(from.c().send_event(*from.c().find_open(chat), std::move(e))).has_value());
    return body;
  };
  auto taken = [&](const std::string& body, Account& from) {
    for (auto* r : group) {
      if (r == &from) continue;
      auto texts = r->texts(chat);
      if (std::none_of(texts.begin(), texts.end(), [&](const auto& t) { return t.body == body; })) return false;
    }
    return true;
  };
  struct Pair {
    Account* from;
    bool second_taken;
  };
  for (auto [from, second_taken] : {Pair{&plain, false}, Pair{&mod, false}, Pair{&admin, true}}) {
    SCOPED_TRACE(from->c().display_name);
    const std::string first = post(*from), second = post(*from);
    all_pass(group);
    EXPECT_TRUE(taken(first, *from));
    EXPECT_EQ(taken(second, *from), second_taken);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string later = post(plain);
  // The sender's own check: refused right after that post even with the in-memory table
  // gone, as after a restart, and allowed again once the interval is over.
  reset_slow_mode_for_tests();
  EXPECT_FALSE(check_may_post(plain.c(), chat).has_value());
  all_pass(group);
  EXPECT_TRUE(taken(later, plain));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(check_may_post(plain.c(), chat).has_value());
  EXPECT_FALSE(check_may_post(plain.c(), chat).has_value());
}

// The roles extension's one encoding: the form without permissions, which groups made
// before they were carried hold, still reads and is what a group that never set them
// writes; any other spelling, and permissions that do not read or do not fit, are refused.
TEST(GroupRolesEncoding, ReadsTheFormWithoutPermissionsAndOnlyTheOneSpelling) {
  auto bytes_of = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  const std::string o(64, 'a'), b(64, 'b');
  GroupRoles plain;
  plain.owner = o;
  plain.roles[b] = "admin";
  const std::string old_form = "{\"banned\":[],\"owner\":\"" + o + "\",\"roles\":{\"" + b + "\":\"admin\"}}";
  EXPECT_EQ(base::to_string(encode_group_roles(plain)), old_form);
  auto read = decode_group_roles(bytes_of(old_form));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, plain);
  EXPECT_EQ(read->perms, std::nullopt);
  EXPECT_EQ(read->permissions(), Perms{});

  auto with = [&](std::string members) { return "{\"banned\":[],\"owner\":\"" + o + "\"," + members + "}"; };
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> perms;  // none: refused
  };
  const Case cases[] = {
      {"permissions", with("\"perms\":\"{\\\"add\\\":true}\",\"roles\":{}"), "{\"add\":true}"},
      {"permissions as written, spacing and all", with("\"perms\":\"{ \\\"slow\\\" : 5,\\n \\\"x\\\": [] }\",\"roles\":{}"),
       "{ \"slow\" : 5,\n \"x\": [] }"},
      {"an array record", with("\"perms\":\"[true,null,null,false,0]\",\"roles\":{}"), "[true,null,null,false,0]"},
      {"an escape spelled another way", with("\"perms\":\"{\\u0022add\\\":true}\",\"roles\":{}"), std::nullopt},
      {"the permissions after the roles", with("\"roles\":{},\"perms\":\"{}\""), std::nullopt},
      {"permissions twice", with("\"perms\":\"{}\",\"perms\":\"{}\",\"roles\":{}"), std::nullopt},
      {"a space after a colon", with("\"perms\": \"{}\",\"roles\":{}"), std::nullopt},
      {"permissions that are not JSON", with("\"perms\":\"{\\\"add\\\":\",\"roles\":{}"), std::nullopt},
      {"a flag that is a number", with("\"perms\":\"{\\\"add\\\":1}\",\"roles\":{}"), std::nullopt},
      {"a repeated flag", with("\"perms\":\"{\\\"add\\\":true,\\\"add\\\":false}\",\"roles\":{}"), std::nullopt},
      {"empty permissions", with("\"perms\":\"\",\"roles\":{}"), std::nullopt},
      {"permissions as an object", with("\"perms\":{\"add\":true},\"roles\":{}"), std::nullopt},
      {"permissions as null", with("\"perms\":null,\"roles\":{}"), std::nullopt},
      {"another fourth member", with("\"roles\":{},\"rules\":\"{}\""), std::nullopt},
      {"permissions one byte too long",
       with("\"perms\":\"{\\\"x\\\":\\\"" + std::string(kMaxPermsText - 7, 'a') + "\\\"}\",\"roles\":{}"), std::nullopt},
      {"permissions as long as allowed",
       with("\"perms\":\"{\\\"x\\\":\\\"" + std::string(kMaxPermsText - 8, 'a') + "\\\"}\",\"roles\":{}"),
       "{\"x\":\"" + std::string(kMaxPermsText - 8, 'a') + "\"}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = decode_group_roles(bytes_of(k.text));
    ASSERT_EQ(r.has_value(), k.perms.has_value());
    if (!r) continue;
    EXPECT_EQ(r->perms, k.perms);
    EXPECT_EQ(base::to_string(encode_group_roles(*r)), k.text);
  }
  // What the encoder writes for any text that fits reads back as that text.
  for (std::string text : {"{}", "{\"pin\":true}", "{\"note\":\"\\u0000 \\\\ / \\n\"}", "{\"n\":\"\u00e9\u4e2d\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(perms_text_fits(text));
    GroupRoles r = plain;
    r.perms = text;
    EXPECT_EQ(decode_group_roles(encode_group_roles(r)), r);
  }
  GroupRoles set = plain;
  set.perms = "{\"add\":true,\"slow\":9}";
  Perms expected;
  expected.add = true;
  expected.slow = 9;
  EXPECT_EQ(set.permissions(), expected);
}

#include "mls/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "group_support.h"
#include "mls/key_package_builder.h"

namespace {

using namespace mls_test;

TEST(Group, CreateAddJoinTalkRemove) {
  Client a("alice"), b("bob"), c("carol");
  a.create();
  ASSERT_EQ(a.group->group_id().size(), 16u);
  EXPECT_EQ(a.group->epoch(), 0u);

  KeyPackage kb = b.key_package();
  auto add_b = a.group->add_members(a.signer, std::span(&kb, 1));
  ASSERT_TRUE(add_b) << add_b.error().text;
  EXPECT_EQ(add_b->commit.wire_format(), WireFormat::private_message);
  ASSERT_TRUE(add_b->welcome);
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.join(roundtrip(*add_b->welcome));
  EXPECT_EQ(b.group->epoch(), 1u);
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  // The key package is used up.
  EXPECT_TRUE(b.storage.key_package_refs().empty());

  expect_message(a, b, "hello bob");
  expect_message(b, a, "hello alice");

  KeyPackage kc = c.key_package();
  auto add_c = b.group->add_members(b.signer, std::span(&kc, 1));
  ASSERT_TRUE(add_c) << add_c.error().text;
  ASSERT_TRUE(b.group->merge_pending_commit());
  a.apply(roundtrip(add_c->commit));
  c.join(roundtrip(*add_c->welcome));
  EXPECT_EQ(a.group->epoch_authenticator(), c.group->epoch_authenticator());
  // Bob brought Carol in; Alice made her group.
  EXPECT_EQ(c.group->welcomed_by(), std::optional<LeafIndex>(b.group->own_leaf_index()));
  EXPECT_EQ(a.group->welcomed_by(), std::nullopt);
  EXPECT_EQ(a.group->members().size(), 3u);
  expect_message(c, a, "from carol");
  expect_message(a, c, "to carol");

  // Alice removes Bob; Carol follows, Bob learns he is out.
  LeafIndex bob = b.group->own_leaf_index();
  auto rm = a.group->remove_members(a.signer, std::span(&bob, 1));
  ASSERT_TRUE(rm) << rm.error().text;
  EXPECT_FALSE(rm->welcome);
  ASSERT_TRUE(a.group->merge_pending_commit());
  c.apply(roundtrip(rm->commit));
  EXPECT_EQ(a.group->epoch_authenticator(), c.group->epoch_authenticator());
  auto pb = b.group->process_message(roundtrip(rm->commit));
  ASSERT_TRUE(pb) << pb.error().text;
  ASSERT_TRUE(pb->staged_commit);
  EXPECT_TRUE(pb->staged_commit->self_removed());
  ASSERT_TRUE(b.group->merge_staged_commit(std::move(*pb->staged_commit)));
  EXPECT_FALSE(b.group->is_active());
  EXPECT_FALSE(b.group->encrypt_application(b.signer, base::as_bytes("x")));
  auto late = a.group->encrypt_application(a.signer, base::as_bytes("secret"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(b.group->process_message(*late));
  expect_message(a, c, "just us");
}

TEST(Group, ReloadFromStorageAndGoOn) {
  Client a("alice"), b("bob");
  start_pair(a, b);
  expect_message(a, b, "one");
  Bytes gid = a.group->group_id();
  a.group.reset();
  b.group.reset();
  auto ga = Group::load(a.storage, gid);
  auto gb = Group::load(b.storage, gid);
  ASSERT_TRUE(ga) << ga.error().text;
  ASSERT_TRUE(gb) << gb.error().text;
  a.group.emplace(std::move(*ga));
  b.group.emplace(std::move(*gb));
  expect_message(a, b, "two");
  expect_message(b, a, "three");
}

// A commit kept only in memory until merged: storage holds the epoch before until the
// merge, and the merged one after it, either way a whole group that loads and goes on.
TEST(Group, ACommitNotSavedWhilePendingIsStoredOnceMerged) {
  Client a("alice"), b("bob"), c("carol");
  start_pair(a, b);
  const Bytes gid = a.group->group_id();
  a.group->set_pending_saved(false);
  KeyPackage kc = c.key_package();
  auto add = a.group->add_members(a.signer, std::span(&kc, 1));
  ASSERT_TRUE(add) << add.error().text;
  {
    auto stored = Group::load(a.storage, gid);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(stored->epoch(), 1u);
    EXPECT_FALSE(stored->has_pending_commit());
  }
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.apply(roundtrip(add->commit));
  c.join(roundtrip(*add->welcome));
  auto stored = Group::load(a.storage, gid);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->epoch(), 2u);
  a.group.emplace(std::move(*stored));
  expect_message(a, b, "after the merge");
  expect_message(c, a, "and back");
}

// An add's Welcome left as a draft: sealed after the commit is merged (as it is while the
// commit is saved), or made again from the stored group with the secrets the commit gave
// (as after a crash). Either lets every joiner in, with or without a path; secrets of
// another epoch, or cut or padded, make nothing.
TEST(Group, AWelcomeDraftIsSealedLaterOrMadeAgainFromTheStoredGroup) {
  for (bool path : {false, true}) {
    SCOPED_TRACE(path ? "with a path" : "without a path");
    Client a("alice"), b("bob"), c("carol"), d("dave");
    start_pair(a, b);
    const Bytes gid = a.group->group_id();
    a.group->set_welcome_drafts(true);
    std::vector<Proposal> adds{Proposal{Add{c.key_package()}}, Proposal{Add{d.key_package()}}};
    auto add = a.group->commit(a.signer, std::move(adds), path);
    ASSERT_TRUE(add) << add.error().text;
    EXPECT_FALSE(add->welcome);
    ASSERT_TRUE(add->welcome_draft);
    EXPECT_EQ(add->welcome_draft->info.signature, Bytes{}) << "a draft is signed only when sealed";
    ASSERT_TRUE(a.group->merge_pending_commit());
    b.apply(roundtrip(add->commit));
    const base::SecretBytes kept = encode_welcome_secrets(add->welcome_draft->secrets);

    auto sealed = seal_welcome(a.group->suite(), a.signer, std::move(*add->welcome_draft));
    ASSERT_TRUE(sealed) << sealed.error().text;
    c.join(roundtrip(*sealed));

    auto stored = Group::load(a.storage, gid);
    ASSERT_TRUE(stored) << stored.error().text;
    auto secrets = decode_welcome_secrets(kept);
    ASSERT_TRUE(secrets) << secrets.error().text;
    auto again = stored->welcome_draft(std::move(*secrets));
    ASSERT_TRUE(again) << again.error().text;
    auto remade = seal_welcome(a.group->suite(), a.signer, std::move(*again));
    ASSERT_TRUE(remade) << remade.error().text;
    d.join(roundtrip(*remade));
    for (Client* j : {&b, &c, &d}) EXPECT_EQ(j->group->epoch_authenticator(), a.group->epoch_authenticator());
    expect_message(d, c, "in by the Welcome made again");
    expect_message(c, a, "in by the sealed draft");

    for (size_t cut : {size_t{1}, kept.size() / 2, kept.size() - 1}) {
      Bytes shorter(kept.view().begin(), kept.view().end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(decode_welcome_secrets(shorter)) << "cut by " << cut;
    }
    Bytes longer(kept.view().begin(), kept.view().end());
    longer.push_back(0);
    EXPECT_FALSE(decode_welcome_secrets(longer));
    // The next epoch cannot make a Welcome into this one.
    auto next = a.group->commit(a.signer, {}, true);
    ASSERT_TRUE(next) << next.error().text;
    ASSERT_TRUE(a.group->merge_pending_commit());
    auto stale = decode_welcome_secrets(kept);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(a.group->welcome_draft(std::move(*stale)));
  }
}

TEST(Group, ProposalsByReferenceAndPendingRefusal) {
  Client a("alice"), b("bob"), c("carol");
  start_pair(a, b);

  // Bob proposes adding Carol; Alice commits it by reference.
  auto prop = b.group->propose_add(b.signer, c.key_package());
  ASSERT_TRUE(prop) << prop.error().text;
  EXPECT_FALSE(b.group->encrypt_application(b.signer, base::as_bytes("blocked")));
  auto pa = a.group->process_message(roundtrip(*prop));
  ASSERT_TRUE(pa) << pa.error().text;
  EXPECT_EQ(pa->content_type, ContentType::proposal);
  EXPECT_EQ(a.group->pending_proposal_count(), 1u);
  EXPECT_FALSE(a.group->encrypt_application(a.signer, base::as_bytes("blocked")));

  auto cm = a.group->commit(a.signer);
  ASSERT_TRUE(cm) << cm.error().text;
  ASSERT_TRUE(cm->welcome);
  // A second commit while one is pending is refused.
  EXPECT_FALSE(a.group->commit(a.signer));
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.apply(roundtrip(cm->commit));
  c.join(*cm->welcome);
  EXPECT_EQ(c.group->epoch_authenticator(), b.group->epoch_authenticator());
  expect_message(b, c, "welcome carol");

  // Bob's update proposal, committed by Carol with a path.
  auto upd = b.group->propose_update(b.signer);
  ASSERT_TRUE(upd) << upd.error().text;
  ASSERT_TRUE(c.group->process_message(roundtrip(*upd)));
  ASSERT_TRUE(a.group->process_message(roundtrip(*upd)));
  auto cu = c.group->commit(c.signer);
  ASSERT_TRUE(cu) << cu.error().text;
  ASSERT_TRUE(c.group->merge_pending_commit());
  a.apply(roundtrip(cu->commit));
  b.apply(roundtrip(cu->commit));
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  expect_message(b, a, "after update");

  // An empty commit carries a path; a commit of only adds may go without.
  auto empty = a.group->commit(a.signer);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.apply(empty->commit);
  c.apply(empty->commit);
  EXPECT_EQ(c.group->epoch_authenticator(), a.group->epoch_authenticator());
}

// With no past epochs kept; past_epochs_test.cpp has the ones that are.
TEST(Group, MessagesOfAnEarlierEpochAreRefusedAfterTheCommit) {
  Client a("alice"), b("bob");
  GroupConfig none;
  none.past_epochs = 0;
  a.create(none);
  KeyPackage kb = b.key_package();
  auto add = a.group->add_members(a.signer, std::span(&kb, 1));
  ASSERT_TRUE(add);
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.join(roundtrip(*add->welcome));
  auto old = b.group->encrypt_application(b.signer, base::as_bytes("late"));
  ASSERT_TRUE(old);
  auto upd = a.group->commit(a.signer);
  ASSERT_TRUE(upd);
  ASSERT_TRUE(a.group->merge_pending_commit());
  auto r = a.group->process_message(*old);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("epoch"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().stale);
  // The setting is stored with the group.
  auto loaded = Group::load(a.storage, a.group->group_id());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->config().past_epochs, 0u);
  EXPECT_EQ(loaded->past_epoch_count(), 0u);
}

// A large group is stored with its tree's node hashes: loaded, it holds them at once, and
// its next commit (which needs them all) is read by the others like any other.
TEST(Group, ALoadedLargeGroupHasItsTreeHashesAndGoesOn) {
  Client a("alice"), b("bob");
  a.create();
  std::vector<std::unique_ptr<Client>> others;
  std::vector<KeyPackage> kps{b.key_package()};
  for (int i = 0; i < 70; ++i) {
    others.push_back(std::make_unique<Client>("member-" + std::to_string(i)));
    kps.push_back(others.back()->key_package());
  }
  auto add = a.group->add_members(a.signer, kps);
  ASSERT_TRUE(add) << add.error().text;
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.join(roundtrip(*add->welcome));
  auto loaded = Group::load(a.storage, a.group->group_id());
  ASSERT_TRUE(loaded) << loaded.error().text;
  const Bytes hashes = loaded->tree().encode_hashes();
  EXPECT_EQ(hashes, a.group->tree().encode_hashes());
  EXPECT_GT(hashes.size(), 33u * loaded->tree().leaf_count()) << "every node's hash is there";
  a.group.reset();
  a.group.emplace(std::move(*loaded));
  LeafIndex gone = b.group->members().back().index;
  auto rm = a.group->remove_members(a.signer, std::span(&gone, 1));
  ASSERT_TRUE(rm) << rm.error().text;
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.apply(roundtrip(rm->commit));
  EXPECT_EQ(b.group->epoch_authenticator(), a.group->epoch_authenticator());
  expect_message(a, b, "after the load");
}

TEST(Group, PolicyRefusesPublicHandshakes) {
  Client a("alice"), b("bob");
  GroupConfig plain;
  plain.wire_format = {OutgoingWireFormat::public_message, IncomingWireFormat::public_only};
  a.create(plain);
  KeyPackage kb = b.key_package();
  auto add = a.group->add_members(a.signer, std::span(&kb, 1));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->commit.wire_format(), WireFormat::public_message);
  ASSERT_TRUE(a.group->merge_pending_commit());
  b.join(*add->welcome);  // pure ciphertext
  auto upd = a.group->commit(a.signer);
  ASSERT_TRUE(upd);
  auto r = b.group->process_message(upd->commit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("policy"), std::string::npos);
}

TEST(Group, WelcomeWithoutTreeNeedsOneBeside) {
  Client a("alice"), b("bob"), b2("bob2");
  GroupConfig no_tree;
  no_tree.ratchet_tree_extension = false;
  a.create(no_tree);
  KeyPackage kb = b.key_package();
  auto add = a.group->add_members(a.signer, std::span(&kb, 1));
  ASSERT_TRUE(add);
  ASSERT_TRUE(a.group->merge_pending_commit());
  const auto& w = std::get<Welcome>(add->welcome->body);
  auto refused = Group::join(b.storage, w, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(b.storage.key_package_refs().size(), 1u);  // nothing used up
  JoinOptions with_tree;
  with_tree.ratchet_tree = a.group->ratchet_tree();
  auto ok = Group::join(b.storage, w, with_tree);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->epoch_authenticator(), a.group->epoch_authenticator());
}

}  // namespace

// A removal in a tree where only the creator's path holds keys sends a path secret to
// nearly every member. Spread over threads, each ciphertext must still sit where its
// reader looks for it: every member follows, and the group goes on.
TEST(Group, ARemovalSpreadOverThreadsIsReadByEveryMember) {
  constexpr size_t kOthers = 40;
  Client a("alice");
  a.create();
  std::vector<std::unique_ptr<Client>> others;
  std::vector<KeyPackage> kps;
  for (size_t i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<Client>("member-" + std::to_string(i)));
    kps.push_back(others.back()->key_package());
  }
  auto add = a.group->add_members(a.signer, kps);
  ASSERT_TRUE(add) << add.error().text;
  ASSERT_TRUE(a.group->merge_pending_commit());
  for (auto& o : others) o->join(roundtrip(*add->welcome));

  std::atomic<size_t> spread_calls{0}, spread_steps{0};
  a.group->set_parallel_for([&](size_t n, const std::function<void(size_t)>& body) {
    ++spread_calls;
    spread_steps += n;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = n - 1 - t; i < n; i -= 4) body(i);  // last first, out of order
      });
    for (auto& t : threads) t.join();
  });
  LeafIndex gone = others.front()->group->own_leaf_index();
  auto rm = a.group->remove_members(a.signer, std::span(&gone, 1));
  ASSERT_TRUE(rm) << rm.error().text;
  ASSERT_TRUE(a.group->merge_pending_commit());
  EXPECT_EQ(spread_calls.load(), 2u);  // the path's keys, then the encryptions
  EXPECT_GE(spread_steps.load(), kOthers - 2);
  for (size_t i = 1; i < kOthers; ++i) {
    SCOPED_TRACE(i);
    others[i]->apply(roundtrip(rm->commit));
    EXPECT_EQ(others[i]->group->epoch_authenticator(), a.group->epoch_authenticator());
  }
  expect_message(a, *others.back(), "still here");
}

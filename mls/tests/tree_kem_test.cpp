#include "mls/tree_kem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "tree_support.h"

namespace {

using namespace tree_support;
using base::Bytes;
using base::BytesView;
using mls::LeafIndex;
using mls::NodeIndex;

// Adds, removes and commits in a seeded random order: after every step all
// members agree on each commit secret, the tree validates, and every member's
// private keys match the public tree.
TEST(TreeKem, MembersAgreeThroughRandomChanges) {
  std::mt19937 rng(20240601);
  Group g = grown(6);
  for (int step = 0; step < 40; ++step) {
    std::vector<LeafIndex> members;
    for (const auto& [i, c] : g.clients) members.push_back(i);
    LeafIndex pick = members[rng() % members.size()];
    switch (rng() % 4) {
      case 0:
        if (members.size() > 2) {
          g.remove(pick);
          members.erase(std::find(members.begin(), members.end(), pick));
        }
        g.commit(members[rng() % members.size()]);
        break;
      case 1: {
        LeafIndex added[] = {g.add(), g.add()};
        g.commit(pick, added);
        break;
      }
      case 2:
        g.add();  // left unmerged
        break;
      default:
        g.commit(pick);
    }
    if (HasFatalFailure()) return;
    auto v = mls::validate_tree(g.tree, g.check());
    ASSERT_TRUE(v) << "step " << step << ": " << v.error().text;
    for (const auto& [i, k] : g.keys) {
      auto c = k.check_consistent(g.tree);
      ASSERT_TRUE(c) << "step " << step << " leaf " << i << ": " << c.error().text;
    }
  }
}

TEST(TreeKem, JoinersGetNoPathSecretCiphertexts) {
  Group g = grown(3);  // leaves 0..2 of 4
  LeafIndex added[] = {g.add()};
  ASSERT_EQ(added[0], 3u);
  mls::PublicTree tree = g.tree;
  mls::UpdatePathOptions options;
  options.excluded = added;
  auto created = mls::create_update_path(tree, 0, g.clients.at(0).signer, context(9), options);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(created->path.nodes.size(), 2u);
  EXPECT_EQ(created->path.nodes[0].encrypted_path_secret.size(), 1u);  // leaf 1
  EXPECT_EQ(created->path.nodes[1].encrypted_path_secret.size(), 1u);  // leaf 2, not 3
  EXPECT_EQ(created->context.tree_hash, tree.tree_hash());
  EXPECT_TRUE(tree.verify_parent_hashes());
  EXPECT_EQ(tree.leaf(0)->leaf_node_source, mls::LeafNodeSource::commit);
  EXPECT_TRUE(tree.parent(3)->unmerged_leaves.empty());
}

// A stock's encapsulations made ahead go to the recipient they were made for, its keys to
// the others, each to one encryption and never twice; once both run dry, keys are made on
// the spot. Every member reads the path either way.
TEST(TreeKem, EphemeralKeysFromAStockAreEachUsedOnce) {
  Group g;
  for (int i = 0; i < 20; ++i) g.add();  // no commits: only leaves hold keys
  const std::vector<mls::HpkePublicKeyBytes> recipients = mls::path_recipient_keys(g.tree, 0);
  ASSERT_EQ(recipients.size(), 20u);
  for (mls::LeafIndex i = 1; i <= 20; ++i) {
    const Bytes& key = g.tree.leaf(i)->encryption_key;
    EXPECT_TRUE(std::any_of(recipients.begin(), recipients.end(), [&](const auto& r) { return std::ranges::equal(r, key); }))
        << i;
  }
  mls::HpkeKeyStock stock;
  // Eight of them, one twice, and a key nothing can be encapsulated to, made by three
  // threads at once.
  std::vector<mls::HpkePublicKeyBytes> asked(recipients.begin(), recipients.begin() + 8);
  asked.push_back(recipients[3]);
  asked.push_back({});
  stock.ask_for(asked);
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) makers.emplace_back([&] { stock.prepare(); });
  for (auto& t : makers) t.join();
  ASSERT_EQ(stock.prepared(), 8u);
  stock.top_up(7);
  ASSERT_EQ(stock.size(), 7u);
  mls::PublicTree before = g.tree;
  mls::UpdatePathOptions options;
  options.ephemeral_keys = &stock;
  auto created = mls::create_update_path(g.tree, 0, g.clients.at(0).signer, context(1), options);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(stock.prepared(), 0u);
  EXPECT_EQ(stock.size(), 0u);
  std::set<Bytes> outputs;
  size_t sealed = 0;
  for (const auto& node : created->path.nodes) {
    for (const auto& ct : node.encrypted_path_secret) {
      outputs.insert(ct.kem_output);
      ++sealed;
    }
  }
  EXPECT_EQ(sealed, 20u);
  EXPECT_EQ(outputs.size(), sealed);
  for (mls::LeafIndex i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    mls::PublicTree merged = before;
    ASSERT_TRUE(merged.merge_update_path(0, created->path));
    mls::TreePrivateKey key = g.keys.at(i);
    auto secret = mls::decap_update_path(merged, key, 0, created->path, created->context);
    ASSERT_TRUE(secret) << secret.error().text;
    EXPECT_TRUE(base::equal_ct(*secret, created->commit_secret));
  }
  std::atomic<bool> stop{true};
  stock.top_up(50, &stop);
  EXPECT_EQ(stock.size(), 0u);
  stock.ask_for(recipients);
  stock.prepare(&stop);
  EXPECT_EQ(stock.prepared(), 0u);
}

TEST(TreeKem, MergeRefusesForgedPaths) {
  Group g = grown(4);
  mls::PublicTree committed = g.tree;
  auto created = mls::create_update_path(committed, 1, g.clients.at(1).signer, context(5));
  ASSERT_TRUE(created);
  struct Case {
    const char* name;
    std::function<void(mls::UpdatePath&)> change;
    const char* text;
  };
  Bytes old_leaf_key = g.tree.leaf(1)->encryption_key;
  Bytes other_key = g.tree.leaf(3)->encryption_key;
  std::vector<Case> cases = {
      {"leaf parent hash", [](auto& p) { p.leaf_node.parent_hash[0] ^= 1; },
       "parent hash of the committer's leaf does not match its path"},
      {"node key", [](auto& p) { p.nodes[1].encryption_key[0] ^= 1; },
       "parent hash of the committer's leaf does not match its path"},
      {"short path", [](auto& p) { p.nodes.pop_back(); }, "update path has 1 nodes, the filtered direct path 2"},
      {"old leaf key", [&](auto& p) { p.leaf_node.encryption_key = old_leaf_key; },
       "committer's leaf keeps its encryption key"},
      {"key of another node", [&](auto& p) { p.nodes[0].encryption_key = other_key; },
       "update path repeats an encryption key of the tree"},
      {"source", [](auto& p) { p.leaf_node.leaf_node_source = mls::LeafNodeSource::update; },
       "leaf node of an update path does not come from a commit"},
  };
  for (const auto& c : cases) {
    mls::UpdatePath path = created->path;
    c.change(path);
    mls::PublicTree tree = g.tree;
    auto r = tree.merge_update_path(1, path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  mls::PublicTree tree = g.tree;
  ASSERT_TRUE(tree.merge_update_path(1, created->path));
  EXPECT_EQ(tree.tree_hash(), committed.tree_hash());
}

TEST(TreeKem, DecapRefusesAnotherContextOrCiphertextCount) {
  Group g = grown(4);
  mls::PublicTree tree = g.tree;
  auto created = mls::create_update_path(tree, 0, g.clients.at(0).signer, context(5));
  ASSERT_TRUE(created);
  mls::GroupContext other = created->context;
  other.epoch += 1;
  mls::TreePrivateKey key = g.keys.at(3);
  EXPECT_FALSE(mls::decap_update_path(tree, key, 0, created->path, other));
  EXPECT_EQ(key.serialize(), g.keys.at(3).serialize());  // unchanged on failure

  mls::UpdatePath path = created->path;
  path.nodes[1].encrypted_path_secret.push_back(path.nodes[1].encrypted_path_secret[0]);
  auto r = mls::decap_update_path(tree, key, 0, path, created->context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update path node has the wrong number of encrypted path secrets");

  mls::TreePrivateKey own = g.keys.at(0);
  r = mls::decap_update_path(tree, own, 0, created->path, created->context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "own leaf is not reached by the update path");
}

TEST(TreeKem, PrivateKeySurvivesItsEncoding) {
  Group g = grown(5);
  Bytes saved = g.keys.at(2).serialize();
  auto restored = mls::TreePrivateKey::deserialize(suite(), saved);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(restored->serialize(), saved);
  ASSERT_TRUE(restored->check_consistent(g.tree));
  g.keys.at(2) = std::move(*restored);
  g.commit(4);  // leaf 2 decrypts with the restored keys inside commit()

  for (size_t cut : {size_t{0}, size_t{3}, saved.size() - 1}) {
    EXPECT_FALSE(mls::TreePrivateKey::deserialize(suite(), BytesView(saved).first(cut))) << cut;
  }
  Bytes longer = saved;
  longer.push_back(0);
  EXPECT_FALSE(mls::TreePrivateKey::deserialize(suite(), longer));
}

TEST(TreeKem, ImplantChecksDerivedKeys) {
  Group g = grown(4);
  mls::TreePrivateKey joiner(3, g.clients.at(3).leaf_key);
  auto r = joiner.implant(g.tree, 3, Bytes(32, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "path secret does not give the public key of node 3");
  r = joiner.implant(g.tree, 1, Bytes(32, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "path secret for node 1 off the own direct path");
}

}  // namespace

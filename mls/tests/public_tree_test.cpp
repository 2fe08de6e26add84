#include "mls/public_tree.h"

#include <gtest/gtest.h>

#include "tree_support.h"

namespace {

using namespace tree_support;
using base::Bytes;
using mls::LeafIndex;
using mls::NodeIndex;

TEST(PublicTree, AddFillsLeftmostBlankAndRecordsUnmergedLeaves) {
  Group g = grown(4);  // full tree, every parent set by the commits
  ASSERT_FALSE(g.tree.is_blank(3));
  g.remove(1);
  EXPECT_EQ(g.tree.leaf_count(), 4u);
  EXPECT_TRUE(g.tree.is_blank(1));  // path of the removed leaf blanked
  EXPECT_TRUE(g.tree.is_blank(3));
  g.commit(0);
  LeafIndex a = g.add();
  EXPECT_EQ(a, 1u);
  // Leaf 0's commit set only the root (its sibling leaf was blank): the root
  // lists the new leaf, node 1 stays blank.
  EXPECT_TRUE(g.tree.is_blank(1));
  ASSERT_FALSE(g.tree.is_blank(3));
  EXPECT_EQ(g.tree.parent(3)->unmerged_leaves, std::vector<uint32_t>{1});
  EXPECT_EQ(g.tree.resolution(1), (std::vector<NodeIndex>{0, 2}));
  LeafIndex b = g.add();  // no blank leaf left: the tree doubles
  EXPECT_EQ(b, 4u);
  EXPECT_EQ(g.tree.leaf_count(), 8u);
  EXPECT_TRUE(g.tree.is_blank(7));
  EXPECT_EQ(g.tree.resolution(7), (std::vector<NodeIndex>{3, 2, 8}));
}

TEST(PublicTree, RemoveTruncatesOnlyEmptyRightHalves) {
  Group g = grown(5);
  EXPECT_EQ(g.tree.leaf_count(), 8u);
  g.remove(4);
  EXPECT_EQ(g.tree.leaf_count(), 4u);
  g.remove(1);  // a hole on the left keeps the width
  EXPECT_EQ(g.tree.leaf_count(), 4u);
  g.remove(3);
  g.remove(2);
  EXPECT_EQ(g.tree.leaf_count(), 1u);
  EXPECT_EQ(g.tree.member_count(), 1u);
  EXPECT_FALSE(g.tree.remove_leaf(2));
  EXPECT_FALSE(g.tree.update_leaf(5, g.clients.at(0).leaf));
}

TEST(PublicTree, FilteredDirectPathSkipsEmptyCopathSubtrees) {
  // Five members in eight leaves: A B _ _ E F G _.
  Group g = grown(8);
  g.remove(2);
  g.remove(3);
  g.remove(7);
  ASSERT_EQ(g.tree.leaf_count(), 8u);
  EXPECT_EQ(g.tree.filtered_direct_path(0), (std::vector<NodeIndex>{1, 7}));
  EXPECT_EQ(g.tree.filtered_direct_path(4), (std::vector<NodeIndex>{9, 11, 7}));
  EXPECT_EQ(g.tree.filtered_direct_path(6), (std::vector<NodeIndex>{11, 7}));
  EXPECT_EQ(g.tree.filtered_copath(6), (std::vector<NodeIndex>{9, 3}));
  EXPECT_TRUE(g.tree.filtered_direct_path(8).empty());
}

TEST(PublicTree, EncodingRoundTripsAndDropsTrailingBlanks) {
  Group g = grown(5);
  g.remove(4);
  g.add();
  g.remove(4);  // back to four leaves
  Bytes enc = g.tree.encode();
  auto back = mls::PublicTree::decode(suite(), enc);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->tree_hash(), g.tree.tree_hash());
  EXPECT_EQ(back->encode(), enc);
  EXPECT_EQ(mls::encode(back->to_wire()), enc);
  EXPECT_TRUE(back->to_wire().nodes.back().has_value());
}

TEST(PublicTree, MalformedNodeListsAreRefused) {
  Group g = grown(3);
  mls::RatchetTree wire = g.tree.to_wire();
  struct Case {
    const char* name;
    std::function<void(mls::RatchetTree&)> damage;
    const char* text;
  };
  std::vector<Case> cases = {
      {"trailing blank", [](auto& w) { w.nodes.push_back(std::nullopt); }, "ratchet tree ends with a blank node"},
      {"empty", [](auto& w) { w.nodes.clear(); }, "ratchet tree is empty"},
      {"parent at a leaf", [](auto& w) { std::swap(w.nodes[0], w.nodes[1]); },
       "ratchet tree has a parent node at leaf node 0"},
      {"unmerged leaf outside", [](auto& w) { w.nodes[1]->parent()->unmerged_leaves = {0xffffffff}; },
       "unmerged leaf 4294967295 of node 1 is outside the tree"},
  };
  for (auto& c : cases) {
    mls::RatchetTree w = wire;
    c.damage(w);
    auto r = mls::PublicTree::from_wire(suite(), w);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

// Cached hashes, resolutions and the kept encodings (the tree's and each leaf's) follow
// every change: a tree rebuilt from its node list after each step gives the same values
// for every node.
TEST(PublicTree, CachesMatchAFreshTreeAfterEveryChange) {
  Group g = grown(6);
  auto same_as_fresh = [&](const char* step) {
    ASSERT_EQ(g.tree.encode(), mls::encode(g.tree.to_wire())) << step;
    auto fresh = mls::PublicTree::decode(suite(), g.tree.encode());
    ASSERT_TRUE(fresh) << step;
    ASSERT_EQ(fresh->node_width(), g.tree.node_width()) << step;
    for (NodeIndex x = 0; x < g.tree.node_width(); ++x) {
      ASSERT_EQ(fresh->tree_hash(x), g.tree.tree_hash(x)) << step << " node " << x;
      ASSERT_EQ(fresh->resolution(x), g.tree.resolution(x)) << step << " node " << x;
    }
  };
  for (NodeIndex x = 0; x < g.tree.node_width(); ++x) g.tree.tree_hash(x), g.tree.resolution(x);
  g.add();
  same_as_fresh("add");
  g.commit(2);
  same_as_fresh("commit");
  g.remove(5);
  same_as_fresh("remove");
  ASSERT_TRUE(g.tree.update_leaf(1, g.tree.leaf(1) ? *g.tree.leaf(1) : mls::LeafNode{}));
  same_as_fresh("update");
  g.add();
  g.add();
  same_as_fresh("extend");
  // A copy shares the kept encoding until one of the two changes.
  const Bytes before = g.tree.encode();
  mls::PublicTree copy = g.tree;
  g.remove(2);
  same_as_fresh("remove after a copy");
  EXPECT_EQ(copy.encode(), before);
  EXPECT_EQ(mls::encode(copy.to_wire()), before);
}

// Stored node hashes are taken back by the same tree, whole, and give what hashing it
// again gives; hashes that do not fit it, or that a changed tree left behind, are not
// taken at all.
TEST(PublicTree, StoredHashesAreTakenOnlyByTheTreeTheyFit) {
  Group g = grown(6);
  g.add();
  const Bytes root = g.tree.tree_hash();
  const Bytes stored = g.tree.encode_hashes();
  auto loaded = [&] { return *mls::PublicTree::decode(suite(), g.tree.encode()); };
  {
    auto t = loaded();
    ASSERT_TRUE(t.adopt_hashes(stored, root));
    EXPECT_EQ(t.encode_hashes(), stored);
    for (NodeIndex x = 0; x < g.tree.node_width(); ++x) EXPECT_EQ(t.tree_hash(x), g.tree.tree_hash(x)) << x;
  }
  Bytes flipped_root = stored;
  // Width (4 bytes), then per node a flag and 32 bytes when set: the root's hash.
  const size_t root_at = 4 + 33 * g.tree.root() + 1;
  ASSERT_EQ(stored[root_at - 1], 1);
  flipped_root[root_at] ^= 1;
  Bytes other_width = stored;
  other_width[3] ^= 2;
  Bytes bad_flag = stored;
  bad_flag[4] = 2;
  mls::PublicTree changed = g.tree;
  changed.blank_path(1);
  struct Case {
    const char* name;
    Bytes data;
    Bytes root;
  };
  const Case cases[] = {
      {"another root hash", stored, changed.tree_hash()},
      {"a root hash changed in storage", flipped_root, root},
      {"another width", other_width, root},
      {"a bad flag", bad_flag, root},
      {"cut short", Bytes(stored.begin(), stored.end() - 1), root},
      {"one byte more", base::concat(stored, Bytes{0}), root},
      {"nothing", {}, root},
  };
  for (const auto& c : cases) {
    auto t = loaded();
    EXPECT_FALSE(t.adopt_hashes(c.data, c.root)) << c.name;
    EXPECT_EQ(t.tree_hash(), root) << c.name;
  }
}

}  // namespace

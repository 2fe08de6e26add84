#include <gtest/gtest.h>

#include "tree_support.h"

namespace {

using namespace tree_support;
using base::Bytes;
using mls::LeafIndex;
using mls::NodeIndex;

// The shapes of trees a joiner meets: full, trailing blanks, internal blanks,
// blanks skipped by parent-hash links, and unmerged leaves inside and beside links.
struct Shape {
  const char* name;
  std::function<Group()> build;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (uint32_t n : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 33u}) {
    out.push_back({"grown", [n] { return grown(n); }});
  }
  out.push_back({"internal blanks", [] {
                   Group g = grown(8);
                   g.remove(2);
                   g.remove(3);
                   LeafIndex added[] = {g.add()};
                   g.commit(0, added);
                   return g;
                 }});
  out.push_back({"skipping blanks", [] {
                   Group g = grown(8);
                   g.remove(1);
                   g.remove(2);
                   g.remove(3);
                   g.commit(0);
                   return g;
                 }});
  out.push_back({"unmerged leaves", [] {
                   Group g = grown(7);
                   g.add();
                   return g;
                 }});
  out.push_back({"unmerged leaf under the link's sibling", [] {
                   Group g = grown(6);
                   g.commit(0);
                   g.add();  // leaf 6: unmerged at the root, whose link comes from the left
                   g.commit(4);
                   g.add();
                   return g;
                 }});
  return out;
}

TEST(TreeValidation, TreesBuiltByCommitsAreValid) {
  for (const auto& s : shapes()) {
    Group g = s.build();
    auto r = mls::validate_tree(g.tree, g.check());
    EXPECT_TRUE(r) << s.name << " with " << g.tree.member_count() << " members: " << r.error().text;
    for (const auto& [i, k] : g.keys) {
      auto c = k.check_consistent(g.tree);
      EXPECT_TRUE(c) << s.name << " leaf " << i << ": " << c.error().text;
    }
    // The same tree after a trip through its encoding.
    auto back = mls::PublicTree::decode(suite(), g.tree.encode());
    ASSERT_TRUE(back);
    EXPECT_TRUE(mls::validate_tree(*back, g.check())) << s.name;
  }
}

TEST(TreeValidation, TamperedTreesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(mls::RatchetTree&)> damage;
    const char* text;
  };
  // Nodes of grown(5): leaves 0..4 at 0..8, parents 1, 3, 5, 7, 9.
  std::vector<Case> cases = {
      {"parent hash of a parent", [](auto& w) { w.nodes[5]->parent()->parent_hash[0] ^= 1; },
       "parent hash of node 3 is not valid"},
      {"parent key replaced",
       [](auto& w) { w.nodes[1]->parent()->encryption_key = w.nodes[5]->parent()->encryption_key; },
       "parent hash of node 1 is not valid"},
      {"unmerged leaf made up", [](auto& w) { w.nodes[3]->parent()->unmerged_leaves = {1}; },
       "unmerged leaf 1 of node 3 is missing at node 1"},
      {"blank unmerged leaf", [](auto& w) { w.nodes[7]->parent()->unmerged_leaves = {5}; },
       "unmerged leaf 5 of node 7 is not a member below it"},
      {"blank parent filled in",
       [](auto& w) { w.nodes[11] = mls::Node{mls::ParentNode{Bytes(32, 7), {}, {}}}; },
       "parent hash of node 7 is not valid"},  // the root's link covers the right half
      {"tree hash", [](auto& w) { w.nodes[0]->leaf()->signature[0] ^= 1; }, "tree hash does not match"},
  };
  Group g = grown(5);
  for (const auto& c : cases) {
    mls::RatchetTree wire = g.tree.to_wire();
    wire.nodes.resize(g.tree.node_width());
    c.damage(wire);
    while (!wire.nodes.back()) wire.nodes.pop_back();
    auto tree = mls::PublicTree::from_wire(suite(), wire);
    ASSERT_TRUE(tree) << c.name;
    // A forger sends a GroupInfo with the forged tree's hash; only the tree hash
    // case keeps the group's.
    mls::TreeCheck check = g.check();
    if (std::string_view(c.name) != "tree hash") check.tree_hash = tree->tree_hash();
    auto r = mls::validate_tree(*tree, check);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    // Parent hashes alone never read past a forged unmerged list (the sanitizers watch).
    (void)tree->verify_parent_hashes();
  }
}

TEST(TreeValidation, UnmergedLeafListsAreChecked) {
  Group g = grown(7);
  g.add();  // leaf 7 unmerged at 13? no: 13 is blank; at 11 and 7
  mls::RatchetTree wire = g.tree.to_wire();
  ASSERT_EQ(wire.nodes[11]->parent()->unmerged_leaves, std::vector<uint32_t>{7});
  struct Case {
    const char* name;
    std::function<void(mls::RatchetTree&)> damage;
    const char* text;
  };
  std::vector<Case> cases = {
      {"unsorted", [](auto& w) { w.nodes[7]->parent()->unmerged_leaves = {7, 6}; },
       "unmerged leaves of node 7 are not sorted"},
      {"outside the subtree", [](auto& w) { w.nodes[11]->parent()->unmerged_leaves = {1, 7}; },
       "unmerged leaf 1 of node 11 is not a member below it"},
      {"missing in between", [](auto& w) { w.nodes[11]->parent()->unmerged_leaves = {}; },
       "unmerged leaf 7 of node 7 is missing at node 11"},
  };
  for (const auto& c : cases) {
    mls::RatchetTree w = wire;
    c.damage(w);
    auto tree = mls::PublicTree::from_wire(suite(), w);
    ASSERT_TRUE(tree);
    auto r = tree->verify_unmerged_leaves();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
}

// A tree without parent nodes, so that leaf faults are the first found.
TEST(TreeValidation, LeafFaultsInAReceivedTree) {
  Group g;
  g.add();
  g.add();
  ASSERT_TRUE(mls::validate_tree(g.tree, g.check()));

  // Each check below is given the tree's own hash, so that only the fault shows.
  auto own_hash = [](const mls::PublicTree& t) {
    mls::TreeCheck c;
    c.tree_hash = t.tree_hash();
    return c;
  };
  mls::PublicTree bad_sig = g.tree;
  mls::LeafNode l = *bad_sig.leaf(1);
  l.signature[3] ^= 0x10;
  bad_sig.set_leaf(1, l);
  auto r = mls::validate_tree(bad_sig, own_hash(bad_sig));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "leaf 1: leaf node signature is not valid");

  mls::PublicTree dup = g.tree;
  l = *dup.leaf(2);
  l.encryption_key = dup.leaf(0)->encryption_key;
  ASSERT_TRUE(mls::sign_leaf_node(suite(), g.clients.at(2).signer, l, {}, 0));
  dup.set_leaf(2, l);
  r = mls::validate_tree(dup, own_hash(dup));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "an encryption key appears twice in the tree");

  mls::PublicTree expired = g.tree;
  Client old = make_client(50, {100, 200});
  expired.add_leaf(old.leaf);
  mls::TreeCheck at300 = own_hash(expired);
  at300.now = 300;
  r = mls::validate_tree(expired, at300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "leaf 3: leaf node has expired");
  EXPECT_TRUE(mls::validate_tree(expired, own_hash(expired)));  // lifetimes checked only when asked
  // The tree hash is compared even when none is given.
  r = mls::validate_tree(expired, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tree hash does not match");
}

mls::LeafNodeCheck as_key_package(std::optional<uint64_t> now = std::nullopt) {
  mls::LeafNodeCheck c;
  c.source = mls::LeafNodeSource::key_package;
  c.now = now;
  return c;
}

TEST(LeafNodeValidation, RefusalsNameTheFault) {
  struct Case {
    const char* name;
    std::function<void(mls::LeafNode&, mls::LeafNodeCheck&)> change;
    bool resign;
    const char* text;
  };
  mls::RequiredCapabilities required{{0x0a0a}, {}, {}};
  std::vector<Case> cases = {
      {"bad signature", [](auto& l, auto&) { l.signature[0] ^= 1; }, false, "leaf node signature is not valid"},
      {"changed after signing", [](auto& l, auto&) { l.capabilities.versions.push_back(2); }, false,
       "leaf node signature is not valid"},
      {"expired", [](auto&, auto& c) { c.now = 2000; }, true, "leaf node has expired"},
      {"not yet valid", [](auto&, auto& c) { c.now = 999; }, true, "leaf node is not valid yet"},
      {"too long", [](auto&, auto& c) { c.max_lifetime = 998; }, true, "leaf node lifetime is too long"},
      {"reversed lifetime", [](auto& l, auto&) { l.lifetime = {5, 4}; }, true,
       "leaf node lifetime ends before it begins"},
      {"source", [](auto& l, auto&) { l.leaf_node_source = mls::LeafNodeSource::update; }, true,
       "leaf node source is update, expected key_package"},
      {"credential type", [](auto& l, auto&) { l.capabilities.credentials = {2}; }, true,
       "leaf node credential type 0x0001 is not in its capabilities"},
      {"extension", [](auto& l, auto&) { l.extensions.push_back({0x0a0a, {}}); }, true,
       "leaf node extension 0x0a0a is not in its capabilities"},
      {"required extension", [&](auto&, auto& c) { c.required = &required; }, true,
       "leaf node lacks required extension 0x0a0a"},
  };
  for (const auto& c : cases) {
    Client client = make_client(1, {1000, 1999});
    mls::LeafNodeCheck check = as_key_package();
    c.change(client.leaf, check);
    if (c.resign) {
      ASSERT_TRUE(mls::sign_leaf_node(suite(), client.signer, client.leaf, {}, 0));
    }
    auto r = mls::validate_leaf_node(suite(), client.leaf, check);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // Listed extensions and default ones pass; so do times inside the lifetime.
  Client ok = make_client(2, {1000, 1999});
  ok.leaf.capabilities.extensions = {0x0a0a};
  ok.leaf.extensions = {{0x0a0a, {}}, {mls::extension_type::application_id, {1}}};
  ASSERT_TRUE(mls::sign_leaf_node(suite(), ok.signer, ok.leaf, {}, 0));
  mls::LeafNodeCheck check = as_key_package(1999);
  check.required = &required;
  EXPECT_TRUE(mls::validate_leaf_node(suite(), ok.leaf, check));
}

TEST(LeafNodeValidation, GroupLeavesAreSignedWithGroupAndIndex) {
  Group g = grown(3);
  const mls::LeafNode& committed = *g.tree.leaf(1);
  ASSERT_EQ(committed.leaf_node_source, mls::LeafNodeSource::commit);
  mls::LeafNodeCheck c;
  c.group_id = kGroupId;
  c.leaf_index = 1;
  EXPECT_TRUE(mls::validate_leaf_node(suite(), committed, c));
  c.leaf_index = 2;
  EXPECT_FALSE(mls::validate_leaf_node(suite(), committed, c));
  c.leaf_index = 1;
  Bytes other = base::to_bytes("other-group");
  c.group_id = other;
  EXPECT_FALSE(mls::validate_leaf_node(suite(), committed, c));
}

TEST(LeafNodeValidation, LeavesJoiningTheTree) {
  Group g = grown(3);
  Client fresh = make_client(10);
  EXPECT_TRUE(mls::validate_leaf_in_tree(g.tree, fresh.leaf));

  struct Case {
    const char* name;
    std::function<void(mls::LeafNode&)> change;
    std::optional<LeafIndex> replacing;
    const char* text;
  };
  std::vector<Case> cases = {
      {"encryption key in use", [&](auto& l) { l.encryption_key = g.tree.leaf(1)->encryption_key; }, std::nullopt,
       "encryption key is already used by member 1"},
      {"signature key in use", [&](auto& l) { l.signature_key = g.tree.leaf(2)->signature_key; }, std::nullopt,
       "signature key is already used by member 2"},
      {"unsupported credential type",
       [](auto& l) {
         l.credential = {mls::CredentialType::x509, {}, {Bytes{1}}};
         l.capabilities.credentials = {1, 2};
       },
       std::nullopt, "member 0 does not support credential type 0x0002"},
      {"credential type in use not supported", [](auto& l) { l.capabilities.credentials = {2}; }, std::nullopt,
       "leaf node does not support credential type 0x0001 in use"},
      {"update keeps its key", [&](auto& l) { l.encryption_key = g.tree.leaf(1)->encryption_key; }, LeafIndex{1},
       "leaf node keeps the encryption key it replaces"},
  };
  for (const auto& c : cases) {
    mls::LeafNode l = fresh.leaf;
    c.change(l);
    auto r = mls::validate_leaf_in_tree(g.tree, l, c.replacing);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // A replacing leaf may keep its own signature key.
  mls::LeafNode update = fresh.leaf;
  update.signature_key = g.tree.leaf(1)->signature_key;
  EXPECT_TRUE(mls::validate_leaf_in_tree(g.tree, update, LeafIndex{1}));
}

TEST(KeyPackageValidation, RefusalsNameTheFault) {
  auto package = [](Client& c) {
    mls::KeyPackage kp;
    kp.init_key = suite().generate_hpke_key().public_key();
    kp.leaf_node = c.leaf;
    EXPECT_TRUE(mls::sign_key_package(suite(), c.signer, kp));
    return kp;
  };
  Client c = make_client(3, {1000, 2000});
  mls::KeyPackage good = package(c);
  mls::KeyPackageCheck at1500;
  at1500.now = 1500;
  EXPECT_TRUE(mls::validate_key_package(suite(), good, at1500));

  struct Case {
    const char* name;
    std::function<void(mls::KeyPackage&)> change;
    bool resign;
    const char* text;
  };
  std::vector<Case> cases = {
      {"signature", [](auto& kp) { kp.signature[1] ^= 1; }, false, "key package signature is not valid"},
      {"init key is the leaf key", [](auto& kp) { kp.init_key = kp.leaf_node.encryption_key; }, true,
       "key package init key equals its encryption key"},
      {"cipher suite", [](auto& kp) { kp.cipher_suite = 2; }, true, "key package cipher suite does not match"},
      {"leaf signature", [](auto& kp) { kp.leaf_node.signature[0] ^= 1; }, true,
       "key package: leaf node signature is not valid"},
  };
  for (const auto& cs : cases) {
    mls::KeyPackage kp = good;
    cs.change(kp);
    if (cs.resign) {
      ASSERT_TRUE(mls::sign_key_package(suite(), c.signer, kp));
    }
    auto r = mls::validate_key_package(suite(), kp, at1500);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().text, cs.text) << cs.name;
  }
  mls::KeyPackageCheck late;
  late.now = 2001;
  auto r = mls::validate_key_package(suite(), good, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "key package: leaf node has expired");
}

}  // namespace

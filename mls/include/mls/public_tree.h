#pragma once
// The public state of a group's ratchet tree: leaves, parent nodes, tree hashes,
// parent hashes and resolutions, with the changes that proposals and commits make.
//
// Tree hashes and resolutions are cached per node; a change to a node drops the
// cached values of that node and its ancestors only, so a commit in a large group
// recomputes one path. The caches make const reads non-thread-safe: one tree is
// used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mls/crypto.h"
#include "mls/error.h"
#include "mls/types.h"
#include "mls/tree_math.h"

namespace mls {

class PublicTree {
 public:
  PublicTree() = default;
  explicit PublicTree(const CipherSuite& suite) : suite_(&suite) {}

  // A tree from the node list of a ratchet_tree extension. Checks the shape only:
  // a non-blank last node, leaves at even and parent nodes at odd positions; the
  // list is padded with blanks to a full tree. Contents are checked by
  // `validate_tree` (validation.h).
  // Trees of more than `max_leaves` leaves (after padding) are refused.
  static Result<PublicTree> from_wire(const CipherSuite& suite, RatchetTree wire,
                                      uint32_t max_leaves = kMaxLeaves);
  // The same from the encoded `optional<Node> ratchet_tree<V>`, decoded node by node
  // so that memory stays a small multiple of the input.
  static Result<PublicTree> decode(const CipherSuite& suite, BytesView data, uint32_t max_leaves = kMaxLeaves);
  static constexpr uint32_t kMaxLeaves = uint32_t{1} << 31;

  // The node list with trailing blanks left out, as a ratchet_tree extension carries it.
  RatchetTree to_wire() const;
  Bytes encode() const;
  // The same, kept until the tree changes (a large tree is saved after every commit).
  const Bytes& encoded() const;
  // The node hashes worked out so far, for storing with the tree: a tree loaded without
  // them hashes all its nodes again for its first commit. `adopt_hashes` takes them back
  // when they fit this tree and give `root_hash` at its root; otherwise it takes nothing.
  Bytes encode_hashes() const;
  bool adopt_hashes(BytesView data, BytesView root_hash) const;

  const CipherSuite& suite() const { return *suite_; }
  uint32_t leaf_count() const { return static_cast<uint32_t>(leaves_.size()); }
  uint32_t node_width() const { return tree_math::node_width(leaf_count()); }
  NodeIndex root() const { return tree_math::root(leaf_count()); }
  // Leaves that hold a member.
  uint32_t member_count() const;

  bool is_blank(NodeIndex node) const;
  // Nothing for a blank leaf or an index outside the tree.
  const LeafNode* leaf(LeafIndex leaf) const;
  // The same node as the tree holds it. A node is never changed while a tree holds it, so
  // what a caller works out of one stays true of it.
  std::shared_ptr<const LeafNode> shared_leaf(LeafIndex leaf) const;
  const ParentNode* parent(NodeIndex node) const;
  // The encryption key of a non-blank node; empty for a blank one.
  BytesView encryption_key(NodeIndex node) const;
  // The first leaf holding exactly this LeafNode.
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf_node) const;

  // ---- Changes.
  // Puts the leaf into the leftmost blank leaf, or extends the tree when there is
  // none, and records it as unmerged at every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf_node);
  // Replaces a member's leaf and blanks the parent nodes above it (an Update).
  Result<void> update_leaf(LeafIndex leaf, LeafNode leaf_node);
  // Blanks the leaf and the parent nodes above it, then truncates (a Remove).
  Result<void> remove_leaf(LeafIndex leaf);
  // Blanks every parent node on the leaf's direct path.
  void blank_path(LeafIndex leaf);
  // Drops right halves that hold no member, down to one leaf.
  void truncate();
  // Sets a parent node (nothing for blank). Used when building a path.
  void set_parent(NodeIndex node, std::optional<ParentNode> value);
  void set_leaf(LeafIndex leaf, std::optional<LeafNode> value);

  // ---- Derived values.
  // The tree hash of the whole tree (of the root).
  const Bytes& tree_hash() const;
  const Bytes& tree_hash(NodeIndex node) const;
  // The non-blank nodes covering the subtree, in order (unmerged leaves after their parent).
  const std::vector<NodeIndex>& resolution(NodeIndex node) const;
  // The direct path without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  // The copath children for the filtered direct path, in the same order.
  std::vector<NodeIndex> filtered_copath(LeafIndex leaf) const;
  // The parent hash of parent node `node` as seen from its child `sibling` side:
  // hash of the node's key, its parent_hash and the original tree hash of `sibling`.
  Bytes parent_hash(NodeIndex node, NodeIndex sibling) const;

  // ---- Checks.
  // Every non-blank parent node is parent-hash valid from exactly one descendant.
  Result<void> verify_parent_hashes() const;
  // Every unmerged leaf is a non-blank leaf below its parent, listed at each non-blank
  // parent between the two, and the lists are sorted without repeats.
  Result<void> verify_unmerged_leaves() const;
  // No encryption key appears at two nodes and no signature key at two leaves.
  Result<void> verify_unique_keys() const;

  // ---- Update paths.
  // Merges a received UpdatePath into the tree (proposals of the commit already
  // applied): blanks the sender's direct path, sets the path's keys on the filtered
  // direct path, puts in the sender's new leaf and checks that leaf's parent hash
  // and that the path brings only encryption keys new to the tree. The leaf node
  // itself is checked by `validate_leaf_node` / `validate_leaf_in_tree` beforehand.
  // On failure the tree may be part-changed: merge into a staged copy.
  // `joined` says the sender's leaf was just added for this path (an external commit),
  // so its current key is not the one being replaced.
  Result<void> merge_update_path(LeafIndex sender, const UpdatePath& path, bool joined = false);
  // Sets the keys of an own path (public keys in filtered-direct-path order) and the
  // parent hashes; returns the parent hash the sender's new leaf must carry.
  Result<Bytes> apply_path_keys(LeafIndex sender, std::span<const Bytes> public_keys);

 private:
  // Shared between copies of the tree like the nodes: a copy costs pointers, and a
  // change drops the entries of the changed path only.
  struct Cache {
    std::shared_ptr<const Bytes> hash;
    std::shared_ptr<const std::vector<NodeIndex>> resolution;
  };

  void touch(NodeIndex node);
  void resize_leaves(uint32_t leaves);
  Cache& cache(NodeIndex node) const;
  ParentNode& own_parent(NodeIndex node);
  Result<void> place(NodeIndex index, std::optional<Node> node);
  Bytes compute_hash(NodeIndex node) const;
  Bytes hash_without(NodeIndex node, std::span<const LeafIndex> removed) const;
  std::optional<NodeIndex> parent_hash_candidate(NodeIndex node, NodeIndex child) const;
  Result<void> check_unmerged_in_range() const;
  std::optional<BytesView> stored_parent_hash(NodeIndex node) const;

  const CipherSuite* suite_ = nullptr;
  // Nodes are shared between copies of a tree and never changed in place while shared,
  // so staging a commit copies pointers, not keys and credentials.
  std::vector<std::shared_ptr<const LeafNode>> leaves_;
  std::vector<std::shared_ptr<const ParentNode>> parents_;  // parent node 2i+1 at i
  mutable std::vector<Cache> cache_;                        // by node index, grown on use
  mutable std::shared_ptr<const Bytes> encoded_;            // dropped by every change
  // Each leaf's encoding, with the node it was made from (kept alive, so never mistaken
  // for a later one): a commit changes a few leaves, and the next encoding copies the rest.
  struct LeafBytes {
    std::shared_ptr<const LeafNode> of;
    std::shared_ptr<const Bytes> bytes;
  };
  mutable std::vector<LeafBytes> leaf_bytes_;  // by leaf index
};

}  // namespace mls

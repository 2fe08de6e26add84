/*
 * Holds the public ratchet tree of an MLS group as one array of leaves and one of parents, and
 * builds, changes, hashes, checks and encodes it. Even node 2i is leaves_[i] and odd node 2i+1 is
 * parents_[i]. Nodes sit behind shared pointers, so copies of a tree can share them. Hashes,
 * resolutions and the encoding are computed on demand, even by const methods, and kept until touch
 * or resize_leaves drops them, so code that alters a node must also touch it. from_wire and decode
 * check the shape, while the verify methods are separate calls for the deeper rules.
 */
#include "mls/public_tree.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace mls {

namespace tm = tree_math;

namespace {

// These tags go into the encoding as well as the hash input of compute_hash and hash_without, so
// changing one breaks agreement with other members on both.
constexpr uint8_t kLeafType = 1;
constexpr uint8_t kParentType = 2;

// The smallest power of two whose tree holds `width` nodes.
uint32_t leaves_for_width(size_t width) {
  // Doubling gives widths of 1, 3, 7 and 15, so a list of 9 nodes needs 8 leaves. The list may be
  // shorter than the full width because trailing blanks are left off.
  uint32_t leaves = 1;
  while (tm::node_width(leaves) < width) leaves *= 2;
  return leaves;
}

bool less_bytes(BytesView a, BytesView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool same_bytes(BytesView a, BytesView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Whether any two of the keys are equal.
bool has_repeat(std::vector<BytesView>& keys) {
  // Sorting puts equal keys side by side, so one pass over neighbours finds a repeat. The caller's
  // vector comes back reordered.
  std::sort(keys.begin(), keys.end(), less_bytes);
  return std::adjacent_find(keys.begin(), keys.end(), same_bytes) != keys.end();
}

std::string node_text(NodeIndex node) { return "node " + std::to_string(node); }

}  // namespace

// ---- Construction and encoding.

Result<void> PublicTree::place(NodeIndex index, std::optional<Node> node) {
  // Appends instead of writing at index, so nodes have to be placed in order from 0 without gaps:
  // nodes 0, 1, 2 become leaf 0, parent 0, leaf 1. A blank is stored as null, and content of the
  // wrong kind for its position is an error.
  if (tm::is_leaf(index)) {
    std::shared_ptr<const LeafNode> leaf;
    if (node) {
      auto* l = std::get_if<LeafNode>(&node->value);
      if (!l) return fail("ratchet tree has a parent node at leaf " + node_text(index));
      leaf = std::make_shared<const LeafNode>(std::move(*l));
    }
    leaves_.push_back(std::move(leaf));
  } else {
    std::shared_ptr<const ParentNode> parent;
    if (node) {
      auto* p = std::get_if<ParentNode>(&node->value);
      if (!p) return fail("ratchet tree has a leaf node at parent " + node_text(index));
      parent = std::make_shared<const ParentNode>(std::move(*p));
    }
    parents_.push_back(std::move(parent));
  }
  return {};
}

namespace {

// The checks every received node list gets, once its nodes are placed.
Result<void> finish_shape(size_t nodes, bool last_blank, uint32_t max_leaves, uint32_t& leaves) {
  if (nodes == 0) return fail("ratchet tree is empty");
  // Blanks at the end are implied by rounding up to a full tree, so a list that spells them out is
  // refused.
  if (last_blank) return fail("ratchet tree ends with a blank node");
  leaves = leaves_for_width(nodes);
  // The rounded count needs its own check: with max_leaves 5, check_width lets 9 nodes through,
  // but those need a tree of 8 leaves.
  if (leaves > max_leaves) return fail("ratchet tree is too large");
  return {};
}

// A tree of n leaves has 2n - 1 nodes, so max_leaves 4 allows 7. decode calls this before it reads
// each node, which stops an overlong list early.
Result<void> check_width(size_t nodes, uint32_t max_leaves) {
  // A tree with more leaves than a leaf index can name cannot be represented.
  if (nodes > (size_t{1} << 31) || nodes > 2 * size_t{max_leaves} - 1) return fail("ratchet tree is too large");
  return {};
}

}  // namespace

// Has to run after resize_leaves, because the bound is the rounded leaf count and not the number
// of leaves received.
Result<void> PublicTree::check_unmerged_in_range() const {
  // Resolutions name unmerged leaves as nodes: keep every one inside the tree.
  for (size_t i = 0; i < parents_.size(); ++i) {
    if (!parents_[i]) continue;
    for (uint32_t l : parents_[i]->unmerged_leaves) {
      if (l >= leaf_count()) {
        return fail("unmerged leaf " + std::to_string(l) + " of " + node_text(static_cast<NodeIndex>(2 * i + 1)) +
                    " is outside the tree");
      }
    }
  }
  return {};
}

// Takes the list by value so its nodes can be moved out. Width and shape are settled before a node
// is placed, and resize_leaves then adds the blanks left off at the end.
Result<PublicTree> PublicTree::from_wire(const CipherSuite& suite, RatchetTree wire, uint32_t max_leaves) {
  auto& nodes = wire.nodes;
  MLS_TRY(check_width(nodes.size(), max_leaves));
  uint32_t leaves = 0;
  MLS_TRY(finish_shape(nodes.size(), !nodes.empty() && !nodes.back(), max_leaves, leaves));
  PublicTree tree(suite);
  tree.leaves_.reserve(leaves);
  tree.parents_.reserve(leaves - 1);
  for (size_t i = 0; i < nodes.size(); ++i) MLS_TRY(tree.place(static_cast<NodeIndex>(i), std::move(nodes[i])));
  tree.resize_leaves(leaves);
  MLS_TRY(tree.check_unmerged_in_range());
  return tree;
}

// Builds the same tree as from_wire, but straight from the bytes with no node list in between. The
// node count is known only when the input ends, so the shape checks follow the loop, and the
// arrays then ask to give back the spare room they grew.
Result<PublicTree> PublicTree::decode(const CipherSuite& suite, BytesView data, uint32_t max_leaves) {
  tls::Decoder outer(data);
  MLS_ASSIGN(list, outer.vector());
  MLS_TRY(outer.finish("trailing bytes after structure"));
  PublicTree tree(suite);
  size_t count = 0;
  bool last_blank = false;
  while (!list.empty()) {
    MLS_TRY(check_width(count + 1, max_leaves));
    std::optional<Node> node;
    MLS_TRY(tls::read_optional(list, node));
    last_blank = !node;
    MLS_TRY(tree.place(static_cast<NodeIndex>(count++), std::move(node)));
  }
  uint32_t leaves = 0;
  MLS_TRY(finish_shape(count, last_blank, max_leaves, leaves));
  tree.resize_leaves(leaves);
  tree.leaves_.shrink_to_fit();
  tree.parents_.shrink_to_fit();
  MLS_TRY(tree.check_unmerged_in_range());
  return tree;
}

RatchetTree PublicTree::to_wire() const {
  RatchetTree wire;
  auto& nodes = wire.nodes;
  // Starts from blanks for the full width, copies the occupied nodes in and cuts the blank tail,
  // which is the form finish_shape accepts. A tree with no occupied node gives an empty list,
  // which from_wire refuses.
  nodes.resize(node_width());
  for (uint32_t i = 0; i < leaf_count(); ++i) {
    if (leaves_[i]) nodes[tm::leaf_to_node(i)] = Node{*leaves_[i]};
  }
  for (uint32_t i = 0; i < parents_.size(); ++i) {
    if (parents_[i]) nodes[2 * i + 1] = Node{*parents_[i]};
  }
  while (!nodes.empty() && !nodes.back()) nodes.pop_back();
  return wire;
}

Bytes PublicTree::encode() const { return encoded(); }

// The reference points into encoded_, which the next change to the tree resets, so don't hold it
// across one. encode() returns a copy instead.
const Bytes& PublicTree::encoded() const {
  if (encoded_) return *encoded_;
  uint32_t width = node_width();
  while (width > 0 && is_blank(width - 1)) --width;
  leaf_bytes_.resize(leaf_count());
  tls::Encoder e;
  e.vector([&] {
    for (NodeIndex i = 0; i < width; ++i) {
      if (is_blank(i)) {
        // Lets go of the bytes and the leaf object kept for a slot that is now blank.
        if (tm::is_leaf(i) && tm::node_to_leaf(i) < leaf_count()) leaf_bytes_[tm::node_to_leaf(i)] = {};
        e.u8(0);
        continue;
      }
      e.u8(1);
      if (tm::is_leaf(i)) {
        e.u8(kLeafType);
        const LeafIndex l = tm::node_to_leaf(i);
        auto& kept = leaf_bytes_[l];
        // Bytes are reused while the slot holds the same LeafNode object. Comparing pointers is
        // enough: kept.of shares ownership, so the address can't be taken by another leaf, and
        // set_leaf makes a new object for each new value. After one leaf changes, the others need
        // no encoding.
        if (kept.of != leaves_[l] || !kept.bytes) {
          tls::Encoder one;
          tls_write(one, *leaves_[l]);
          kept = {leaves_[l], std::make_shared<const Bytes>(one.take())};
        }
        e.raw(*kept.bytes);
      } else {
        e.u8(kParentType);
        // Parents are written afresh, because own_parent can edit one in place and an unchanged
        // pointer would not show it.
        tls_write(e, *parents_[i / 2]);
      }
    }
  });
  encoded_ = std::make_shared<const Bytes>(e.take());
  return *encoded_;
}

// ---- Reading.

uint32_t PublicTree::member_count() const {
  return static_cast<uint32_t>(std::count_if(leaves_.begin(), leaves_.end(), [](const auto& l) { return l != nullptr; }));
}

bool PublicTree::is_blank(NodeIndex node) const {
  // A node past the end counts as blank, so callers may ask about it without a range check.
  if (node >= node_width()) return true;
  return tm::is_leaf(node) ? !leaves_[tm::node_to_leaf(node)] : !parents_[node / 2];
}

// The pointer is good until the slot is replaced; shared_leaf gives a share that outlives such a
// change.
const LeafNode* PublicTree::leaf(LeafIndex index) const {
  if (index >= leaf_count()) return nullptr;
  return leaves_[index].get();
}

std::shared_ptr<const LeafNode> PublicTree::shared_leaf(LeafIndex index) const {
  if (index >= leaf_count()) return nullptr;
  return leaves_[index];
}

const ParentNode* PublicTree::parent(NodeIndex node) const {
  if (tm::is_leaf(node) || node >= node_width()) return nullptr;
  return parents_[node / 2].get();
}

BytesView PublicTree::encryption_key(NodeIndex node) const {
  // An empty view stands for a blank node. Otherwise the view borrows from the node and must not
  // outlive it.
  if (is_blank(node)) return {};
  if (tm::is_leaf(node)) return leaves_[tm::node_to_leaf(node)]->encryption_key;
  return parents_[node / 2]->encryption_key;
}

std::optional<LeafIndex> PublicTree::find_leaf(const LeafNode& leaf_node) const {
  // Comparing encodings covers all encoded fields at once. The key comparison in the loop comes
  // first to spare encoding leaves that cannot match.
  Bytes wanted = mls::encode(leaf_node);
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    if (!leaves_[i] || leaves_[i]->encryption_key != leaf_node.encryption_key) continue;
    if (mls::encode(*leaves_[i]) == wanted) return i;
  }
  return std::nullopt;
}

// ---- Changes.

void PublicTree::resize_leaves(uint32_t leaves) {
  // Node numbers survive a resize by doubling or halving: going from 4 to 8 leaves keeps nodes 0
  // to 6 where they are, and the old root 3 becomes the left child of 7.
  encoded_.reset();
  leaves_.resize(leaves);
  parents_.resize(leaves == 0 ? 0 : leaves - 1);
  // Cached values of the nodes that stay describe unchanged subtrees; new nodes get
  // their entries when first used.
  if (cache_.size() > tm::node_width(leaves)) cache_.resize(tm::node_width(leaves));
}

// Growing the vector moves its entries, so a Cache reference must not be held across a call that
// may grow it. The hashes and resolutions behind the shared pointers stay where they are.
PublicTree::Cache& PublicTree::cache(NodeIndex node) const {
  if (cache_.size() <= node) cache_.resize(node_width());
  return cache_[node];
}

ParentNode& PublicTree::own_parent(NodeIndex node) {
  encoded_.reset();
  // The slot must not be blank, since it is dereferenced. Only encoded_ is dropped here; the
  // caller still has to touch the node, or stale hashes and resolutions remain.
  auto& slot = parents_[node / 2];
  // Shared with another copy of the tree: change a copy of our own.
  if (slot.use_count() > 1) slot = std::make_shared<const ParentNode>(*slot);
  return const_cast<ParentNode&>(*slot);
}

void PublicTree::touch(NodeIndex node) {
  encoded_.reset();
  // A node's hash feeds into those of its ancestors, so the whole way up to the root is cleared.
  // For leaf 2 of 4 that is nodes 4, 5 and 3; other subtrees keep their values, which makes the
  // next tree_hash cheap.
  NodeIndex top = root();
  while (true) {
    Cache& c = cache(node);
    c.hash.reset();
    c.resolution.reset();
    if (node == top) break;
    node = tm::parent_of(node);
  }
}

void PublicTree::set_leaf(LeafIndex index, std::optional<LeafNode> value) {
  // Makes a new object instead of editing the old one, so other copies of the tree keep their
  // leaf. The index must be inside the tree, and the parents above are left as they are.
  leaves_[index] = value ? std::make_shared<const LeafNode>(std::move(*value)) : nullptr;
  touch(tm::leaf_to_node(index));
}

void PublicTree::set_parent(NodeIndex node, std::optional<ParentNode> value) {
  parents_[node / 2] = value ? std::make_shared<const ParentNode>(std::move(*value)) : nullptr;
  touch(node);
}

LeafIndex PublicTree::add_leaf(LeafNode leaf_node) {
  // The leftmost blank slot is reused. If there is none, the tree doubles and index, taken before
  // the resize invalidates the iterator, is the first new slot: with 4 full leaves it is 4, in a
  // tree of 8.
  auto blank = std::find_if(leaves_.begin(), leaves_.end(), [](const auto& l) { return l == nullptr; });
  auto index = static_cast<LeafIndex>(blank - leaves_.begin());
  if (blank == leaves_.end()) resize_leaves(leaf_count() == 0 ? 1 : 2 * leaf_count());
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(index), leaf_count())) {
    if (!parents_[p / 2]) continue;
    // The new member does not hold the private keys of the parents above it, so each occupied one
    // lists it as unmerged and its resolution names it separately. lower_bound keeps the order
    // that verify_unmerged_leaves demands: adding 2 to {1, 5} gives {1, 2, 5}.
    auto& unmerged = own_parent(p).unmerged_leaves;
    unmerged.insert(std::lower_bound(unmerged.begin(), unmerged.end(), index), index);
  }
  // This touches the path up to the root, which also covers the parents edited in the loop.
  set_leaf(index, std::move(leaf_node));
  return index;
}

Result<void> PublicTree::update_leaf(LeafIndex index, LeafNode leaf_node) {
  if (!leaf(index)) return fail("update of a blank or missing leaf " + std::to_string(index));
  set_leaf(index, std::move(leaf_node));
  // The old keys above the leaf go with its old key. Until a commit fills the path again,
  // resolutions fall through to the children.
  blank_path(index);
  return {};
}

Result<void> PublicTree::remove_leaf(LeafIndex index) {
  if (!leaf(index)) return fail("removal of a blank or missing leaf " + std::to_string(index));
  set_leaf(index, std::nullopt);
  // Blanking the parents also removes their unmerged entries for this leaf. truncate has to come
  // last, since it looks for the blanks this removal leaves.
  blank_path(index);
  truncate();
  return {};
}

void PublicTree::blank_path(LeafIndex index) {
  NodeIndex node = tm::leaf_to_node(index);
  if (node >= node_width()) return;
  for (NodeIndex p : tm::direct_path(node, leaf_count())) parents_[p / 2].reset();
  touch(node);
}

void PublicTree::truncate() {
  while (leaf_count() > 1) {
    // Drops the right half while it has no member. With 8 leaves and members at 0 and 2, leaves 4
    // to 7 go, then leaf 2 stops the loop at 4. A tree without members shrinks to one blank leaf.
    uint32_t half = leaf_count() / 2;
    bool right_blank = std::none_of(leaves_.begin() + half, leaves_.end(), [](const auto& l) { return l != nullptr; });
    if (!right_blank) break;
    resize_leaves(half);
  }
}

// ---- Hashes and resolutions.

// One byte per node, 1 when its 32-byte hash follows.
Bytes PublicTree::encode_hashes() const {
  // Computes nothing: a hash that is not cached is marked 0, so call tree_hash first to have them
  // stored.
  const uint32_t width = node_width();
  tls::Encoder e;
  e.u32(width);
  for (NodeIndex n = 0; n < width; ++n) {
    const auto& h = n < cache_.size() ? cache_[n].hash : nullptr;
    e.u8(h && h->size() == 32 ? 1 : 0);
    if (h && h->size() == 32) e.raw(*h);
  }
  return e.take();
}

bool PublicTree::adopt_hashes(BytesView data, BytesView root_hash) const {
  const uint32_t width = node_width();
  tls::Decoder d(data);
  auto stored_width = d.u32();
  if (!stored_width || *stored_width != width || width == 0) return false;
  // Entries are gathered here first, so a false return leaves the cache as it was. An absent entry
  // stays null, and tree_hash computes it when asked.
  std::vector<std::shared_ptr<const Bytes>> hashes(width);
  for (NodeIndex n = 0; n < width; ++n) {
    auto present = d.u8();
    if (!present || *present > 1) return false;
    if (*present == 0) continue;
    auto h = d.raw(32);
    if (!h) return false;
    hashes[n] = std::make_shared<const Bytes>(h->begin(), h->end());
  }
  if (!d.finish("trailing bytes after node hashes")) return false;
  const auto& root_stored = hashes[root()];
  if (!root_stored || !std::ranges::equal(*root_stored, root_hash)) return false;
  cache(0);
  for (NodeIndex n = 0; n < width; ++n) cache_[n].hash = std::move(hashes[n]);
  return true;
}

const Bytes& PublicTree::tree_hash() const { return tree_hash(root()); }

// Works in turn with compute_hash, which asks this method for the children, so only nodes without
// a cached hash are computed. The reference holds until the node is touched.
const Bytes& PublicTree::tree_hash(NodeIndex node) const {
  if (!cache(node).hash) {
    Bytes h = compute_hash(node);
    cache(node).hash = std::make_shared<const Bytes>(std::move(h));  // compute_hash may have grown the cache
  }
  return *cache_[node].hash;
}

namespace {
template <typename T>
void write_node(tls::Encoder& e, const std::shared_ptr<const T>& node) {
  e.u8(node ? 1 : 0);
  if (node) tls_write(e, *node);
}
}  // namespace

Bytes PublicTree::compute_hash(NodeIndex node) const {
  tls::Encoder e;
  if (tm::is_leaf(node)) {
    e.u8(kLeafType);
    e.u32(tm::node_to_leaf(node));
    write_node(e, leaves_[tm::node_to_leaf(node)]);
  } else {
    // Children first: their hashes land in the cache before this node reads them.
    const Bytes& left = tree_hash(tm::left_of(node));
    // left stays valid even if this call grows the cache, as its bytes live behind a shared
    // pointer and not in the Cache entry.
    const Bytes& right = tree_hash(tm::right_of(node));
    e.u8(kParentType);
    write_node(e, parents_[node / 2]);
    e.opaque(left);
    e.opaque(right);
  }
  return suite_->hash(e.bytes());
}

Bytes PublicTree::hash_without(NodeIndex node, std::span<const LeafIndex> removed) const {
  // Gives the hash the subtree would have if the removed leaves were blank and not listed as
  // unmerged. Subtrees holding none of them use the cached hash; the altered hashes are not
  // cached, since they don't describe the real tree. The input layout must stay in step with
  // compute_hash.
  bool touches = std::any_of(removed.begin(), removed.end(),
                             [&](LeafIndex l) { return tm::in_subtree(node, tm::leaf_to_node(l)); });
  if (!touches) return tree_hash(node);
  tls::Encoder e;
  if (tm::is_leaf(node)) {
    // The removed leaf hashes as blank.
    e.u8(kLeafType);
    e.u32(tm::node_to_leaf(node));
    e.u8(0);
    return suite_->hash(e.bytes());
  }
  Bytes left = hash_without(tm::left_of(node), removed);
  Bytes right = hash_without(tm::right_of(node), removed);
  std::optional<ParentNode> value;
  if (parents_[node / 2]) value = *parents_[node / 2];
  if (value) {
    std::erase_if(value->unmerged_leaves, [&](uint32_t l) {
      return std::find(removed.begin(), removed.end(), l) != removed.end();
    });
  }
  e.u8(kParentType);
  tls::write_optional(e, value);
  e.opaque(left);
  e.opaque(right);
  return suite_->hash(e.bytes());
}

const std::vector<NodeIndex>& PublicTree::resolution(NodeIndex node) const {
  // Lists the nodes whose keys together reach the members below node. If node 3 is blank, node 1
  // is occupied with leaf 1 unmerged, node 5 is blank and leaf 2 is its one occupied leaf, the
  // result for 3 is {1, 2, 4}. A subtree with no occupied node gives an empty list.
  if (cache(node).resolution) return *cache_[node].resolution;
  std::vector<NodeIndex> res;
  if (tm::is_leaf(node)) {
    if (!is_blank(node)) res.push_back(node);
  } else if (const ParentNode* p = parent(node)) {
    res.reserve(1 + p->unmerged_leaves.size());
    res.push_back(node);
    for (uint32_t l : p->unmerged_leaves) res.push_back(tm::leaf_to_node(l));
  } else {
    const auto& left = resolution(tm::left_of(node));
    const auto& right = resolution(tm::right_of(node));
    res.reserve(left.size() + right.size());
    res.insert(res.end(), left.begin(), left.end());
    res.insert(res.end(), right.begin(), right.end());
  }
  cache_[node].resolution = std::make_shared<const std::vector<NodeIndex>>(std::move(res));
  return *cache_[node].resolution;
}

std::vector<NodeIndex> PublicTree::filtered_direct_path(LeafIndex index) const {
  std::vector<NodeIndex> out;
  if (index >= leaf_count()) return out;
  NodeIndex top = root();
  for (NodeIndex x = tm::leaf_to_node(index); x != top; x = tm::parent_of(x)) {
    // A parent is left out when the other side below it has nobody to encrypt to. With members at
    // leaves 0 and 2 of 4, leaf 0 skips node 1 and gets {3}.
    if (!resolution(tm::sibling_of(x)).empty()) out.push_back(tm::parent_of(x));
  }
  return out;
}

std::vector<NodeIndex> PublicTree::filtered_copath(LeafIndex index) const {
  std::vector<NodeIndex> out;
  if (index >= leaf_count()) return out;
  NodeIndex top = root();
  for (NodeIndex x = tm::leaf_to_node(index); x != top; x = tm::parent_of(x)) {
    NodeIndex s = tm::sibling_of(x);
    // Same walk and test as filtered_direct_path, so entry i here is the sibling below entry i
    // there.
    if (!resolution(s).empty()) out.push_back(s);
  }
  return out;
}

Bytes PublicTree::parent_hash(NodeIndex node, NodeIndex sibling) const {
  // The node must be occupied. Its unmerged leaves joined after its key was set, so those under
  // the sibling are taken out to get back the sibling hash of that moment.
  const ParentNode& p = *parents_[node / 2];
  std::vector<LeafIndex> removed;
  for (uint32_t l : p.unmerged_leaves) {
    if (tm::in_subtree(sibling, tm::leaf_to_node(l))) removed.push_back(l);
  }
  Bytes sibling_hash = removed.empty() ? tree_hash(sibling) : hash_without(sibling, removed);
  tls::Encoder e;
  e.opaque(p.encryption_key);
  e.opaque(p.parent_hash);
  e.opaque(sibling_hash);
  return suite_->hash(e.bytes());
}

// ---- Checks.

std::optional<BytesView> PublicTree::stored_parent_hash(NodeIndex node) const {
  if (is_blank(node)) return std::nullopt;  // an unmerged leaf of a forged tree
  if (tm::is_leaf(node)) {
    const LeafNode& l = *leaves_[tm::node_to_leaf(node)];
    // Only a leaf that came from a commit carries a parent hash to compare.
    if (l.leaf_node_source != LeafNodeSource::commit) return std::nullopt;
    return BytesView(l.parent_hash);
  }
  return BytesView(parents_[node / 2]->parent_hash);
}

std::optional<NodeIndex> PublicTree::parent_hash_candidate(NodeIndex node, NodeIndex child) const {
  // The descendant that may carry the link: the one node of the child's resolution that
  // is not among the parent's unmerged leaves there, all of which the resolution holds.
  std::vector<NodeIndex> res = resolution(child);
  std::vector<NodeIndex> unmerged;
  for (uint32_t l : parents_[node / 2]->unmerged_leaves) {
    if (tm::in_subtree(child, tm::leaf_to_node(l))) unmerged.push_back(tm::leaf_to_node(l));
  }
  // For node 7 with leaf 2 unmerged, child 3 may resolve to {3, 4}; taking away node 4 leaves 3 as
  // the candidate. The second size check below catches unmerged leaves that the resolution does
  // not hold.
  if (res.size() != unmerged.size() + 1) return std::nullopt;
  std::sort(res.begin(), res.end());
  std::sort(unmerged.begin(), unmerged.end());
  std::vector<NodeIndex> rest;
  std::set_difference(res.begin(), res.end(), unmerged.begin(), unmerged.end(), std::back_inserter(rest));
  if (rest.size() != 1) return std::nullopt;
  return rest.front();
}

Result<void> PublicTree::verify_parent_hashes() const {
  for (NodeIndex p = 1; p < node_width(); p += 2) {
    if (!parents_[p / 2]) continue;
    NodeIndex left = tm::left_of(p);
    NodeIndex right = tm::right_of(p);
    // The tree does not record from which side a parent was last set, so both are tried, and
    // exactly one must match.
    int links = 0;
    for (auto [child, sibling] : {std::pair{left, right}, std::pair{right, left}}) {
      auto d = parent_hash_candidate(p, child);
      if (!d) continue;
      auto stored = stored_parent_hash(*d);
      if (stored && same_bytes(*stored, parent_hash(p, sibling))) ++links;
    }
    if (links != 1) return fail("parent hash of " + node_text(p) + " is not valid");
  }
  return {};
}

Result<void> PublicTree::verify_unmerged_leaves() const {
  for (NodeIndex p = 1; p < node_width(); p += 2) {
    const ParentNode* node = parent(p);
    if (!node) continue;
    const auto& unmerged = node->unmerged_leaves;
    for (size_t i = 0; i < unmerged.size(); ++i) {
      uint32_t l = unmerged[i];
      // Strictly rising order also rules out duplicates.
      if (i > 0 && unmerged[i - 1] >= l) return fail("unmerged leaves of " + node_text(p) + " are not sorted");
      // The range test has to come first, as it guards the index into leaves_.
      if (l >= leaf_count() || !leaves_[l] || !tm::in_subtree(p, tm::leaf_to_node(l))) {
        return fail("unmerged leaf " + std::to_string(l) + " of " + node_text(p) + " is not a member below it");
      }
      // A commit that sets a key at x also replaces or blanks p above it, so a leaf still unmerged
      // at p must be unmerged at an occupied x too. Blank nodes in between are skipped.
      for (NodeIndex x = tm::parent_of(tm::leaf_to_node(l)); x != p; x = tm::parent_of(x)) {
        const ParentNode* between = parent(x);
        if (between && !std::binary_search(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), l)) {
          return fail("unmerged leaf " + std::to_string(l) + " of " + node_text(p) + " is missing at " +
                      node_text(x));
        }
      }
    }
  }
  return {};
}

Result<void> PublicTree::verify_unique_keys() const {
  // Encryption keys of leaves and parents share one list and signature keys have their own, so the
  // two kinds are not compared with each other.
  std::vector<BytesView> encryption;
  std::vector<BytesView> signature;
  for (const auto& l : leaves_) {
    if (!l) continue;
    encryption.push_back(l->encryption_key);
    signature.push_back(l->signature_key);
  }
  for (const auto& p : parents_) {
    if (p) encryption.push_back(p->encryption_key);
  }
  if (has_repeat(encryption)) return fail("an encryption key appears twice in the tree");
  if (has_repeat(signature)) return fail("a signature key appears twice in the tree");
  return {};
}

// ---- Update paths.

Result<Bytes> PublicTree::apply_path_keys(LeafIndex sender, std::span<const Bytes> public_keys) {
  if (!leaf(sender)) return fail("update path from a blank or missing leaf " + std::to_string(sender));
  std::vector<NodeIndex> path = filtered_direct_path(sender);
  if (path.size() != public_keys.size()) {
    return fail("update path has " + std::to_string(public_keys.size()) + " nodes, the filtered direct path " +
                std::to_string(path.size()));
  }
  // Both checks are done by now, so an error leaves the tree unchanged. Nodes on the direct path
  // that the filter left out stay blank.
  blank_path(sender);
  for (size_t i = 0; i < path.size(); ++i) {
    parents_[path[i] / 2] = std::make_shared<const ParentNode>(ParentNode{public_keys[i], {}, {}});
  }
  touch(tm::leaf_to_node(sender));
  // Parent hashes run from the root down: each node fixes the keys above it.
  Bytes above;
  NodeIndex sender_node = tm::leaf_to_node(sender);
  for (size_t i = path.size(); i-- > 0;) {
    NodeIndex p = path[i];
    // The topmost node gets an empty parent hash and each lower one the hash of the path node
    // above it. For the path {1, 3}, node 3 gets the empty value, node 1 the hash of 3, and the
    // hash of 1 is returned for the sender's leaf.
    own_parent(p).parent_hash = std::move(above);
    touch(p);
    // The sibling is the child that does not lead to the sender: for leaf 0 and p 3 it is node 5.
    NodeIndex toward = tm::in_subtree(tm::left_of(p), sender_node) ? tm::left_of(p) : tm::right_of(p);
    NodeIndex sibling = toward == tm::left_of(p) ? tm::right_of(p) : tm::left_of(p);
    above = parent_hash(p, sibling);
  }
  return above;
}

Result<void> PublicTree::merge_update_path(LeafIndex sender, const UpdatePath& path, bool joined) {
  if (path.leaf_node.leaf_node_source != LeafNodeSource::commit) {
    return fail("leaf node of an update path does not come from a commit");
  }
  const LeafNode* current = leaf(sender);
  if (!current) return fail("update path from a blank or missing leaf " + std::to_string(sender));
  if (!joined && current->encryption_key == path.leaf_node.encryption_key) {
    return fail("committer's leaf keeps its encryption key");
  }
  std::vector<Bytes> keys;
  keys.reserve(path.nodes.size() + 1);
  for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
  // The path's keys must be new to the tree and to each other.
  std::vector<BytesView> all(keys.begin(), keys.end());
  all.push_back(path.leaf_node.encryption_key);
  // A joiner's leaf is already in the tree with the path's own leaf key.
  NodeIndex own = tm::leaf_to_node(sender);
  for (NodeIndex x = 0; x < node_width(); ++x) {
    if (!is_blank(x) && !(joined && x == own)) all.push_back(encryption_key(x));
  }
  if (has_repeat(all)) return fail("update path repeats an encryption key of the tree");
  MLS_ASSIGN(leaf_parent_hash, apply_path_keys(sender, keys));
  // The path keys are already in the tree at this point, so this failure, unlike the earlier ones,
  // leaves it changed.
  if (leaf_parent_hash != path.leaf_node.parent_hash) {
    return fail("parent hash of the committer's leaf does not match its path");
  }
  // The leaf can go in last because the parent hashes cover the siblings of the path and not the
  // sender's own leaf.
  set_leaf(sender, path.leaf_node);
  return {};
}

}  // namespace mls

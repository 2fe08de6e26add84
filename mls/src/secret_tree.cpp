/*
 * Derives the per-message keys and nonces of an MLS epoch from its encryption secret, deleting
 * secrets as they are used up. SecretTree splits node secrets down to a leaf on first use and
 * swaps the leaf secret for two ratchets, handshake and application. SenderRatchet then moves
 * forward one generation at a time: next takes the following key, while get takes a given
 * generation and sets aside keys it passes. The write and read methods store and restore this
 * state and must agree on field order.
 */
#include "mls/secret_tree.h"

namespace mls {

Result<RatchetKey> SenderRatchet::derive_current() {
  // Reads the state without moving it, so step must follow once the key is taken, or the same
  // generation would be handed out again.
  if (!suite_) return fail("ratchet not initialised");
  if (exhausted_) return fail("ratchet generations exhausted");
  const auto& s = *suite_;
  MLS_ASSIGN(key, s.derive_tree_secret(secret_, "key", next_gen_, static_cast<uint16_t>(s.aead_key_size())));
  MLS_ASSIGN(nonce, s.derive_tree_secret(secret_, "nonce", next_gen_, static_cast<uint16_t>(s.aead_nonce_size())));
  return RatchetKey{next_gen_, std::move(key), std::move(nonce)};
}

Result<void> SenderRatchet::step() {
  MLS_ASSIGN(next, suite_->derive_tree_secret(secret_, "secret", next_gen_,
                                              static_cast<uint16_t>(suite_->hash_size())));
  secret_ = std::move(next);
  // After the last generation the counter stays put instead of wrapping to 0, and exhausted_ tells
  // that UINT32_MAX itself has been used.
  if (next_gen_ == UINT32_MAX)
    exhausted_ = true;
  else
    ++next_gen_;
  return {};
}

Result<RatchetKey> SenderRatchet::next() {
  MLS_ASSIGN(key, derive_current());
  MLS_TRY(step());
  return key;
}

Result<RatchetKey> SenderRatchet::get(uint32_t generation) {
  if (generation < next_gen_ || exhausted_) {
    auto it = skipped_.find(generation);
    if (it == skipped_.end()) return fail_stale("generation " + std::to_string(generation) + " already used or too old");
    // A key that was set aside is handed out once: it is moved out and its entry erased.
    RatchetKey key = std::move(it->second);
    skipped_.erase(it);
    return key;
  }
  if (generation - next_gen_ > limits_.maximum_forward_distance)
    return fail("generation " + std::to_string(generation) + " too far ahead");
  while (next_gen_ < generation) {
    // Only the keys that stay within the tolerance are worth deriving.
    if (generation - next_gen_ <= limits_.out_of_order_tolerance) {
      MLS_ASSIGN(skipped, derive_current());
      skipped_.emplace(next_gen_, std::move(skipped));
    }
    MLS_TRY(step());
  }
  MLS_ASSIGN(key, derive_current());
  MLS_TRY(step());
  // Older leftovers now fall outside the tolerance: in the same example, those below 8 go.
  while (!skipped_.empty() && skipped_.begin()->first + limits_.out_of_order_tolerance < generation)
    skipped_.erase(skipped_.begin());
  return key;
}

SecretTree::SecretTree(const CipherSuite& suite, SecretBytes encryption_secret, uint32_t leaf_count,
                       RatchetLimits limits)
    : suite_(&suite), leaf_count_(leaf_count), limits_(limits) {
  // Nodes are numbered as in the public tree, so the root of a tree of width w is w - 1: 3 leaves
  // round up to 4, with the root at 3.
  width_leaves_ = 1;
  while (width_leaves_ < leaf_count_) width_leaves_ <<= 1;
  nodes_.emplace(width_leaves_ - 1, std::move(encryption_secret));
}

Result<void> SecretTree::derive_leaf(uint32_t leaf) {
  if (!suite_) return fail("secret tree not initialised");
  if (leaf >= leaf_count_) return fail("leaf index " + std::to_string(leaf) + " outside the secret tree");
  const auto& s = *suite_;
  const auto nh = static_cast<uint16_t>(s.hash_size());
  uint32_t target = 2 * leaf;
  uint32_t node = width_leaves_ - 1;
  uint32_t half = width_leaves_ / 2;  // distance from a node to its children, halved at every level
  // For leaf 2 of 4 the target is node 4: node 3 splits into 1 and 5, then 5 splits into 4 and 6.
  // A node that is missing was split earlier, and the walk just goes on down.
  while (node != target) {
    if (auto it = nodes_.find(node); it != nodes_.end()) {
      MLS_ASSIGN(left, s.expand_with_label(it->second, "tree", base::as_bytes("left"), nh));
      MLS_ASSIGN(right, s.expand_with_label(it->second, "tree", base::as_bytes("right"), nh));
      // Once both children exist the parent secret must go, as it could derive again what is later
      // deleted below it.
      nodes_.erase(it);
      nodes_.emplace(node - half, std::move(left));
      nodes_.emplace(node + half, std::move(right));
    }
    node = target < node ? node - half : node + half;
    half /= 2;
  }
  auto it = nodes_.find(target);
  if (it == nodes_.end()) return fail("secret tree leaf already consumed");
  MLS_ASSIGN(hs, s.expand_with_label(it->second, "handshake", {}, nh));
  MLS_ASSIGN(app, s.expand_with_label(it->second, "application", {}, nh));
  // The ratchets now replace the leaf secret; keeping it would allow used keys to be derived
  // again.
  nodes_.erase(it);
  leaves_.emplace(leaf, LeafRatchets{SenderRatchet(s, std::move(hs), limits_), SenderRatchet(s, std::move(app), limits_)});
  return {};
}

Result<SenderRatchet*> SecretTree::ratchet(uint32_t leaf, RatchetType type) {
  // Ratchets are made on a leaf's first use. The pointer returned refers into leaves_.
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) {
    MLS_TRY(derive_leaf(leaf));
    it = leaves_.find(leaf);
  }
  return type == RatchetType::handshake ? &it->second.handshake : &it->second.application;
}

Result<RatchetKey> SecretTree::next(uint32_t leaf, RatchetType type) {
  MLS_ASSIGN(r, ratchet(leaf, type));
  return r->next();
}

Result<RatchetKey> SecretTree::get(uint32_t leaf, RatchetType type, uint32_t generation) {
  MLS_ASSIGN(r, ratchet(leaf, type));
  return r->get(generation);
}

}  // namespace mls

namespace mls {

namespace {

Result<SecretBytes> read_secret(tls::Decoder& d, size_t size) {
  MLS_ASSIGN(v, d.opaque_view());
  // The exact size is required because these values are used directly as ratchet secrets, keys and
  // nonces.
  if (v.size() != size) return fail("stored secret of the wrong size");
  return SecretBytes(v);
}

}  // namespace

void SenderRatchet::write(tls::Encoder& e) const {
  // The limits are not written here; SecretTree stores them once and passes them to each ratchet
  // on reading.
  e.opaque(secret_);
  e.u32(next_gen_);
  e.u8(exhausted_ ? 1 : 0);
  e.vector([&] {
    for (const auto& [gen, key] : skipped_) {
      e.u32(gen);
      e.opaque(key.key);
      e.opaque(key.nonce);
    }
  });
}

Result<SenderRatchet> SenderRatchet::read(const CipherSuite& suite, RatchetLimits limits, tls::Decoder& d) {
  MLS_ASSIGN(secret, read_secret(d, suite.hash_size()));
  SenderRatchet r(suite, std::move(secret), limits);
  MLS_ASSIGN(next, d.u32());
  MLS_ASSIGN(exhausted, d.u8());
  if (exhausted > 1) return fail("invalid stored ratchet");
  r.next_gen_ = next;
  r.exhausted_ = exhausted == 1;
  MLS_ASSIGN(skipped, d.vector());
  while (!skipped.empty()) {
    MLS_ASSIGN(gen, skipped.u32());
    MLS_ASSIGN(key, read_secret(skipped, suite.aead_key_size()));
    MLS_ASSIGN(nonce, read_secret(skipped, suite.aead_nonce_size()));
    // A skipped key belongs to a generation already passed. A key at or ahead of next_gen_ could
    // be derived a second time.
    if (gen >= r.next_gen_ && !r.exhausted_) return fail("stored skipped key ahead of its ratchet");
    r.skipped_.insert_or_assign(gen, RatchetKey{gen, std::move(key), std::move(nonce)});
  }
  return r;
}

void SecretTree::write(tls::Encoder& e) const {
  e.u32(leaf_count_);
  e.u32(limits_.out_of_order_tolerance);
  e.u32(limits_.maximum_forward_distance);
  e.vector([&] {
    for (const auto& [index, secret] : nodes_) {
      e.u32(index);
      e.opaque(secret);
    }
  });
  e.vector([&] {
    for (const auto& [leaf, r] : leaves_) {
      e.u32(leaf);
      r.handshake.write(e);
      r.application.write(e);
    }
  });
}

Result<SecretTree> SecretTree::read(const CipherSuite& suite, tls::Decoder& d) {
  MLS_ASSIGN(leaf_count, d.u32());
  MLS_ASSIGN(tolerance, d.u32());
  MLS_ASSIGN(distance, d.u32());
  // 2^31 is the largest power of two that fits in 32 bits, so no larger count can be rounded up to
  // a width.
  if (leaf_count > (uint32_t{1} << 31)) return fail("invalid stored secret tree");
  if (tolerance > kMaxOutOfOrderTolerance || distance > kMaxForwardDistance) {
    return fail("stored secret tree limits out of range");
  }
  SecretTree t(suite, SecretBytes(), leaf_count, {tolerance, distance});
  // The constructor put in a root entry. It has to go, or a root that was already split would seem
  // unused.
  t.nodes_.clear();
  // Computed in 64 bits because doubling a width of 2^31 does not fit in 32. Four leaves give 7,
  // so indices 0 to 6 pass.
  const uint64_t width = 2 * uint64_t{t.width_leaves_} - 1;
  MLS_ASSIGN(nodes, d.vector());
  while (!nodes.empty()) {
    MLS_ASSIGN(index, nodes.u32());
    MLS_ASSIGN(secret, read_secret(nodes, suite.hash_size()));
    if (index >= width) return fail("stored secret tree node out of range");
    t.nodes_.insert_or_assign(index, std::move(secret));
  }
  MLS_ASSIGN(leaves, d.vector());
  while (!leaves.empty()) {
    MLS_ASSIGN(leaf, leaves.u32());
    if (leaf >= leaf_count) return fail("stored secret tree leaf out of range");
    MLS_ASSIGN(hs, SenderRatchet::read(suite, t.limits_, leaves));
    MLS_ASSIGN(app, SenderRatchet::read(suite, t.limits_, leaves));
    t.leaves_.insert_or_assign(leaf, LeafRatchets{std::move(hs), std::move(app)});
  }
  return t;
}

}  // namespace mls

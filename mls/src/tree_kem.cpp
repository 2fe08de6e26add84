#include "mls/tree_kem.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/secure.h"

namespace mls {

namespace tm = tree_math;

namespace {

Result<HpkePrivateKey> node_key(const CipherSuite& suite, BytesView path_secret) {
  MLS_ASSIGN(node_secret, suite.derive_secret(path_secret, "node"));
  return suite.derive_key_pair(node_secret);
}

// The resolution of a copath node without the leaves added by the same commit.
std::vector<NodeIndex> recipients(const PublicTree& tree, NodeIndex copath_node, std::span<const LeafIndex> excluded) {
  std::vector<NodeIndex> out;
  for (NodeIndex r : tree.resolution(copath_node)) {
    bool skip = tm::is_leaf(r) && std::find(excluded.begin(), excluded.end(), tm::node_to_leaf(r)) != excluded.end();
    if (!skip) out.push_back(r);
  }
  return out;
}

}  // namespace

// ---- TreePrivateKey.

void TreePrivateKey::set_leaf(LeafIndex leaf, HpkePrivateKey leaf_key) {
  leaf_ = leaf;
  leaf_key_ = std::move(leaf_key);
}

const HpkePrivateKey* TreePrivateKey::private_key(NodeIndex node) const {
  if (node == tm::leaf_to_node(leaf_)) return leaf_key_.valid() ? &leaf_key_ : nullptr;
  auto it = path_.find(node);
  return it == path_.end() ? nullptr : &it->second.key;
}

std::optional<BytesView> TreePrivateKey::path_secret(NodeIndex node) const {
  auto it = path_.find(node);
  if (it == path_.end()) return std::nullopt;
  return it->second.path_secret.view();
}

std::optional<BytesView> TreePrivateKey::path_secret_for(LeafIndex other) const {
  return path_secret(tm::common_ancestor(tm::leaf_to_node(leaf_), tm::leaf_to_node(other)));
}

Result<const HpkePrivateKey*> TreePrivateKey::set_path_secret(const CipherSuite& suite, NodeIndex node,
                                                              BytesView secret) {
  if (tm::is_leaf(node)) return fail("path secret for leaf node " + std::to_string(node));
  MLS_ASSIGN(key, node_key(suite, secret));
  PathKey& stored = path_[node] = PathKey{SecretBytes(secret), std::move(key)};
  return &stored.key;
}

void TreePrivateKey::set_path_key(NodeIndex node, BytesView secret, HpkePrivateKey key) {
  path_[node] = PathKey{SecretBytes(secret), std::move(key)};
}

Result<void> TreePrivateKey::implant(const PublicTree& tree, NodeIndex node, BytesView secret) {
  const CipherSuite& suite = tree.suite();
  if (tree.is_blank(node)) return fail("path secret for blank node " + std::to_string(node));
  if (tm::is_leaf(node) || !tm::in_subtree(node, tm::leaf_to_node(leaf_))) {
    return fail("path secret for node " + std::to_string(node) + " off the own direct path");
  }
  SecretBytes current(secret);
  NodeIndex top = tree.root();
  for (NodeIndex x = node;; x = tm::parent_of(x)) {
    if (!tree.is_blank(x)) {
      MLS_ASSIGN(key, node_key(suite, current));
      if (!base::equal_ct(key.public_key(), tree.encryption_key(x))) {
        return fail("path secret does not give the public key of node " + std::to_string(x));
      }
      MLS_ASSIGN(next, suite.derive_secret(current, "path"));
      path_[x] = PathKey{std::move(current), std::move(key)};
      current = std::move(next);
    }
    if (x == top) break;
  }
  return {};
}

Result<void> TreePrivateKey::check_consistent(const PublicTree& tree) const {
  const LeafNode* own = tree.leaf(leaf_);
  if (!own) return fail("own leaf " + std::to_string(leaf_) + " is blank");
  if (leaf_key_.valid() && leaf_key_.public_key() != own->encryption_key) {
    return fail("own leaf key does not match the tree");
  }
  for (const auto& [node, pk] : path_) {
    if (tree.is_blank(node)) return fail("private key held for blank node " + std::to_string(node));
    if (!base::equal_ct(pk.key.public_key(), tree.encryption_key(node))) {
      return fail("private key of node " + std::to_string(node) + " does not match the tree");
    }
    if (!tm::in_subtree(node, tm::leaf_to_node(leaf_))) {
      return fail("private key held for node " + std::to_string(node) + " above another leaf");
    }
  }
  return {};
}

void TreePrivateKey::prune(const PublicTree& tree) {
  std::erase_if(path_, [&](const auto& entry) {
    const auto& [node, pk] = entry;
    return tree.is_blank(node) || !base::equal_ct(pk.key.public_key(), tree.encryption_key(node));
  });
}

Bytes TreePrivateKey::serialize() const {
  auto e = tls::Encoder::secret();
  e.u32(leaf_);
  e.opaque(leaf_key_.private_bytes());
  e.vector([&] {
    for (const auto& [node, pk] : path_) {
      e.u32(node);
      e.opaque(pk.path_secret);
    }
  });
  return e.take();
}

Result<TreePrivateKey> TreePrivateKey::deserialize(const CipherSuite& suite, BytesView data) {
  tls::Decoder d(data);
  TreePrivateKey out;
  MLS_ASSIGN(leaf, d.u32());
  MLS_ASSIGN(leaf_priv, d.opaque_view());
  out.leaf_ = leaf;
  if (!leaf_priv.empty()) {
    MLS_ASSIGN(key, suite.hpke_key(leaf_priv));
    out.leaf_key_ = std::move(key);
  }
  MLS_ASSIGN(list, d.vector());
  while (!list.empty()) {
    MLS_ASSIGN(node, list.u32());
    MLS_ASSIGN(secret, list.opaque_view());
    MLS_TRY(out.set_path_secret(suite, node, secret));
  }
  MLS_TRY(d.finish("trailing bytes after tree private key"));
  return out;
}

// ---- Creating and processing update paths.

std::vector<HpkePublicKeyBytes> path_recipient_keys(const PublicTree& tree, LeafIndex sender) {
  std::vector<HpkePublicKeyBytes> out;
  if (sender >= tree.leaf_count()) return out;
  out.reserve(tree.leaf_count());
  for (NodeIndex c : tree.filtered_copath(sender)) {
    for (NodeIndex r : tree.resolution(c)) {
      BytesView key = tree.encryption_key(r);
      if (key.size() != std::tuple_size_v<HpkePublicKeyBytes>) continue;
      std::copy(key.begin(), key.end(), out.emplace_back().begin());
    }
  }
  return out;
}

Result<CreatedPath> create_update_path(PublicTree& tree, LeafIndex sender, const SignaturePrivateKey& signer,
                                       GroupContext context, const UpdatePathOptions& options) {
  const CipherSuite& suite = tree.suite();
  const LeafNode* current = tree.leaf(sender);
  if (!current) return fail("update path from a blank or missing leaf " + std::to_string(sender));
  LeafNode leaf_node = options.leaf_template ? *options.leaf_template : *current;
  if (leaf_node.signature_key != signer.public_key()) {
    return fail("signer does not match the leaf's signature key");
  }

  std::vector<NodeIndex> path = tree.filtered_direct_path(sender);
  std::vector<NodeIndex> copath = tree.filtered_copath(sender);

  // path_secret[0] is fresh; each next one is derived from the one below.
  std::vector<SecretBytes> secrets;
  secrets.reserve(path.size() + 1);
  secrets.emplace_back(options.first_path_secret ? Bytes(options.first_path_secret->begin(),
                                                         options.first_path_secret->end())
                                                 : base::random_bytes(suite.hash_size()));
  CreatedPath out;
  out.private_key.set_leaf(sender, options.leaf_key         ? *options.leaf_key
                                   : options.ephemeral_keys ? options.ephemeral_keys->take()
                                                            : suite.generate_hpke_key());
  for (size_t i = 0; i < path.size(); ++i) {
    MLS_ASSIGN(next, suite.derive_secret(secrets[i], "path"));
    secrets.push_back(std::move(next));
  }
  // Each node's key pair costs a scalar multiplication, and none needs another's.
  std::vector<std::optional<Result<HpkePrivateKey>>> node_keys(path.size());
  auto derive = [&](size_t i) { node_keys[i] = node_key(suite, secrets[i]); };
  constexpr size_t kKeysWorthSpreading = 4;
  if (options.parallel_for && *options.parallel_for && path.size() >= kKeysWorthSpreading) {
    (*options.parallel_for)(path.size(), derive);
  } else {
    for (size_t i = 0; i < path.size(); ++i) derive(i);
  }
  std::vector<Bytes> public_keys;
  public_keys.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (!node_keys[i]) return fail("a path key was not derived");
    if (!*node_keys[i]) return std::unexpected(node_keys[i]->error());
    public_keys.push_back((*node_keys[i])->public_key());
    out.private_key.set_path_key(path[i], secrets[i], std::move(**node_keys[i]));
  }
  // The secret one past the root; with no path nodes, the fresh secret itself.
  out.commit_secret = std::move(secrets.back());

  MLS_ASSIGN(leaf_parent_hash, tree.apply_path_keys(sender, public_keys));
  leaf_node.encryption_key = out.private_key.leaf_key().public_key();
  leaf_node.leaf_node_source = LeafNodeSource::commit;
  leaf_node.lifetime = {};
  leaf_node.parent_hash = std::move(leaf_parent_hash);
  MLS_TRY(sign_leaf_node(suite, signer, leaf_node, context.group_id, sender));
  tree.set_leaf(sender, leaf_node);

  context.tree_hash = tree.tree_hash();
  Bytes context_bytes = mls::encode(context);
  out.path.leaf_node = std::move(leaf_node);
  out.path.nodes.resize(path.size());
  // Every (path node, recipient) pair first, in order; then the encryptions, which touch
  // nothing shared and may run side by side.
  struct Job {
    size_t node;
    NodeIndex recipient;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < path.size(); ++i) {
    out.path.nodes[i].encryption_key = public_keys[i];
    for (NodeIndex r : recipients(tree, copath[i], options.excluded)) jobs.push_back({i, r});
  }
  std::vector<std::optional<Result<HpkeCiphertext>>> sealed(jobs.size());
  std::vector<std::optional<HpkeEncapsulation>> made;
  if (options.ephemeral_keys) {
    std::vector<BytesView> to(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) to[k] = tree.encryption_key(jobs[k].recipient);
    made = options.ephemeral_keys->take_for(to);
  }
  auto seal = [&](size_t k) {
    BytesView to = tree.encryption_key(jobs[k].recipient);
    const SecretBytes& secret = secrets[jobs[k].node];
    if (!options.ephemeral_keys) {
      sealed[k] = suite.encrypt_with_label(to, "UpdatePathNode", context_bytes, secret);
    } else if (made[k]) {
      sealed[k] = suite.encrypt_with_label(*made[k], "UpdatePathNode", context_bytes, secret);
    } else {
      sealed[k] = suite.encrypt_with_label(options.ephemeral_keys->take(), to, "UpdatePathNode", context_bytes, secret);
    }
  };
  constexpr size_t kWorthSpreading = 32;
  if (options.parallel_for && *options.parallel_for && jobs.size() >= kWorthSpreading) {
    (*options.parallel_for)(jobs.size(), seal);
  } else {
    for (size_t k = 0; k < jobs.size(); ++k) seal(k);
  }
  for (size_t k = 0; k < jobs.size(); ++k) {
    if (!sealed[k]) return fail("a path secret was not encrypted");
    if (!*sealed[k]) return std::unexpected(sealed[k]->error());
    out.path.nodes[jobs[k].node].encrypted_path_secret.push_back(std::move(**sealed[k]));
  }
  out.context = std::move(context);
  return out;
}

Result<SecretBytes> decap_update_path(const PublicTree& tree, TreePrivateKey& private_key, LeafIndex sender,
                                      const UpdatePath& path, const GroupContext& context,
                                      std::span<const LeafIndex> excluded) {
  const CipherSuite& suite = tree.suite();
  std::vector<NodeIndex> fdp = tree.filtered_direct_path(sender);
  std::vector<NodeIndex> copath = tree.filtered_copath(sender);
  if (path.nodes.size() != fdp.size()) return fail("update path length does not match the filtered direct path");
  NodeIndex own = tm::leaf_to_node(private_key.leaf());
  auto at = std::find_if(copath.begin(), copath.end(), [&](NodeIndex c) { return tm::in_subtree(c, own); });
  if (at == copath.end()) return fail("own leaf is not reached by the update path");
  auto first = static_cast<size_t>(at - copath.begin());

  std::vector<NodeIndex> res = recipients(tree, copath[first], excluded);
  const auto& cts = path.nodes[first].encrypted_path_secret;
  if (cts.size() != res.size()) return fail("update path node has the wrong number of encrypted path secrets");
  size_t slot = 0;
  const HpkePrivateKey* recipient_key = nullptr;
  for (; slot < res.size() && !recipient_key; ++slot) recipient_key = private_key.private_key(res[slot]);
  if (!recipient_key) return fail("no private key for the update path's recipients");

  Bytes context_bytes = mls::encode(context);
  MLS_ASSIGN(plain, suite.decrypt_with_label(*recipient_key, "UpdatePathNode", context_bytes, cts[slot - 1]));
  SecretBytes secret(std::move(plain));
  TreePrivateKey updated = private_key;
  for (size_t i = first; i < fdp.size(); ++i) {
    MLS_ASSIGN(key, updated.set_path_secret(suite, fdp[i], secret));
    if (!base::equal_ct(key->public_key(), path.nodes[i].encryption_key)) {
      return fail("decrypted path secret does not give the key of node " + std::to_string(fdp[i]));
    }
    MLS_ASSIGN(next, suite.derive_secret(secret, "path"));
    secret = std::move(next);
  }
  updated.prune(tree);
  private_key = std::move(updated);
  return secret;
}

}  // namespace mls

#pragma once
// TreeKEM: the private keys a member holds in the tree, creating an UpdatePath for
// a commit and processing one received in a commit.
#include <functional>
#include <map>
#include <span>

#include "mls/crypto.h"
#include "mls/key_stock.h"
#include "mls/public_tree.h"
#include "mls/types.h"

namespace mls {

// The private view of the tree from one member's leaf: the leaf's HPKE private key
// and the path secrets (with their derived key pairs) of parent nodes above it.
class TreePrivateKey {
 public:
  TreePrivateKey() = default;
  TreePrivateKey(LeafIndex leaf, HpkePrivateKey leaf_key) : leaf_(leaf), leaf_key_(std::move(leaf_key)) {}

  LeafIndex leaf() const { return leaf_; }
  const HpkePrivateKey& leaf_key() const { return leaf_key_; }
  void set_leaf(LeafIndex leaf, HpkePrivateKey leaf_key);

  // The private key for a node: the leaf's for the own leaf node, else a parent's.
  const HpkePrivateKey* private_key(NodeIndex node) const;
  // The path secret of a parent node, for a Welcome's path_secret.
  std::optional<BytesView> path_secret(NodeIndex node) const;
  // The path secret a Welcome gives leaf `other`: the one at the lowest common ancestor.
  std::optional<BytesView> path_secret_for(LeafIndex other) const;
  // Sets a parent node's path secret and the key pair derived from it; gives that key pair.
  Result<const HpkePrivateKey*> set_path_secret(const CipherSuite& suite, NodeIndex node, BytesView path_secret);
  // The same with the node's key pair derived from `path_secret` already.
  void set_path_key(NodeIndex node, BytesView path_secret, HpkePrivateKey key);

  // Sets the path secret at `node` and derives the secrets of the non-blank nodes
  // above it (a Welcome's path_secret at the lowest common ancestor with the
  // committer); each derived public key must match the tree's.
  Result<void> implant(const PublicTree& tree, NodeIndex node, BytesView path_secret);
  // Every key held must belong to a non-blank node of the tree with the same public key.
  Result<void> check_consistent(const PublicTree& tree) const;
  // Drops the secrets of nodes that are blank or carry another key in the tree.
  void prune(const PublicTree& tree);

  // Own encoding for storage: leaf index, leaf private key, (node, path secret) list.
  Bytes serialize() const;
  static Result<TreePrivateKey> deserialize(const CipherSuite& suite, BytesView data);

 private:
  struct PathKey {
    SecretBytes path_secret;
    HpkePrivateKey key;
  };
  LeafIndex leaf_ = 0;
  HpkePrivateKey leaf_key_;
  std::map<NodeIndex, PathKey> path_;
};

// What the committer gets from creating an UpdatePath.
struct CreatedPath {
  UpdatePath path;
  // The committer's private view of the new tree (new leaf key, new path secrets).
  TreePrivateKey private_key;
  SecretBytes commit_secret;
  // The provisional group context with the new tree hash, as used for encryption.
  GroupContext context;
};

struct UpdatePathOptions {
  // Fields of the new leaf other than its keys, source and parent hash (credential,
  // capabilities, extensions, signature key); the current leaf when absent.
  const LeafNode* leaf_template = nullptr;
  // Leaves added by the same commit; their keys get no path secret.
  std::span<const LeafIndex> excluded;
  // For known-answer tests: the first path secret and the new leaf key. Random otherwise.
  std::optional<BytesView> first_path_secret;
  const HpkePrivateKey* leaf_key = nullptr;
  // Spreads the path's key derivations and the encryptions of its secrets over the
  // caller's threads when set: a sparse tree of a thousand members asks for nearly a
  // thousand encryptions.
  const std::function<void(size_t count, const std::function<void(size_t)>& body)>* parallel_for = nullptr;
  // Where the encryptions' key encapsulations made ahead, or else their ephemeral keys,
  // and the new leaf key come from when set; made on the spot otherwise.
  HpkeKeyStock* ephemeral_keys = nullptr;
};

// Creates an UpdatePath from `sender` in `tree` (the commit's proposals already
// applied) and merges it: new leaf and path keys, parent hashes, signed leaf. The
// path secrets are encrypted under `context` with its tree_hash set to the new tree's.
// On failure the tree may be part-changed: commit into a staged copy.
Result<CreatedPath> create_update_path(PublicTree& tree, LeafIndex sender, const SignaturePrivateKey& signer,
                                       GroupContext context, const UpdatePathOptions& options = {});

// The public keys an UpdatePath from `sender` in `tree` as it stands would encrypt to:
// those that encapsulations made ahead are most worth making for.
std::vector<HpkePublicKeyBytes> path_recipient_keys(const PublicTree& tree, LeafIndex sender);

// Decrypts the path secret of a received UpdatePath already merged into `tree`
// (`PublicTree::merge_update_path`), with `context` carrying the merged tree's hash.
// Updates `private_key` with the new path secrets and returns the commit secret.
Result<SecretBytes> decap_update_path(const PublicTree& tree, TreePrivateKey& private_key, LeafIndex sender,
                                      const UpdatePath& path, const GroupContext& context,
                                      std::span<const LeafIndex> excluded = {});

}  // namespace mls

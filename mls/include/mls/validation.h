#pragma once
// Validation of leaf nodes, key packages and whole ratchet trees received from others.
#include <cstdint>
#include <functional>
#include <optional>

#include "mls/crypto.h"
#include "mls/public_tree.h"
#include "mls/types.h"

namespace mls {

// Runs body(i) for every i in [0, count), possibly on several threads at once (the
// caller's thread pool behind it), and returns when all are done.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& body)>;

// Whether the list holds two extensions of one type.
bool has_duplicate_extensions(const std::vector<Extension>& extensions);
// Whether the leaf's capabilities cover every extension of the list that is not a default one.
bool supports_extensions(const LeafNode& leaf, const std::vector<Extension>& extensions);

// Checks that do not depend on a leaf's place in a tree.
struct LeafNodeCheck {
  // The source the leaf must have; any source when absent (a leaf of a received tree).
  std::optional<LeafNodeSource> source;
  // Signature context of update and commit leaves.
  BytesView group_id;
  LeafIndex leaf_index = 0;
  // Seconds since the Unix epoch: key_package leaves must be within their lifetime.
  // Not checked when absent.
  std::optional<uint64_t> now;
  // Longest accepted not_after - not_before of key_package leaves, in seconds.
  std::optional<uint64_t> max_lifetime;
  // Seconds of clock difference allowed at either end of the lifetime.
  uint64_t clock_skew = 0;
  // The group's required_capabilities, if it has that extension.
  const RequiredCapabilities* required = nullptr;
};

// Signature, source, lifetime, supported extensions and credential type, and the
// group's required capabilities.
Result<void> validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafNodeCheck& check);

// Checks of a leaf that joins the tree (an Add) or replaces leaf `replacing` (an
// Update or a commit's path): its credential type is supported by every member and
// it supports every credential type in use; its signature and encryption keys are
// used by no other member; a replacing leaf brings a new encryption key.
Result<void> validate_leaf_in_tree(const PublicTree& tree, const LeafNode& leaf,
                                   std::optional<LeafIndex> replacing = std::nullopt);

struct KeyPackageCheck {
  ProtocolVersion version = ProtocolVersion::mls10;
  std::optional<uint64_t> now;
  std::optional<uint64_t> max_lifetime;
  uint64_t clock_skew = 0;
  const RequiredCapabilities* required = nullptr;
};

// Version and cipher suite, the leaf node as a key_package leaf, the package's
// signature, an init key that differs from the leaf's encryption key, and no extension
// type twice.
Result<void> validate_key_package(const CipherSuite& suite, const KeyPackage& key_package,
                                  const KeyPackageCheck& check = {});

struct TreeCheck {
  BytesView group_id;
  // The tree hash the tree must have (a GroupInfo's); always compared.
  BytesView tree_hash;
  std::optional<uint64_t> now;
  std::optional<uint64_t> max_lifetime;
  const RequiredCapabilities* required = nullptr;
  // Leaf checks (one signature each) run through this when set.
  const ParallelFor* parallel_for = nullptr;
};

// The checks of a tree received when joining: tree hash, parent hashes of every
// non-blank parent, every leaf, unmerged leaves and unique keys.
Result<void> validate_tree(const PublicTree& tree, const TreeCheck& check);

}  // namespace mls

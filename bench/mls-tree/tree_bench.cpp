// Costs of the tree side of a commit in large groups: staging copy, creating an
// UpdatePath, merging and decrypting a received one, and validating a joined tree.
#include <benchmark/benchmark.h>

#include <map>

#include "mls/tree_kem.h"
#include "mls/validation.h"

namespace {

const mls::CipherSuite& suite() { return **mls::cipher_suite(mls::kX25519Aes128GcmSha256Ed25519); }

// Index i means the same member in the tree's leaves, in signers and in keys.
struct Fixture {
  mls::PublicTree tree{suite()};
  std::vector<mls::SignaturePrivateKey> signers;
  std::vector<mls::TreePrivateKey> keys;
  mls::GroupContext context;
};

// n members whose commits have set every parent node, as in a group that has run a while.
const Fixture& group(uint32_t n) {
  // Each size is built once and shared. References to map elements stay good when other sizes are
  // added, so callers may keep theirs.
  static std::map<uint32_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Fixture& f = cache[n];
  f.context.group_id = base::to_bytes("bench-group");
  for (uint32_t i = 0; i < n; ++i) {
    auto signer = suite().generate_signature_key();
    auto leaf_key = suite().generate_hpke_key();
    mls::LeafNode leaf;
    leaf.encryption_key = leaf_key.public_key();
    leaf.signature_key = signer.public_key();
    leaf.credential = mls::Credential::basic(base::to_bytes("member-" + std::to_string(i)));
    leaf.capabilities = {{1}, {1}, {}, {}, {1}};
    // The widest possible range, so no leaf expires.
    leaf.lifetime = {0, ~uint64_t{0}};
    (void)mls::sign_leaf_node(suite(), signer, leaf, {}, 0);
    f.tree.add_leaf(leaf);
    f.signers.push_back(std::move(signer));
    f.keys.emplace_back(i, std::move(leaf_key));
  }
  // Each lowest parent has an even leaf on its left, so commits by the even leaves reach every
  // parent. Later commits replace keys higher up that earlier committers held, which leaves only
  // the last one, leaf 8 of 10 or 998 of 1000, with keys for its whole path.
  for (uint32_t i = 0; i < n; i += 2) {
    auto created = mls::create_update_path(f.tree, i, f.signers[i], f.context);
    f.keys[i] = std::move(created->private_key);
  }
  return f;
}

void BM_StageAndCreatePath(benchmark::State& state) {
  const Fixture& f = group(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Creating a path changes the tree it is given, so each round needs its own copy, and the copy
    // is part of the cost measured.
    mls::PublicTree staged = f.tree;
    auto created = mls::create_update_path(staged, 4, f.signers[4], f.context);
    benchmark::DoNotOptimize(created);
  }
}

void BM_StageMergeAndDecap(benchmark::State& state) {
  const Fixture& f = group(static_cast<uint32_t>(state.range(0)));
  // The path is made once, on a separate copy, so f.tree stays at the state before the commit for
  // each round to merge into.
  mls::PublicTree committed = f.tree;
  auto created = mls::create_update_path(committed, 4, f.signers[4], f.context);
  // The last committer: its private keys match the whole tree.
  uint32_t receiver = (f.tree.member_count() - 1) & ~1u;
  for (auto _ : state) {
    mls::PublicTree staged = f.tree;
    auto merged = staged.merge_update_path(4, created->path);
    mls::GroupContext ctx = f.context;
    // Taken after the merge: the path secrets are encrypted under a context with the new tree's
    // hash, and the old hash would make decryption fail.
    ctx.tree_hash = staged.tree_hash();
    mls::TreePrivateKey key = f.keys[receiver];
    auto secret = mls::decap_update_path(staged, key, 4, created->path, ctx);
    if (!merged || !secret) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(secret);
  }
}

void BM_ValidateJoinedTree(benchmark::State& state) {
  const Fixture& f = group(static_cast<uint32_t>(state.range(0)));
  base::Bytes encoded = f.tree.encode();
  for (auto _ : state) {
    auto tree = mls::PublicTree::decode(suite(), encoded);
    mls::TreeCheck check;
    check.group_id = f.context.group_id;
    // Comes from the original tree, so the decoded copy has to hash to the same value.
    check.tree_hash = f.tree.tree_hash();
    auto ok = mls::validate_tree(*tree, check);
    if (!ok) state.SkipWithError(ok.error().text.c_str());
    benchmark::DoNotOptimize(ok);
  }
}

// Sizes must be at least 5, because leaf 4 is the committer.
BENCHMARK(BM_StageAndCreatePath)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageMergeAndDecap)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateJoinedTree)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

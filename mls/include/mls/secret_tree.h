#pragma once
// The secret tree and the per-sender hash ratchets of one epoch.
#include <map>
#include <optional>

#include "mls/crypto.h"
#include "mls/tls.h"

namespace mls {

enum class RatchetType { handshake, application };

struct RatchetKey {
  uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

// How far a receiver follows a sender that skips ahead, and how many skipped keys it keeps.
// Upper bounds of the limits, so that no stored or configured value makes a receiver
// derive or keep keys without end.
inline constexpr uint32_t kMaxOutOfOrderTolerance = 1024;
inline constexpr uint32_t kMaxForwardDistance = uint32_t{1} << 16;

struct RatchetLimits {
  // Keys of generations up to this many below the newest one seen stay available.
  uint32_t out_of_order_tolerance = 5;
  // A message may be at most this many generations ahead of the next expected one.
  uint32_t maximum_forward_distance = 1000;
};

// One hash ratchet. Keys are handed out once; earlier unused keys are kept within the limits.
class SenderRatchet {
 public:
  SenderRatchet() = default;
  SenderRatchet(const CipherSuite& suite, SecretBytes secret, RatchetLimits limits)
      : suite_(&suite), secret_(std::move(secret)), limits_(limits) {}

  // The key for the next generation, for sending.
  Result<RatchetKey> next();
  // The key for a received generation; each generation is returned only once.
  Result<RatchetKey> get(uint32_t generation);
  uint32_t next_generation() const { return next_gen_; }

  // The ratchet's state, secrets included, for the storage of a group.
  void write(tls::Encoder& e) const;
  static Result<SenderRatchet> read(const CipherSuite& suite, RatchetLimits limits, tls::Decoder& d);

 private:
  Result<RatchetKey> derive_current();
  Result<void> step();

  const CipherSuite* suite_ = nullptr;
  SecretBytes secret_;  // ratchet secret of generation next_gen_
  uint32_t next_gen_ = 0;
  bool exhausted_ = false;
  RatchetLimits limits_;
  std::map<uint32_t, RatchetKey> skipped_;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const CipherSuite& suite, SecretBytes encryption_secret, uint32_t leaf_count,
             RatchetLimits limits = {});

  uint32_t leaf_count() const { return leaf_count_; }
  // The ratchet of a leaf, derived from the tree on first use.
  Result<SenderRatchet*> ratchet(uint32_t leaf, RatchetType type);
  Result<RatchetKey> next(uint32_t leaf, RatchetType type);
  Result<RatchetKey> get(uint32_t leaf, RatchetType type, uint32_t generation);

  // The tree's state, secrets included, for the storage of a group.
  void write(tls::Encoder& e) const;
  static Result<SecretTree> read(const CipherSuite& suite, tls::Decoder& d);

 private:
  Result<void> derive_leaf(uint32_t leaf);

  struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
  };
  const CipherSuite* suite_ = nullptr;
  uint32_t leaf_count_ = 0;
  uint32_t width_leaves_ = 0;  // leaf_count_ rounded up to a power of two
  RatchetLimits limits_;
  std::map<uint32_t, SecretBytes> nodes_;  // node secrets not yet consumed
  std::map<uint32_t, LeafRatchets> leaves_;
};

}  // namespace mls

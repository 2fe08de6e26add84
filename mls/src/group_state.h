#pragma once
// One epoch of a group as this member holds it, and its storage encoding.
#include <map>
#include <string_view>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/secret_tree.h"
#include "mls/tree_kem.h"

namespace mls {

class EpochState {
 public:
  const CipherSuite* suite = nullptr;
  GroupContext context;
  PublicTree tree;
  TreePrivateKey keys;
  // Joiner, welcome and encryption secrets are not kept: the secret tree holds what is
  // left of the last.
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  // Leaf keys of Update proposals this member sent, by public key, until committed.
  std::map<Bytes, SecretBytes, BytesLess> update_keys;
  // Resumption PSKs of earlier epochs, by epoch.
  std::map<uint64_t, SecretBytes> resumption_psks;

  LeafIndex own_leaf() const { return keys.leaf(); }

  // Everything but the public tree and the secret tree.
  void encode_core(tls::Encoder& e) const;
  static Result<EpochState> decode_core(tls::Decoder& d);
  SecretBytes encode_secret_tree() const;
  Result<void> decode_secret_tree(BytesView data);
  // The whole state in one string (a pending commit's next epoch).
  SecretBytes encode_all() const;
  static Result<EpochState> decode_all(BytesView data);
};

}  // namespace mls

#pragma once
// The one place where a client's MLS state lives: a map of byte strings under a
// reader-writer lock. Everything the library keeps (signature key pairs, key package
// private keys, group states) is an entry here, in a versioned encoding of ours, so a
// caller can persist the whole state by copying the map and restore it by putting it back.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"

namespace mls {

using base::Bytes;
using base::BytesView;

// Orders byte strings as text does (std::less on byte vectors trips a false warning of
// g++ 12 at -O3).
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
           std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

// A signature key pair as the storage keeps it: the scheme (RFC 9420 SignatureScheme),
// the public key and the private key in the scheme's raw form (for Ed25519 the seed).
struct StoredSignatureKeyPair {
  uint16_t scheme = 0;
  Bytes public_key;
  base::SecretBytes private_key;
};

// The private half of a key package this client built, found by the key package's
// reference (RFC 9420 section 5.2).
struct StoredKeyPackage {
  Bytes key_package;               // the KeyPackage's wire encoding
  base::SecretBytes init_private;  // HPKE private key of init_key
  base::SecretBytes encryption_private;  // HPKE private key of the leaf's encryption_key
  bool last_resort = false;
};

class StorageProvider {
 public:
  using Map = std::map<Bytes, Bytes, BytesLess>;

  StorageProvider() = default;
  StorageProvider(const StorageProvider&) = delete;
  StorageProvider& operator=(const StorageProvider&) = delete;
  ~StorageProvider();

  // Raw entries: each call takes the lock for itself.
  void put(BytesView key, BytesView value);
  std::optional<Bytes> get(BytesView key) const;
  bool contains(BytesView key) const;
  bool erase(BytesView key);
  size_t size() const;

  // Runs f over the whole map under the read lock (a consistent view for a snapshot).
  void read_all(const std::function<void(const Map&)>& f) const;
  // Replaces the whole map under the write lock; the old values are wiped.
  void replace_all(Map entries);

  // Signature key pairs, found by public key and scheme.
  void store_signature_key_pair(const StoredSignatureKeyPair& pair);
  std::optional<StoredSignatureKeyPair> read_signature_key_pair(BytesView public_key,
                                                                uint16_t scheme) const;
  bool delete_signature_key_pair(BytesView public_key, uint16_t scheme);

  // Key packages' private keys, found by the key package reference.
  void store_key_package(BytesView ref, const StoredKeyPackage& kp);
  std::optional<StoredKeyPackage> read_key_package(BytesView ref) const;
  bool delete_key_package(BytesView ref);
  // References of every stored key package (to find the one a Welcome is for).
  std::vector<Bytes> key_package_refs() const;

  // A group's whole state, saved and loaded by group id. The bytes are the group's own
  // encoding; the storage wraps them with its version.
  void save_group(BytesView group_id, BytesView state);
  std::optional<Bytes> load_group(BytesView group_id) const;
  // Whether a group state is stored under the id, without copying it.
  bool has_group(BytesView group_id) const;
  bool delete_group(BytesView group_id);

  // External pre-shared keys by id (RFC 9420 section 8.4).
  void store_psk(BytesView psk_id, BytesView secret);
  std::optional<base::SecretBytes> read_psk(BytesView psk_id) const;

 private:
  std::optional<Bytes> get_versioned(BytesView key) const;
  void put_versioned(BytesView key, BytesView body);

  mutable std::shared_mutex mutex_;
  Map map_;
};

}  // namespace mls

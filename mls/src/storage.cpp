#include "mls/storage.h"

#include <mutex>

#include "base/endian.h"

namespace mls {
namespace {

// Every value we write starts with this version byte, so that a later layout can be told
// apart from this one.
constexpr uint8_t kFormatVersion = 1;

enum class Kind : uint8_t { SignatureKey = 1, KeyPackage = 2, Group = 3, Psk = 4 };

// Keys: "mls/" + kind byte + the kind's own identifying bytes.
Bytes make_key(Kind kind, BytesView id, std::optional<uint16_t> scheme = std::nullopt) {
  Bytes k = base::to_bytes("mls/");
  k.push_back(static_cast<uint8_t>(kind));
  if (scheme) {
    k.push_back(static_cast<uint8_t>(*scheme >> 8));
    k.push_back(static_cast<uint8_t>(*scheme));
  }
  base::append(k, id);
  return k;
}

void put_field(base::Writer& w, BytesView v) {
  w.u32_be(static_cast<uint32_t>(v.size()));
  w.bytes(v);
}

std::optional<Bytes> take_field(base::Reader& r) {
  auto n = r.u32_be();
  if (!n) return std::nullopt;
  return r.copy(*n);
}

void wipe_value(Bytes& v) { base::secure_zero(v); }

}  // namespace

StorageProvider::~StorageProvider() {
  for (auto& [k, v] : map_) wipe_value(v);
}

void StorageProvider::put(BytesView key, BytesView value) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = map_.try_emplace(Bytes(key.begin(), key.end()));
  if (!inserted) wipe_value(it->second);
  it->second.assign(value.begin(), value.end());
}

std::optional<Bytes> StorageProvider::get(BytesView key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool StorageProvider::contains(BytesView key) const {
  std::shared_lock lock(mutex_);
  return map_.find(Bytes(key.begin(), key.end())) != map_.end();
}

bool StorageProvider::erase(BytesView key) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return false;
  wipe_value(it->second);
  map_.erase(it);
  return true;
}

size_t StorageProvider::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

void StorageProvider::read_all(const std::function<void(const Map&)>& f) const {
  std::shared_lock lock(mutex_);
  f(map_);
}

void StorageProvider::replace_all(Map entries) {
  std::unique_lock lock(mutex_);
  for (auto& [k, v] : map_) wipe_value(v);
  map_ = std::move(entries);
}

std::optional<Bytes> StorageProvider::get_versioned(BytesView key) const {
  auto v = get(key);
  if (!v || v->empty() || (*v)[0] != kFormatVersion) {
    if (v) wipe_value(*v);
    return std::nullopt;
  }
  return v;
}

void StorageProvider::put_versioned(BytesView key, BytesView body) {
  Bytes value;
  value.reserve(body.size() + 1);
  value.push_back(kFormatVersion);
  base::append(value, body);
  put(key, value);
  wipe_value(value);
}

void StorageProvider::store_signature_key_pair(const StoredSignatureKeyPair& pair) {
  base::Writer w;
  put_field(w, pair.public_key);
  put_field(w, pair.private_key.view());
  Bytes body = w.take();
  put_versioned(make_key(Kind::SignatureKey, pair.public_key, pair.scheme), body);
  wipe_value(body);
}

std::optional<StoredSignatureKeyPair> StorageProvider::read_signature_key_pair(
    BytesView public_key, uint16_t scheme) const {
  auto v = get_versioned(make_key(Kind::SignatureKey, public_key, scheme));
  if (!v) return std::nullopt;
  base::Reader r(BytesView(*v).subspan(1));
  auto pub = take_field(r);
  auto priv = take_field(r);
  std::optional<StoredSignatureKeyPair> out;
  if (pub && priv && r.empty() && *pub == Bytes(public_key.begin(), public_key.end())) {
    out = StoredSignatureKeyPair{scheme, std::move(*pub), base::SecretBytes(std::move(*priv))};
  } else if (priv) {
    wipe_value(*priv);
  }
  wipe_value(*v);
  return out;
}

bool StorageProvider::delete_signature_key_pair(BytesView public_key, uint16_t scheme) {
  return erase(make_key(Kind::SignatureKey, public_key, scheme));
}

void StorageProvider::store_key_package(BytesView ref, const StoredKeyPackage& kp) {
  base::Writer w;
  put_field(w, kp.key_package);
  put_field(w, kp.init_private.view());
  put_field(w, kp.encryption_private.view());
  w.u8(kp.last_resort ? 1 : 0);
  Bytes body = w.take();
  put_versioned(make_key(Kind::KeyPackage, ref), body);
  wipe_value(body);
}

std::optional<StoredKeyPackage> StorageProvider::read_key_package(BytesView ref) const {
  auto v = get_versioned(make_key(Kind::KeyPackage, ref));
  if (!v) return std::nullopt;
  base::Reader r(BytesView(*v).subspan(1));
  auto kp = take_field(r);
  auto init = take_field(r);
  auto enc = take_field(r);
  auto flag = r.u8();
  std::optional<StoredKeyPackage> out;
  if (kp && init && enc && flag && *flag <= 1 && r.empty()) {
    out = StoredKeyPackage{std::move(*kp), base::SecretBytes(std::move(*init)),
                           base::SecretBytes(std::move(*enc)), *flag == 1};
  } else {
    if (init) wipe_value(*init);
    if (enc) wipe_value(*enc);
  }
  wipe_value(*v);
  return out;
}

bool StorageProvider::delete_key_package(BytesView ref) {
  return erase(make_key(Kind::KeyPackage, ref));
}

std::vector<Bytes> StorageProvider::key_package_refs() const {
  Bytes prefix = make_key(Kind::KeyPackage, {});
  std::vector<Bytes> refs;
  std::shared_lock lock(mutex_);
  for (auto it = map_.lower_bound(prefix); it != map_.end(); ++it) {
    const Bytes& k = it->first;
    if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) break;
    refs.emplace_back(k.begin() + static_cast<std::ptrdiff_t>(prefix.size()), k.end());
  }
  return refs;
}

void StorageProvider::save_group(BytesView group_id, BytesView state) {
  put_versioned(make_key(Kind::Group, group_id), state);
}

std::optional<Bytes> StorageProvider::load_group(BytesView group_id) const {
  auto v = get_versioned(make_key(Kind::Group, group_id));
  if (!v) return std::nullopt;
  v->erase(v->begin());
  return v;
}

bool StorageProvider::has_group(BytesView group_id) const { return contains(make_key(Kind::Group, group_id)); }

bool StorageProvider::delete_group(BytesView group_id) {
  return erase(make_key(Kind::Group, group_id));
}

void StorageProvider::store_psk(BytesView psk_id, BytesView secret) {
  put_versioned(make_key(Kind::Psk, psk_id), secret);
}

std::optional<base::SecretBytes> StorageProvider::read_psk(BytesView psk_id) const {
  auto v = get_versioned(make_key(Kind::Psk, psk_id));
  if (!v) return std::nullopt;
  base::SecretBytes out(BytesView(*v).subspan(1));
  wipe_value(*v);
  return out;
}

}  // namespace mls

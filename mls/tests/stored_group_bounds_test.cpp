// A stored group state is outside input once it has been on disk: a setting it carries
// that no group could use is refused when loading, before anything is sized by it.
#include <gtest/gtest.h>

#include "mls/group.h"
#include "mls/key_package_builder.h"

namespace {

using base::Bytes;
using namespace mls;

const CipherSuite& suite() { return **cipher_suite(kX25519Aes128GcmSha256Ed25519); }

CreateGroupOptions options(uint32_t padding) {
  CreateGroupOptions o;
  o.config.padding = padding;
  o.capabilities = default_capabilities(suite().id());
  o.lifetime = lifetime_from_now(3600, 86400);
  return o;
}

// The group's core part: key "mls/", kind 3, the id, part 0, the id's length; the value
// starts with the storage's version byte, the layout byte, then the two wire-format bytes
// and the padding.
void set_stored_padding(StorageProvider& storage, const Bytes& gid, uint32_t padding) {
  Bytes key = base::to_bytes("mls/\x03");
  base::append(key, gid);
  key.push_back(0);
  for (int i = 3; i >= 0; --i) key.push_back(static_cast<uint8_t>(gid.size() >> (8 * i)));
  auto value = storage.get(key);
  ASSERT_TRUE(value);
  ASSERT_GE(value->size(), 8u);
  for (int i = 0; i < 4; ++i) (*value)[4 + i] = static_cast<uint8_t>(padding >> (8 * (3 - i)));
  storage.put(key, *value);
}

TEST(StoredGroup, PaddingBlockIsBoundedWhenCreatedAndWhenLoaded) {
  auto signer = suite().generate_signature_key();
  const auto credential = Credential::basic(base::to_bytes("a"));
  StorageProvider storage;
  EXPECT_FALSE(Group::create(storage, suite(), signer, credential, options((1u << 16) + 1)));
  auto g = Group::create(storage, suite(), signer, credential, options(1u << 16));
  ASSERT_TRUE(g) << g.error().text;
  const Bytes gid = g->group_id();
  auto reloaded = Group::load(storage, gid);
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  auto ct = reloaded->encrypt_application(signer, base::as_bytes("padded"));
  ASSERT_TRUE(ct) << ct.error().text;
  EXPECT_GE(encode(*ct).size(), 1u << 16);

  // A state that asks for 4 GiB blocks sized a 4 GiB buffer for the next message.
  set_stored_padding(storage, gid, 0xFFFFFFF0u);
  auto refused = Group::load(storage, gid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "stored group: padding block too large");
}

}  // namespace

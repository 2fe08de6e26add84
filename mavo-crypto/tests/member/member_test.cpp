#include "mavo/crypto/member.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <ctime>
#include <thread>

#include "base/endian.h"
#include "mavo/crypto/tree_memo.h"
#include "mls/key_package_builder.h"

namespace {

using base::Bytes;
using base::BytesView;
using namespace mavo::crypto;

SigningKey account_key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return ed25519_signing_key(seed);
}

// One device of an account.
struct Device {
  explicit Device(uint8_t account, std::string id = {})
      : key(account_key(account)),
        member(*Member::create(id.empty() ? account_id(key.public_key()) : id, key)) {}
  SigningKey key;
  Member member;
  std::optional<mls::Group> group;
  Bytes kp() { return *member.build_key_package(); }
  const std::string& id() const { return member.identity; }
};

void expect_kind(const CryptoError& e, CryptoError::Kind kind, std::string_view detail = {}) {
  EXPECT_EQ(e.kind(), kind) << e.message();
  if (!detail.empty()) {
    EXPECT_EQ(e.detail(), detail);
  }
}

// Decrypts at `to` what `from` sends.
std::string relay(Device& from, Device& to, const std::string& text) {
  auto ct = from.member.encrypt_message(*from.group, base::as_bytes(text));
  if (!ct) return "encrypt failed: " + ct.error().message();
  auto rx = to.member.process_message(*to.group, *ct);
  if (!rx) return "decrypt failed: " + rx.error().message();
  return base::to_string(rx->application_data);
}

void apply_commit(Device& d, BytesView commit) {
  auto rx = d.member.process_message(*d.group, commit);
  ASSERT_TRUE(rx) << rx.error().message();
  ASSERT_TRUE(rx->staged_commit);
  ASSERT_TRUE(d.member.merge_commit(*d.group, std::move(*rx->staged_commit)));
}

void add(Device& adder, Device& peer, std::vector<Device*> others = {}) {
  auto out = adder.member.add_peer(*adder.group, peer.id(), peer.kp());
  ASSERT_TRUE(out) << out.error().message();
  for (Device* o : others) apply_commit(*o, out->first);
  auto g = peer.member.join_welcome(out->second);
  ASSERT_TRUE(g) << g.error().message();
  peer.group.emplace(std::move(*g));
}

TEST(MemberScenario, ThreeDevicesCreateAddTalkRemoveRestore) {
  Device a(1), b(2), c(3);
  auto g = a.member.create_group();
  ASSERT_TRUE(g) << g.error().message();
  a.group.emplace(std::move(*g));
  EXPECT_EQ(a.group->members().size(), 1u);

  add(a, b);
  EXPECT_EQ(relay(a, b, "hi b"), "hi b");
  EXPECT_EQ(relay(b, a, "hi a"), "hi a");
  add(b, c, {&a});  // a member who joined by Welcome adds the next one
  EXPECT_EQ(relay(c, a, "from c"), "from c");
  EXPECT_EQ(relay(a, c, "to c"), "to c");
  auto ids = group_members(*a.group);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(base::to_string(ids[2]), c.id());
  EXPECT_EQ(member_signature_key(*a.group, base::as_bytes(c.id())), c.member.signature_key);

  // Snapshot and restore every device, then go on in the same group.
  Bytes gid = a.group->group_id();
  for (Device* d : {&a, &b, &c}) {
    Bytes snap = *d->member.snapshot();
    Bytes sig_pub = d->member.signature_key;
    d->group.reset();
    auto restored = Member::restore(d->id(), sig_pub, snap);
    ASSERT_TRUE(restored) << restored.error().message();
    d->member = std::move(*restored);
    auto loaded = d->member.load_group(gid);
    ASSERT_TRUE(loaded) << loaded.error().message();
    d->group.emplace(std::move(*loaded));
  }
  EXPECT_EQ(relay(b, c, "after restore"), "after restore");

  // a removes b; c follows; b is out and can neither send nor read.
  auto commit = a.member.remove_member(*a.group, base::as_bytes(b.id()));
  ASSERT_TRUE(commit) << commit.error().message();
  auto decoded = mls::decode_mls_message_prefix(*commit);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->wire_format(), mls::WireFormat::private_message);
  apply_commit(c, *commit);
  apply_commit(b, *commit);
  EXPECT_FALSE(b.group->is_active());
  auto refused = b.member.encrypt_message(*b.group, base::as_bytes("x"));
  ASSERT_FALSE(refused);
  expect_kind(refused.error(), CryptoError::GroupOperation);
  auto secret = a.member.encrypt_message(*a.group, base::as_bytes("secret"));
  ASSERT_TRUE(secret);
  EXPECT_FALSE(b.member.process_message(*b.group, *secret));
  EXPECT_EQ(c.member.process_message(*c.group, *secret)->application_data, base::to_bytes("secret"));
  EXPECT_EQ(group_members(*a.group).size(), 2u);
}

TEST(MemberScenario, RemovingAnIdentityRemovesEveryDeviceOfIt) {
  Device a(1), b1(2), b2(2);
  ASSERT_EQ(b1.id(), b2.id());
  a.group.emplace(*a.member.create_group());
  add(a, b1);
  add(a, b2, {&b1});
  uint64_t epoch = a.group->epoch();
  auto commit = a.member.remove_member(*a.group, base::as_bytes(b1.id()));
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(a.group->epoch(), epoch + 1);
  EXPECT_EQ(group_members(*a.group).size(), 1u);
  apply_commit(b2, *commit);
  EXPECT_FALSE(b2.group->is_active());

  auto missing = a.member.remove_member(*a.group, base::as_bytes(b1.id()));
  ASSERT_FALSE(missing);
  expect_kind(missing.error(), CryptoError::GroupOperation, "member not in group");
  EXPECT_EQ(a.group->epoch(), epoch + 1);
  // Removing oneself is refused by the group.
  auto self = a.member.remove_member(*a.group, base::as_bytes(a.id()));
  ASSERT_FALSE(self);
  expect_kind(self.error(), CryptoError::GroupOperation);
}

TEST(MemberAddPeer, RefusesKeyPackagesThatAreNotThePeers) {
  Device a(1), b(2), other(3);
  a.group.emplace(*a.member.create_group());
  Bytes kb = b.kp();
  std::string lower = b.id();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));

  Bytes broken = kb;
  broken[broken.size() - 5] ^= 1;  // inside the KeyPackage's signature
  Bytes wrapped = mls::encode(mls::MlsMessage{mls::ProtocolVersion::mls10, *mls::decode<mls::KeyPackage>(kb)});

  struct Case {
    const char* name;
    std::string peer;
    Bytes kp;
    CryptoError::Kind kind;
    std::string detail_prefix;
  };
  const Case cases[] = {
      {"empty", b.id(), {}, CryptoError::Serialization, ""},
      {"another account", b.id(), other.kp(), CryptoError::PeerMismatch, ""},
      {"letter case", lower, kb, CryptoError::PeerMismatch, ""},
      {"prefix", b.id().substr(0, 20), kb, CryptoError::PeerMismatch, ""},
      {"broken signature", b.id(), broken, CryptoError::GroupOperation, "invalid key package: "},
  };
  for (const auto& c : cases) {
    auto r = a.member.add_peer(*a.group, c.peer, c.kp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().detail().rfind(c.detail_prefix, 0), 0u) << c.name;
    EXPECT_EQ(a.group->epoch(), 0u) << c.name;
  }
  auto w = a.member.add_peer(*a.group, b.id(), wrapped);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().kind() == CryptoError::Serialization || w.error().kind() == CryptoError::GroupOperation);

  // A key package with trailing bytes is fine, and the group moves on.
  Bytes padded = kb;
  padded.insert(padded.end(), {1, 2, 3});
  auto ok = a.member.add_peer(*a.group, b.id(), padded);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(a.group->epoch(), 1u);
  EXPECT_FALSE(a.group->has_pending_commit());
  auto welcome = mls::decode_mls_message_prefix(ok->second);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->wire_format(), mls::WireFormat::welcome);
}

TEST(MemberAddPeer, CertificateMustBindTheDeviceKey) {
  Device a(1), b(2);
  a.group.emplace(*a.member.create_group());
  // b's credential carries a certificate made for another device key.
  MemberCredential mc = *decode_credential(b.member.credential.identity);
  mc.device_certificate = sign_device_cert(b.key, Bytes(32, 7));
  b.member.credential = mls::Credential::basic(encode_credential(mc));
  auto r = a.member.add_peer(*a.group, b.id(), b.kp());
  ASSERT_FALSE(r);
  expect_kind(r.error(), CryptoError::InvalidDeviceCertificate);
}

// A group made by hand with the library, to reach Welcomes the Member would never make.
struct HandMadeGroup {
  mls::StorageProvider storage;
  mls::SignaturePrivateKey signer;
  std::optional<mls::Group> group;

  HandMadeGroup(mls::Credential credential, bool ratchet_tree) {
    signer = (*mls::cipher_suite(1))->generate_signature_key();
    auto o = member_group_options();
    o.config.ratchet_tree_extension = ratchet_tree;
    o.capabilities.credentials = {1, 2};
    group.emplace(*mls::Group::create(storage, **mls::cipher_suite(1), signer, credential, o));
  }
  Bytes welcome_for(Device& d) {
    mls::KeyPackageOptions o;
    o.capabilities = member_group_options().capabilities;
    o.capabilities.credentials = {1, 2};
    o.lifetime = mls::lifetime_from_now(60, 3600);
    auto kp = mls::build_key_package(**mls::cipher_suite(1), *d.member.provider, d.member.key_pair,
                                     d.member.credential, o);
    auto out = group->add_members(signer, std::span(&*kp, 1));
    return mls::encode(*out->welcome);
  }
};

TEST(MemberJoin, RefusedWelcomesLeaveNoGroupState) {
  Device b(2);
  mls::Credential x509{mls::CredentialType::x509, {}, {Bytes{1, 2, 3}}};
  mls::Credential lowerhex = mls::Credential::basic(encode_credential(
      {base::to_bytes(std::string(64, 'a')), account_key(9).public_key(),
       sign_device_cert(account_key(9), Bytes(32, 1))}));
  Device stranger(4);
  mls::Credential bad_cert = mls::Credential::basic(encode_credential(
      {base::to_bytes(stranger.id()), stranger.key.public_key(), sign_device_cert(stranger.key, Bytes(32, 5))}));

  struct Case {
    const char* name;
    mls::Credential creator;
    bool tree;
    CryptoError::Kind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"x509 member", x509, true, CryptoError::GroupOperation, "Wrong credential type."},
      {"hex identity of another key", lowerhex, true, CryptoError::PeerMismatch, ""},
      {"certificate for another key", bad_cert, true, CryptoError::InvalidDeviceCertificate, ""},
      {"no ratchet tree", b.member.credential, false, CryptoError::GroupOperation, ""},
  };
  for (const auto& c : cases) {
    HandMadeGroup h(c.creator, c.tree);
    Bytes welcome = h.welcome_for(b);
    size_t entries = b.member.provider->size();
    auto r = b.member.join_welcome(welcome);
    ASSERT_FALSE(r) << c.name;
    expect_kind(r.error(), c.kind, c.detail);
    EXPECT_EQ(b.member.provider->size(), entries) << c.name;  // nothing stored, key package kept
    EXPECT_FALSE(b.member.load_group(h.group->group_id())) << c.name;
  }
}

TEST(MemberJoin, DecodingFailures) {
  Device a(1), b(2);
  a.group.emplace(*a.member.create_group());
  auto empty = b.member.join_welcome({});
  ASSERT_FALSE(empty);
  expect_kind(empty.error(), CryptoError::Serialization);
  auto app = a.member.encrypt_message(*a.group, base::as_bytes("x"));
  auto wrong = b.member.join_welcome(*app);
  ASSERT_FALSE(wrong);
  expect_kind(wrong.error(), CryptoError::UnexpectedMessageType);

  // A Welcome with trailing bytes is fine; one for a key package we lack is not.
  auto out = a.member.add_peer(*a.group, b.id(), b.kp());
  ASSERT_TRUE(out);
  Device stranger(3);
  auto notours = stranger.member.join_welcome(out->second);
  ASSERT_FALSE(notours);
  expect_kind(notours.error(), CryptoError::GroupOperation);
  Bytes padded = out->second;
  padded.push_back(0);
  EXPECT_TRUE(b.member.join_welcome(padded));
}

// ---- Snapshots

Bytes entry(BytesView k, BytesView v) {
  base::Writer w;
  w.u64_be(k.size()).bytes(k).u64_be(v.size()).bytes(v);
  return w.take();
}

TEST(MemberSnapshot, RoundTripKeepsEverything) {
  Device a(1);
  Bytes snap = *a.member.snapshot();
  EXPECT_EQ(a.member.provider->size(), 2u);  // the key pair and the binding
  auto r = Member::restore("someone else", a.member.signature_key, snap);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->identity, "someone else");
  EXPECT_EQ(r->credential, a.member.credential);
  EXPECT_EQ(r->key_pair.public_key(), a.member.key_pair.public_key());
  EXPECT_EQ(*r->snapshot(), snap);  // the map is ordered, so the bytes repeat

  // Extra bytes after the entries are ignored; a later duplicate key wins.
  Bytes extra = snap;
  extra.push_back(9);
  EXPECT_TRUE(Member::restore(a.id(), a.member.signature_key, extra));
  store_account_binding(*a.member.provider, base::to_bytes("XXXX"));
  store_account_binding(*a.member.provider, a.member.credential.identity);
  EXPECT_EQ(a.member.provider->size(), 2u);
}

TEST(MemberSnapshot, DamagedSnapshotsFailWithoutLargeAllocations) {
  Device a(1);
  Bytes good = *a.member.snapshot();
  Bytes huge_key = {0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes huge_value = {0, 0, 0, 0, 0, 0, 0, 1};
  base::append(huge_value, entry(base::to_bytes("k"), {}));
  std::fill(huge_value.end() - 8, huge_value.end(), 0xFF);
  Bytes more = good;
  more[7] += 1;  // count promises one more entry
  Bytes short_value(good.begin(), good.end() - 1);

  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"seven bytes", Bytes(7, 0)},
      {"empty map", Bytes(8, 0)},
      {"key length 2^64-1", huge_key},
      {"value length 2^64-1", huge_value},
      {"count too high", more},
      {"last value short", short_value},
  };
  for (const auto& [name, snap] : cases) {
    auto r = Member::restore(a.id(), a.member.signature_key, snap);
    ASSERT_FALSE(r) << name;
    expect_kind(r.error(), CryptoError::IdentityRestore);
  }
  auto other_key = Member::restore(a.id(), Bytes(32, 1), good);
  ASSERT_FALSE(other_key);
  expect_kind(other_key.error(), CryptoError::IdentityRestore);

  // A binding with a wrong magic is the credential decoder's error.
  Bytes wrong_magic = a.member.credential.identity;
  wrong_magic[0] = 'X';
  store_account_binding(*a.member.provider, wrong_magic);
  auto bad = Member::restore(a.id(), a.member.signature_key, *a.member.snapshot());
  ASSERT_FALSE(bad);
  expect_kind(bad.error(), CryptoError::GroupOperation, "not a mavo credential");
}

TEST(MemberCredentials, BasicOnly) {
  mls::Credential x509{mls::CredentialType::x509, {}, {Bytes{1}}};
  auto r = decode_basic_credential(x509);
  ASSERT_FALSE(r);
  expect_kind(r.error(), CryptoError::GroupOperation, "Wrong credential type.");
  EXPECT_FALSE(credential_identity(x509));
  EXPECT_FALSE(credential_identity(mls::Credential::basic(base::to_bytes("MTC1"))));
}

TEST(MemberGroups, FreshGroupsDiffer) {
  Device a(1);
  auto g1 = a.member.create_group();
  auto g2 = a.member.create_group();
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->group_id().size(), 16u);
  EXPECT_NE(g1->group_id(), g2->group_id());
  EXPECT_EQ(g1->epoch(), 0u);
  EXPECT_EQ(g1->own_leaf_index(), 0u);
  auto m1 = a.member.encrypt_message(*g1, {});
  auto m2 = a.member.encrypt_message(*g1, {});
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(*m1, *m2);
  EXPECT_EQ(mls::decode_mls_message_prefix(*m1)->wire_format(), mls::WireFormat::private_message);
}

// The members are kept per tree: a commit taken back and another one made in its place
// reaches the same epoch with another tree, and is answered from that tree.
TEST(MemberGroups, MembersFollowTheTreeThroughARollback) {
  Device a(1), b(2), c(3), d(4);
  a.group.emplace(*a.member.create_group());
  add(a, b);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& id : group_members(*a.group)) out.push_back(base::to_string(id));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id(), b.id()}));
  mls::StorageProvider::Map saved;
  a.member.provider->read_all([&](const mls::StorageProvider::Map& m) { saved = m; });
  const Bytes gid = a.group->group_id();
  ASSERT_TRUE(a.member.add_peer(*a.group, c.id(), c.kp()));
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id(), b.id(), c.id()}));
  a.member.provider->replace_all(std::move(saved));
  a.group.emplace(*a.member.load_group(gid));
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id(), b.id()}));
  ASSERT_TRUE(a.member.add_peer(*a.group, d.id(), d.kp()));
  EXPECT_EQ(a.group->epoch(), 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id(), b.id(), d.id()}));
}

// A leaf's value is worked out once per node, and a node made in the place of one that
// died is not answered with the dead one's value.
TEST(MemberGroups, ALeafMemoAnswersOnlyForTheNodeItSaw) {
  LeafMemo<int> memo;
  int made = 0;
  auto make = [&](const mls::LeafNode& l) { return ++made * 1000 + static_cast<int>(l.signature_key.size()); };
  auto node = [](size_t key_bytes) {
    mls::LeafNode n;
    n.signature_key = Bytes(key_bytes, 1);
    return n;
  };
  auto first = std::make_shared<const mls::LeafNode>(node(7));
  EXPECT_EQ(memo.get(first, make), 1007);
  EXPECT_EQ(memo.get(first, make), 1007);
  // Same content, another node: worked out again.
  EXPECT_EQ(memo.get(std::make_shared<const mls::LeafNode>(node(7)), make), 2007);
  // Two nodes, one after the other, at one address.
  alignas(mls::LeafNode) unsigned char place[sizeof(mls::LeafNode)];
  auto at_place = [&](size_t key_bytes) {
    return std::shared_ptr<const mls::LeafNode>(new (place) mls::LeafNode(node(key_bytes)),
                                                [](const mls::LeafNode* l) { l->~LeafNode(); });
  };
  auto dead = at_place(5);
  EXPECT_EQ(memo.get(dead, make), 3005);
  dead.reset();
  auto reborn = at_place(3);
  EXPECT_EQ(memo.get(reborn, make), 4003);
}

// ---- Hardening

const mls::CipherSuite& suite() { return **mls::cipher_suite(mls::kX25519Aes128GcmSha256Ed25519); }

Bytes key_package_lasting(Device& d, mls::Lifetime lifetime) {
  mls::KeyPackageOptions o;
  o.capabilities = member_group_options().capabilities;
  o.lifetime = lifetime;
  return mls::encode(*mls::build_key_package(suite(), *d.member.provider, d.member.key_pair, d.member.credential, o));
}

TEST(MemberHardening, RemovingOwnIdentityRemovesTheOtherDevicesOnly) {
  Device a1(1), a2(1), b(2);
  a1.group.emplace(*a1.member.create_group());
  add(a1, b);
  add(a1, a2, {&b});
  auto commit = a1.member.remove_member(*a1.group, base::as_bytes(a1.id()));
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_TRUE(a1.group->is_active());
  EXPECT_EQ(group_members(*a1.group).size(), 2u);
  apply_commit(b, *commit);
  apply_commit(a2, *commit);
  EXPECT_FALSE(a2.group->is_active());
  EXPECT_EQ(relay(a1, b, "just us"), "just us");
  auto again = a1.member.remove_member(*a1.group, base::as_bytes(a1.id()));
  ASSERT_FALSE(again);
  expect_kind(again.error(), CryptoError::GroupOperation, "no other device of this account in group");
}

TEST(MemberHardening, StandaloneProposalsAreRefused) {
  Device a(1), b(2);
  a.group.emplace(*a.member.create_group());
  add(a, b);
  auto proposal = b.group->propose_update(b.member.key_pair);
  ASSERT_TRUE(proposal);
  b.group->clear_pending_proposals();
  auto rx = a.member.process_message(*a.group, mls::encode(*proposal));
  ASSERT_FALSE(rx);
  expect_kind(rx.error(), CryptoError::MessageProcessing, "standalone proposals are not accepted");
  EXPECT_EQ(a.group->pending_proposal_count(), 0u);
  EXPECT_EQ(relay(a, b, "not held up"), "not held up");
}

TEST(MemberHardening, KeyPackageLifetimesAreCheckedAndCapped) {
  const uint64_t t = static_cast<uint64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    mls::Lifetime lifetime;
    bool added;
  };
  const Case cases[] = {
      {"the member's own lifetime", {t - 3600, t + 7257600}, true},
      {"a year long", {t - 3600, t + 365 * 86400}, false},
      {"expired", {t - 7200, t - 3600}, false},
      {"not valid for another hour", {t + 3600, t + 7200}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Device a(1), b(2);
    a.group.emplace(*a.member.create_group());
    EXPECT_TRUE(a.group->config().check_key_package_lifetime);
    auto out = a.member.add_peer(*a.group, b.id(), key_package_lasting(b, k.lifetime));
    EXPECT_EQ(out.has_value(), k.added);
  }
}

TEST(MemberHardening, CommitsAddingLeavesWithoutAnAccountBindingAreRefused) {
  Device c(3), a(1);
  c.group.emplace(*c.member.create_group());
  add(c, a);
  // c adds a client with a bare credential behind the member's back.
  mls::StorageProvider raw_storage;
  auto raw_signer = suite().generate_signature_key();
  mls::KeyPackageOptions o;
  o.capabilities = member_group_options().capabilities;
  o.lifetime = mls::lifetime_from_now(3600, 86400);
  auto raw = mls::build_key_package(suite(), raw_storage, raw_signer, mls::Credential::basic(base::to_bytes("raw")), o);
  ASSERT_TRUE(raw);
  auto out = c.group->add_members(c.member.key_pair, std::span(&*raw, 1));
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(c.group->merge_pending_commit());
  auto rx = a.member.process_message(*a.group, mls::encode(out->commit));
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().kind(), CryptoError::MessageProcessing);
  EXPECT_NE(rx.error().detail().find("commit refused"), std::string::npos) << rx.error().detail();
}

TEST(MemberHardening, JoiningSpreadsTheChecksOverTheCallersThreads) {
  Device a(1), b(2), c(3);
  a.group.emplace(*a.member.create_group());
  add(a, b);
  auto out = a.member.add_peer(*a.group, c.id(), c.kp());
  ASSERT_TRUE(out);
  std::atomic<size_t> calls = 0;
  mls::ParallelFor two_threads = [&](size_t n, const std::function<void(size_t)>& body) {
    std::thread other([&] {
      for (size_t i = 1; i < n; i += 2) body(i);
    });
    for (size_t i = 0; i < n; i += 2) body(i);
    other.join();
    ++calls;
  };
  auto g = c.member.join_welcome(out->second, two_threads);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(calls.load(), 2u);  // the tree's leaves, then the credentials
}

}  // namespace

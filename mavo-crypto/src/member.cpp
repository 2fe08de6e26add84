#include "mavo/crypto/member.h"

#include <algorithm>

#include "base/clock.h"
#include "base/endian.h"
#include "mavo/crypto/tree_memo.h"
#include "mls/key_package_builder.h"
#include "mls/validation.h"

namespace mavo::crypto {

namespace {

using base::Bytes;
using base::BytesView;

const mls::CipherSuite& member_suite() { return **mls::cipher_suite(mls::kX25519Aes128GcmSha256Ed25519); }

constexpr uint64_t kLifetimeBack = 3600;
constexpr uint64_t kLifetimeForward = 7257600;  // 84 days
// Clocks of two devices may differ this much.
constexpr uint32_t kClockSkew = 300;
// No key package of ours lives longer, so none of a peer's may.
constexpr uint64_t kMaxKeyPackageLifetime = kLifetimeBack + kLifetimeForward + kClockSkew;

uint64_t now_seconds() { return static_cast<uint64_t>(base::system_clock().now_ms() / 1000); }

mls::Capabilities member_capabilities() {
  mls::Capabilities c;
  c.versions = {static_cast<uint16_t>(mls::ProtocolVersion::mls10)};
  c.cipher_suites = {0x0001, 0x0002, 0x0003, 0x004D};
  c.credentials = {static_cast<uint16_t>(mls::CredentialType::basic)};
  c.extensions = {kGroupRolesExtension};
  return c;
}

std::unexpected<CryptoError> group_error(const mls::Error& e) { return fail(CryptoError::GroupOperation, e.text); }

bool same_bytes(BytesView a, BytesView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The MLS encoding, or a Serialization error when a vector is too long for its header.
template <typename T>
Result<Bytes> to_wire(const T& value) {
  auto bytes = mls::serialize(value);
  if (!bytes) return fail(CryptoError::Serialization, bytes.error().text);
  return std::move(*bytes);
}

// Runs the check for every index, through the caller's parallel-for when there is one.
// The first failure in index order is the result.
Result<void> check_each(size_t count, const mls::ParallelFor& parallel,
                        const std::function<Result<void>(size_t)>& check) {
  std::vector<std::optional<CryptoError>> failures(count);
  auto body = [&](size_t i) {
    if (auto r = check(i); !r) failures[i] = r.error();
  };
  if (parallel) {
    parallel(count, body);
  } else {
    for (size_t i = 0; i < count; ++i) body(i);
  }
  for (auto& f : failures) {
    if (f) return std::unexpected(std::move(*f));
  }
  return {};
}

// Every leaf of the group is a device bound to its account.
Result<void> check_member_leaf(const mls::Credential& credential, BytesView signature_key) {
  auto mc = decode_basic_credential(credential);
  if (!mc) return std::unexpected(mc.error());
  return verify_credential_binding(*mc, signature_key);
}

// Decodes an MLSMessage from the front of the bytes.
Result<mls::MlsMessage> decode_message(BytesView bytes) {
  auto msg = mls::decode_mls_message_prefix(bytes);
  if (!msg) return fail(CryptoError::Serialization, msg.error().text);
  if (msg->version != mls::ProtocolVersion::mls10) return fail(CryptoError::Serialization, "unsupported protocol version");
  return std::move(*msg);
}

mls::ContentType msg_content_type(const mls::MlsMessage& msg) {
  if (const auto* pm = std::get_if<mls::PublicMessage>(&msg.body)) return pm->content.content_type();
  if (const auto* pm = std::get_if<mls::PrivateMessage>(&msg.body)) return pm->content_type;
  return mls::ContentType::application;
}

}  // namespace

mls::CreateGroupOptions member_group_options() {
  mls::CreateGroupOptions o;
  o.config.wire_format = {mls::OutgoingWireFormat::private_message, mls::IncomingWireFormat::private_only};
  o.config.padding = 0;
  o.config.out_of_order_tolerance = 5;
  o.config.maximum_forward_distance = 1000;
  o.config.ratchet_tree_extension = true;
  o.config.resumption_psks = 0;
  o.config.check_key_package_lifetime = true;
  o.config.clock_skew = kClockSkew;
  o.config.max_key_package_lifetime = kMaxKeyPackageLifetime;
  // A member that has not yet seen a commit is read for five minutes, two commits back.
  o.config.past_epochs = 2;
  o.config.past_epoch_lifetime = 300;
  o.capabilities = member_capabilities();
  o.lifetime = mls::lifetime_from_now(kLifetimeBack, kLifetimeForward);
  return o;
}

mls::JoinOptions member_join_options() {
  mls::JoinOptions o;
  o.config = member_group_options().config;
  return o;
}

// ---- Credential lookups

Result<MemberCredential> decode_basic_credential(const mls::Credential& credential) {
  if (credential.credential_type != mls::CredentialType::basic) {
    return fail(CryptoError::GroupOperation, "Wrong credential type.");
  }
  return decode_credential(credential.identity);
}

std::optional<Bytes> credential_identity(const mls::Credential& credential) {
  auto c = decode_basic_credential(credential);
  if (!c) return std::nullopt;
  return std::move(c->identity);
}

namespace {

// The identity of a leaf node, decoded once while the node lives.
std::optional<Bytes> leaf_identity(const std::shared_ptr<const mls::LeafNode>& leaf) {
  static LeafMemo<std::optional<Bytes>> identities;
  return identities.get(leaf, [](const mls::LeafNode& l) { return credential_identity(l.credential); });
}

}  // namespace

std::vector<Bytes> group_members(const mls::Group& group) {
  static TreeMemo<std::vector<Bytes>> memo;
  return *memo.get(group, [](const mls::Group& g) {
    std::vector<Bytes> out;
    const mls::PublicTree& tree = g.tree();
    for (mls::LeafIndex i = 0; i < tree.leaf_count(); ++i) {
      auto leaf = tree.shared_leaf(i);
      if (!leaf) continue;
      if (auto id = leaf_identity(leaf)) out.push_back(std::move(*id));
    }
    return out;
  });
}

std::optional<Bytes> member_signature_key(const mls::Group& group, BytesView identity) {
  for (const auto& m : group.members()) {
    auto id = credential_identity(m.credential);
    if (id && same_bytes(*id, identity)) return m.signature_key;
  }
  return std::nullopt;
}

void store_account_binding(mls::StorageProvider& storage, BytesView binding) {
  storage.put(base::as_bytes(kAccountBindingKey), binding);
}

// ---- Creation, snapshot, restore

Result<Member> Member::create(std::string identity, const SigningKey& account_key) {
  Member m;
  m.provider = std::make_unique<mls::StorageProvider>();
  m.key_pair = member_suite().generate_signature_key();
  if (!m.key_pair.valid() || m.key_pair.public_key().size() != 32) return fail(CryptoError::SignatureKeyGeneration);
  m.provider->store_signature_key_pair(
      {kEd25519Scheme, m.key_pair.public_key(), base::SecretBytes(m.key_pair.private_bytes())});

  MemberCredential mc;
  mc.identity = base::to_bytes(identity);
  mc.account_key = account_key.public_key();
  mc.device_certificate = sign_device_cert(account_key, m.key_pair.public_key());
  Bytes binding = encode_credential(mc);
  m.credential = mls::Credential::basic(binding);
  m.signature_key = m.key_pair.public_key();
  store_account_binding(*m.provider, binding);
  m.identity = std::move(identity);
  return m;
}

Result<Bytes> Member::snapshot() const {
  base::Writer w;
  provider->read_all([&](const mls::StorageProvider::Map& map) {
    // Sized in advance: a growing buffer would leave copies of secrets behind in freed memory.
    size_t total = 8;
    for (const auto& [k, v] : map) total += 16 + k.size() + v.size();
    w = base::Writer(total);
    w.u64_be(map.size());
    for (const auto& [k, v] : map) {
      w.u64_be(k.size());
      w.bytes(k);
      w.u64_be(v.size());
      w.bytes(v);
    }
  });
  return w.take();
}

Result<Member> Member::restore(std::string identity, BytesView sig_pub, BytesView snapshot) {
  base::Reader r(snapshot);
  auto count = r.u64_be();
  if (!count) return fail(CryptoError::IdentityRestore);
  mls::StorageProvider::Map map;
  // A restore that fails half-way leaves no copies of the secrets read so far.
  struct Wipe {
    mls::StorageProvider::Map& m;
    ~Wipe() {
      for (auto& [k, v] : m) base::secure_zero(v);
    }
  } wipe{map};
  // Every length is checked against what is left before anything is copied.
  auto read_field = [&]() -> std::optional<Bytes> {
    auto len = r.u64_be();
    if (!len) return std::nullopt;
    return r.copy(*len);
  };
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = read_field();
    if (!key) return fail(CryptoError::IdentityRestore);
    auto value = read_field();
    if (!value) return fail(CryptoError::IdentityRestore);
    auto [it, inserted] = map.try_emplace(std::move(*key));
    base::secure_zero(it->second);
    it->second = std::move(*value);
  }

  Member m;
  m.provider = std::make_unique<mls::StorageProvider>();
  m.provider->replace_all(std::move(map));
  auto pair = m.provider->read_signature_key_pair(sig_pub, kEd25519Scheme);
  if (!pair) return fail(CryptoError::IdentityRestore);
  auto key = mls::SignaturePrivateKey::from_raw(pair->private_key);
  if (!key || !same_bytes(key->public_key(), sig_pub)) return fail(CryptoError::IdentityRestore);
  auto binding = m.provider->get(base::as_bytes(kAccountBindingKey));
  if (!binding) return fail(CryptoError::IdentityRestore);
  auto mc = decode_credential(*binding);
  if (!mc) return std::unexpected(mc.error());
  m.credential = mls::Credential::basic(encode_credential(*mc));
  m.signature_key.assign(sig_pub.begin(), sig_pub.end());
  m.key_pair = std::move(*key);
  m.identity = std::move(identity);
  return m;
}

// ---- Groups

Result<mls::Group> Member::create_group() const { return create_group({}); }

Result<mls::Group> Member::create_group(std::vector<mls::Extension> context_extensions) const {
  auto options = member_group_options();
  options.group_context_extensions = std::move(context_extensions);
  auto g = mls::Group::create(*provider, member_suite(), key_pair, credential, options);
  if (!g) return group_error(g.error());
  return std::move(*g);
}

Result<Bytes> Member::encrypt_message(mls::Group& group, BytesView plaintext) const {
  auto msg = group.encrypt_application(key_pair, plaintext);
  if (!msg) return group_error(msg.error());
  return to_wire(*msg);
}

Result<mls::Group> Member::join_welcome(BytesView welcome, const mls::ParallelFor& parallel_for) const {
  auto msg = decode_message(welcome);
  if (!msg) return std::unexpected(msg.error());
  const auto* w = std::get_if<mls::Welcome>(&msg->body);
  if (!w) return fail(CryptoError::UnexpectedMessageType);
  mls::JoinOptions options = member_join_options();
  options.parallel_for = parallel_for;
  auto staged = mls::Group::stage_welcome(*provider, *w, options);
  if (!staged) return group_error(staged.error());
  // Every member must hold a credential bound to its account; nothing is stored before.
  auto members = staged->members();
  auto bound = check_each(members.size(), parallel_for, [&](size_t i) {
    return check_member_leaf(members[i].credential, members[i].signature_key);
  });
  if (!bound) return std::unexpected(bound.error());
  auto g = mls::Group::finish_join(std::move(*staged));
  if (!g) return group_error(g.error());
  return std::move(*g);
}

namespace {

// Serialises the commit (and Welcome) before merging; when either step fails the pending
// commit is dropped, so the group never moves on without the caller holding the bytes.
Result<std::pair<Bytes, Bytes>> serialise_and_merge(mls::Group& group, const mls::CommitOutput& out) {
  auto commit = to_wire(out.commit);
  auto welcome = out.welcome ? to_wire(*out.welcome) : Result<Bytes>(Bytes{});
  if (!commit || !welcome) {
    group.clear_pending_commit();
    return std::unexpected(!commit ? commit.error() : welcome.error());
  }
  if (auto merged = group.merge_pending_commit(); !merged) {
    group.clear_pending_commit();
    return group_error(merged.error());
  }
  return std::pair{std::move(*commit), std::move(*welcome)};
}

// A key package that may join a group as a device of `identity`.
Result<mls::KeyPackage> checked_key_package(const mls::CipherSuite& suite, BytesView key_package,
                                            std::string_view identity) {
  mls::tls::Decoder d(key_package);
  auto kp = mls::decode_from<mls::KeyPackage>(d);
  if (!kp) return fail(CryptoError::Serialization, kp.error().text);
  mls::KeyPackageCheck check;
  check.now = now_seconds();
  check.max_lifetime = kMaxKeyPackageLifetime;
  check.clock_skew = kClockSkew;
  if (auto valid = mls::validate_key_package(suite, *kp, check); !valid) {
    return fail(CryptoError::GroupOperation, "invalid key package: " + valid.error().text);
  }
  auto mc = decode_basic_credential(kp->leaf_node.credential);
  if (!mc) return std::unexpected(mc.error());
  if (!same_bytes(mc->identity, base::as_bytes(identity))) return fail(CryptoError::PeerMismatch);
  if (auto bound = verify_credential_binding(*mc, kp->leaf_node.signature_key); !bound) {
    return std::unexpected(bound.error());
  }
  return std::move(*kp);
}

}  // namespace

Result<mls::KeyPackage> Member::check_key_package(const mls::Group& group, std::string_view peer_identity,
                                                  BytesView key_package) const {
  return checked_key_package(group.suite(), key_package, peer_identity);
}

Result<mls::KeyPackage> Member::check_key_package(std::string_view peer_identity, BytesView key_package) const {
  return checked_key_package(member_suite(), key_package, peer_identity);
}

Result<std::pair<Bytes, Bytes>> Member::add_peer(mls::Group& group, std::string_view peer_identity,
                                                 BytesView key_package) const {
  Bytes one(key_package.begin(), key_package.end());
  return add_devices(group, peer_identity, std::span(&one, 1));
}

namespace {

Result<std::vector<mls::KeyPackage>> checked_devices(const mls::Group& group, std::string_view peer_identity,
                                                     std::span<const Bytes> key_packages) {
  std::vector<mls::KeyPackage> kps;
  for (const auto& key_package : key_packages) {
    auto kp = checked_key_package(group.suite(), key_package, peer_identity);
    if (!kp) return std::unexpected(kp.error());
    kps.push_back(std::move(*kp));
  }
  if (kps.empty()) return fail(CryptoError::GroupOperation, "no key package");
  return kps;
}

}  // namespace

Result<std::pair<Bytes, Bytes>> Member::add_devices(mls::Group& group, std::string_view peer_identity,
                                                    std::span<const Bytes> key_packages) const {
  auto kps = checked_devices(group, peer_identity, key_packages);
  if (!kps) return std::unexpected(kps.error());
  return add_peers(group, *kps);
}

Result<std::pair<Bytes, mls::WelcomeDraft>> Member::add_devices_drafted(mls::Group& group,
                                                                       std::string_view peer_identity,
                                                                       std::span<const Bytes> key_packages) const {
  auto kps = checked_devices(group, peer_identity, key_packages);
  if (!kps) return std::unexpected(kps.error());
  group.set_welcome_drafts(true);
  auto out = group.add_members(key_pair, *kps);
  group.set_welcome_drafts(false);
  if (!out) return group_error(out.error());
  if (!out->welcome_draft) {
    group.clear_pending_commit();
    return fail(CryptoError::GroupOperation, "an add without a welcome");
  }
  auto merged = serialise_and_merge(group, *out);
  if (!merged) return std::unexpected(merged.error());
  return std::pair{std::move(merged->first), std::move(*out->welcome_draft)};
}

Result<Bytes> Member::seal_welcome(mls::WelcomeDraft draft) const {
  auto suite = mls::cipher_suite(draft.info.group_context.cipher_suite);
  if (!suite) return group_error(suite.error());
  auto welcome = mls::seal_welcome(**suite, key_pair, std::move(draft));
  if (!welcome) return group_error(welcome.error());
  return to_wire(*welcome);
}

Result<std::pair<Bytes, Bytes>> Member::add_peers(mls::Group& group, std::span<const mls::KeyPackage> checked) const {
  if (checked.empty()) return fail(CryptoError::GroupOperation, "nobody to add");
  auto out = group.add_members(key_pair, checked);
  if (!out) return group_error(out.error());
  return serialise_and_merge(group, *out);
}

Result<Bytes> Member::remove_devices(mls::Group& group, std::span<const Bytes> signature_keys) const {
  std::vector<mls::LeafIndex> leaves;
  for (const auto& m : group.members()) {
    if (m.index == group.own_leaf_index()) continue;
    for (const auto& k : signature_keys)
      if (same_bytes(m.signature_key, k)) leaves.push_back(m.index);
  }
  if (leaves.empty()) return fail(CryptoError::GroupOperation, "device not in group");
  auto out = group.remove_members(key_pair, leaves);
  if (!out) return group_error(out.error());
  auto bytes = serialise_and_merge(group, *out);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(bytes->first);
}

Result<Bytes> key_package_device_key(const mls::Group& group, BytesView key_package, std::string_view identity) {
  auto kp = checked_key_package(group.suite(), key_package, identity);
  if (!kp) return std::unexpected(kp.error());
  return kp->leaf_node.signature_key;
}

Result<Bytes> Member::remove_member(mls::Group& group, BytesView member_identity) const {
  // Every leaf of the identity goes in the one commit: an account has one leaf per device.
  // Our own identity names our other devices: this one cannot remove itself.
  const bool own = same_bytes(member_identity, base::as_bytes(identity));
  std::vector<mls::LeafIndex> leaves;
  const mls::PublicTree& tree = group.tree();
  for (mls::LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    auto leaf = tree.shared_leaf(i);
    if (!leaf || (own && i == group.own_leaf_index())) continue;
    auto id = leaf_identity(leaf);
    if (id && same_bytes(*id, member_identity)) leaves.push_back(i);
  }
  if (leaves.empty()) {
    return fail(CryptoError::GroupOperation, own ? "no other device of this account in group" : "member not in group");
  }
  auto out = group.remove_members(key_pair, leaves);
  if (!out) return group_error(out.error());
  auto bytes = serialise_and_merge(group, *out);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(bytes->first);
}

Result<Bytes> Member::commit_context(mls::Group& group, std::vector<mls::Extension> extensions) const {
  std::vector<mls::Proposal> proposals;
  proposals.push_back(mls::Proposal{mls::GroupContextExtensions{std::move(extensions)}});
  auto out = group.commit(key_pair, std::move(proposals));
  if (!out) return group_error(out.error());
  auto bytes = serialise_and_merge(group, *out);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(bytes->first);
}

// ---- For the messaging engine

Result<void> check_changed_leaves(const mls::StagedCommit& staged) {
  for (const auto& c : staged.changed_leaves()) {
    auto mc = decode_basic_credential(c.leaf.credential);
    if (!mc) return std::unexpected(mc.error());
    if (auto bound = verify_credential_binding(*mc, c.leaf.signature_key); !bound) return std::unexpected(bound.error());
    if (!c.previous) continue;
    // A device keeps its account: a leaf may renew its keys, never take another identity.
    auto before = decode_basic_credential(*c.previous);
    if (!before || before->identity != mc->identity || before->account_key != mc->account_key) {
      return fail(CryptoError::PeerMismatch);
    }
  }
  return {};
}

Result<Bytes> Member::build_key_package(bool last_resort) const {
  mls::KeyPackageOptions o;
  o.capabilities = member_capabilities();
  o.lifetime = mls::lifetime_from_now(kLifetimeBack, kLifetimeForward);
  o.last_resort = last_resort;
  auto kp = mls::build_key_package(member_suite(), *provider, key_pair, credential, o);
  if (!kp) return fail(CryptoError::KeyPackageBuild, kp.error().text);
  return to_wire(*kp);
}

Result<mls::Group> Member::load_group(BytesView group_id) const {
  auto g = mls::Group::load(*provider, group_id);
  if (!g) return group_error(g.error());
  return std::move(*g);
}

Result<ReceivedMessage> Member::process_message(mls::Group& group, BytesView message) const {
  auto msg = decode_message(message);
  if (!msg) return std::unexpected(msg.error());
  auto wf = msg->wire_format();
  if (wf != mls::WireFormat::private_message && wf != mls::WireFormat::public_message) {
    return fail(CryptoError::UnexpectedMessageType);
  }
  // The messenger sends neither standalone proposals nor external commits: taking them
  // would let one member hold up everyone's sending, or let an outsider in.
  if (msg_content_type(*msg) == mls::ContentType::proposal) {
    return fail(CryptoError::MessageProcessing, "standalone proposals are not accepted");
  }
  auto p = group.process_message(*msg);
  if (!p) {
    CryptoError e(CryptoError::MessageProcessing, p.error().text);
    if (p.error().stale) e.mark_stale();
    return std::unexpected(std::move(e));
  }
  if (p->sender.sender_type != mls::SenderType::member) {
    return fail(CryptoError::MessageProcessing, "messages from outside the group are not accepted");
  }
  if (p->staged_commit) {
    if (auto ok = check_changed_leaves(*p->staged_commit); !ok) {
      return fail(CryptoError::MessageProcessing, "commit refused: " + ok.error().message());
    }
  }
  ReceivedMessage out;
  out.content_type = p->content_type;
  out.sender = p->sender;
  out.sender_credential = std::move(p->sender_credential);
  out.sender_signature_key = std::move(p->sender_signature_key);
  out.epoch = p->epoch;
  out.application_data = std::move(p->application_data);
  out.staged_commit = std::move(p->staged_commit);
  return out;
}

Result<void> Member::merge_commit(mls::Group& group, mls::StagedCommit staged) const {
  auto r = group.merge_staged_commit(std::move(staged));
  if (!r) return fail(CryptoError::MessageProcessing, r.error().text);
  return {};
}

}  // namespace mavo::crypto

// Attacks on a group by members, outsiders and damaged storage.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <ctime>
#include <functional>

#include "base/clock.h"
#include "group_support.h"
#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/tree_kem.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace {

using namespace mls_test;

// external_commit() frames its commits as public messages, so groups that are to read one must
// accept both forms, though their own members go on sending private ones.
GroupConfig mixed() {
  GroupConfig c;
  c.wire_format = {OutgoingWireFormat::private_message, IncomingWireFormat::mixed};
  return c;
}

uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

// Unlike Client::key_package(), the options come from the caller, so a test can build a package
// that the group is meant to turn down. The building itself must succeed, and the package is tied
// to c's storage, from which c can later join.
KeyPackage key_package_with(Client& c, const KeyPackageOptions& o) {
  auto kp = build_key_package(suite(), c.storage, c.signer, c.credential, o);
  EXPECT_TRUE(kp) << kp.error().text;
  return *kp;
}

KeyPackageOptions options_for(Lifetime lifetime) {
  KeyPackageOptions o;
  o.capabilities = default_capabilities(suite().id());
  o.lifetime = lifetime;
  return o;
}

// a makes a group of a, b and c; the GroupInfo of the epoch that added b and c comes back.
GroupInfo start_three(Client& a, Client& b, Client& c, GroupConfig config = {}) {
  a.create(config);
  KeyPackage kps[] = {b.key_package(), c.key_package()};
  auto add = a.group->add_members(a.signer, kps);
  EXPECT_TRUE(add) << add.error().text;
  EXPECT_TRUE(a.group->merge_pending_commit());
  // One Welcome serves both joiners; each finds its own entry by the key package in its storage.
  b.join(roundtrip(*add->welcome), config);
  c.join(roundtrip(*add->welcome), config);
  return *add->group_info;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// ---- Pending proposals

TEST(Hardening, PendingProposalsThatCannotGoTogetherNeverFreezeTheGroup) {
  using Propose = std::function<std::vector<MlsMessage>(Client& a, Client& b, Client& c)>;
  struct Case {
    const char* name;
    Propose propose;
  };
  const Case cases[] = {
      {"two context extensions proposals from one member",
       [](Client&, Client& b, Client&) {
         // A commit can carry one proposal of this type at most, so the committer has to leave one
         // of the two out.
         return std::vector{*b.group->propose_group_context_extensions(b.signer, {{1, base::to_bytes("x")}}),
                            *b.group->propose_group_context_extensions(b.signer, {{1, base::to_bytes("y")}})};
       }},
      {"a removal of the committer",
       [](Client& a, Client& b, Client&) {
         // A member cannot commit its own removal, so a has to commit without this proposal.
         return std::vector{*b.group->propose_remove(b.signer, a.group->own_leaf_index())};
       }},
      {"an update and a removal of one leaf",
       [](Client&, Client& b, Client& c) {
         // Both proposals touch c's leaf, and a commit may hold just one of them for a leaf. The
         // update is made by c itself, the removal by b.
         auto update = *c.group->propose_update(c.signer);
         return std::vector{update, *b.group->propose_remove(b.signer, c.group->own_leaf_index())};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client a("alice"), b("bob"), c("carol");
    start_three(a, b, c);
    // The proposals go to a alone. In the third case b is never given c's update, so b can follow
    // the commit only if it does not refer to that update.
    for (const auto& m : k.propose(a, b, c)) {
      auto p = a.group->process_message(roundtrip(m));
      ASSERT_TRUE(p) << p.error().text;
    }
    auto cm = a.group->commit(a.signer);
    ASSERT_TRUE(cm) << cm.error().text;
    ASSERT_TRUE(a.group->merge_pending_commit());
    b.apply(roundtrip(cm->commit));
    // Proposals that were left out must not stay pending after the merge, since a pending proposal
    // blocks application messages and the message below would fail.
    EXPECT_EQ(a.group->pending_proposal_count(), 0u);
    EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
    expect_message(a, b, "still talking");
  }
}

TEST(Hardening, ProposalsInvalidOnTheirOwnAreRefusedOnReceipt) {
  struct Case {
    const char* name;
    std::function<MlsMessage(Client& b, Client& d)> propose;
  };
  const Case cases[] = {
      {"add with a broken key package signature",
       [](Client& b, Client& d) {
         KeyPackage kp = d.key_package();
         // One flipped bit leaves the rest of the package as it was, so the signature is the one
         // thing wrong with it.
         kp.signature[0] ^= 1;
         return *b.group->propose_add(b.signer, kp);
       }},
      {"add of an expired key package",
       [](Client& b, Client& d) {
         // The lifetime ran from two hours ago to one hour ago. It is refused because the groups
         // below turn on check_key_package_lifetime.
         return *b.group->propose_add(b.signer, key_package_with(d, options_for({now() - 7200, now() - 3600})));
       }},
      {"context extension no member supports",
       [](Client& b, Client&) {
         return *b.group->propose_group_context_extensions(b.signer, {{0xff0a, base::to_bytes("z")}});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client a("alice"), b("bob"), c("carol"), d("dave");
    GroupConfig config;
    config.check_key_package_lifetime = true;
    start_three(a, b, c, config);
    auto p = a.group->process_message(roundtrip(k.propose(b, d)));
    ASSERT_FALSE(p);
    EXPECT_TRUE(contains(p.error().text, "proposal refused")) << p.error().text;
    EXPECT_EQ(a.group->pending_proposal_count(), 0u);
    // Had the refused proposal been kept as pending, a could not encrypt here.
    expect_message(a, c, "not held up");
  }
}

// ---- Secrets of an epoch

// Every 32-byte window of everything in the storage.
std::vector<Bytes> windows(const StorageProvider& storage) {
  std::vector<Bytes> out;
  storage.read_all([&](const StorageProvider::Map& map) {
    for (const auto& [key, value] : map) {
      // Windows overlap and start at every offset, so a secret is found whatever is encoded around
      // it. A value of 40 bytes gives 9 windows, one of 31 bytes none; writing the bound as i + 32
      // keeps the unsigned size from wrapping on short values. The storage keys are not searched.
      for (size_t i = 0; i + 32 <= value.size(); ++i) out.emplace_back(value.begin() + i, value.begin() + i + 32);
    }
  });
  return out;
}

// The message's epoch's sender data secret, when some 32 bytes of the storage are it.
std::optional<Bytes> stored_sender_data(const std::vector<Bytes>& all, const PrivateMessage& message) {
  for (const auto& y : all) {
    SecretTree none;
    auto r = unprotect_private(suite(), message, none, y);
    // With a wrong secret, decryption stops at the sender data. With the right one it gets past
    // that and fails later, because the secret tree is empty. Any other error therefore marks the
    // match, which ties this line to the exact error text of unprotect_private().
    if (!r && r.error().text != "sender data decryption failed") return y;
  }
  return std::nullopt;
}

// Whether the storage holds a secret from which the message's key can be derived again:
// some 32 bytes of it, taken as the epoch's encryption secret, open the message.
bool key_derivable(const StorageProvider& storage, const PrivateMessage& message, uint32_t leaves) {
  auto all = windows(storage);
  std::optional<Bytes> sender_data = stored_sender_data(all, message);
  // Without the sender data secret no candidate could open the message, and a false result would
  // say nothing about the encryption secret. The expectation makes that case fail visibly instead
  // of passing as "not derivable".
  EXPECT_TRUE(sender_data) << "the epoch's sender data secret is stored";
  if (!sender_data) return false;
  for (const auto& x : all) {
    // Each candidate gets a fresh tree, so nothing carries over from the try before. The leaf
    // count has to be that of the message's epoch, because the derivation from the root down to
    // the sender's leaf depends on the size of the tree.
    SecretTree tree(suite(), SecretBytes(x), leaves);
    if (unprotect_private(suite(), message, tree, *sender_data)) return true;
  }
  return false;
}

TEST(Hardening, StorageHoldsNothingFromWhichAReadMessageCanBeOpenedAgain) {
  Client a("alice"), b("bob");
  start_pair(a, b);
  auto m = a.group->encrypt_application(a.signer, base::as_bytes("read once"));
  ASSERT_TRUE(m);
  // A reference into m, which therefore has to stay alive and unmoved until the last search.
  const auto& pm = std::get<PrivateMessage>(m->body);
  const uint32_t leaves = a.group->tree().leaf_count();
  // Before b reads it, b's secret tree can still derive the key: the search finds it.
  EXPECT_TRUE(key_derivable(b.storage, pm, leaves));
  ASSERT_TRUE(b.group->process_message(roundtrip(*m)));
  EXPECT_FALSE(key_derivable(b.storage, pm, leaves));
  // The sender must not be able to open its own message again from storage either.
  EXPECT_FALSE(key_derivable(a.storage, pm, leaves));
}

// A kept past epoch's secrets are in storage only until its time is up.
TEST(Hardening, AKeptEpochsSecretsLeaveStorageWhenItsTimeIsUp) {
  Client a("alice"), b("bob");
  start_pair(a, b);
  // This clock moves only when advanced, so the kept epoch can age without the test waiting.
  base::ManualClock clock;
  a.group->set_clock(clock);
  auto unread = b.group->encrypt_application(b.signer, base::as_bytes("never read"));
  ASSERT_TRUE(unread);
  const auto& pm = std::get<PrivateMessage>(unread->body);
  // The empty commit takes a to the next epoch and turns the epoch of the unread message into a
  // past one. b does not need the commit, as only a's storage is searched.
  ASSERT_TRUE(a.group->commit(a.signer));
  ASSERT_TRUE(a.group->merge_pending_commit());
  // Shows that the search does find the kept secret, which gives the same search after expiry its
  // meaning.
  EXPECT_TRUE(stored_sender_data(windows(a.storage), pm));
  // Advances by 300000, which has to be enough for a kept epoch to run out under the default
  // config. The storage is searched again once expire_past_epochs() has run at the new time.
  clock.advance(5 * 60 * 1000);
  ASSERT_EQ(a.group->expire_past_epochs(), true);
  EXPECT_FALSE(stored_sender_data(windows(a.storage), pm));
}

// ---- Welcomes

// A Welcome to the key package carrying the GroupInfo as given (signed or not).
MlsMessage hand_made_welcome(const KeyPackage& kp, const GroupInfo& info) {
  // A random joiner secret belongs to no real epoch. The receiver can decrypt the GroupInfo with
  // it, but the confirmation tag would not fit, so this Welcome suits tests in which the join is
  // refused earlier than that.
  Bytes joiner = base::random_bytes(suite().hash_size());
  Welcome w;
  w.cipher_suite = suite().id();
  // The zero secret takes the place of a PSK secret, as no pre-shared keys are used. This step
  // must come before the group secrets are encrypted, because that encryption takes the encrypted
  // GroupInfo as an input.
  w.encrypted_group_info = *encrypt_group_info(suite(), info, joiner, suite().zero_secret());
  GroupSecrets gs;
  gs.joiner_secret = joiner;
  w.secrets.push_back(*encrypt_group_secrets(suite(), kp, gs, w.encrypted_group_info));
  return MlsMessage{ProtocolVersion::mls10, std::move(w)};
}

TEST(Hardening, TreesOverTheConfiguredSizeAreRefusedBeforeAnythingElse) {
  Client a("alice"), b("bob"), c("carol"), d("dave");
  GroupInfo info = start_three(a, b, c);
  KeyPackage kd = d.key_package();
  // This commit is left unmerged; the cases need just its Welcome, which leads into a tree of four
  // leaves.
  auto add = a.group->add_members(a.signer, std::span(&kd, 1));
  ASSERT_TRUE(add);

  // 2^17 blank nodes and one leaf: a small message for a tree of 2^17 leaves.
  GroupInfo blank_info = info;
  // A node is written as a presence byte, 0 for blank, or 1 followed by the node. The real node
  // lands at index 131072, which is even and so a leaf, number 65536. A tree of 65536 leaves has
  // 131071 nodes, too few for that index, so the size doubles to 131072 leaves.
  tls::Encoder e;
  e.vector([&] {
    for (uint32_t i = 0; i < (uint32_t{1} << 17); ++i) e.u8(0);
    e.u8(1);
    tls_write(e, Node{*a.group->tree().leaf(0)});
  });
  // The GroupInfo is not signed again after this change. The expected "too large" thus also shows
  // that the size is judged before the signature.
  blank_info.extensions = {{extension_type::ratchet_tree, e.take()}};

  struct Case {
    const char* name;
    MlsMessage welcome;
    uint32_t max_leaves;
    bool joins;
  };
  const Case cases[] = {
      {"blank nodes by the hundred thousand", hand_made_welcome(kd, blank_info), JoinOptions{}.max_tree_leaves, false},
      {"four leaves over a cap of two", *add->welcome, 2, false},
      {"four leaves under a cap of four", *add->welcome, 4, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A successful join uses up the key package, so each case works on its own copy of d's
    // storage.
    StorageProvider copy;
    d.storage.read_all([&](const StorageProvider::Map& m) { copy.replace_all(m); });
    JoinOptions o;
    o.max_tree_leaves = k.max_leaves;
    auto g = Group::join(copy, std::get<Welcome>(roundtrip(k.welcome).body), o);
    EXPECT_EQ(g.has_value(), k.joins);
    if (!k.joins && !g) {
      EXPECT_TRUE(contains(g.error().text, "too large")) << g.error().text;
    }
  }
}

// ---- External commits

// An external commit of `e` into the group's current epoch, with extra proposals;
// `info` is the GroupInfo of that epoch. Gives the new epoch's authenticator.
MlsMessage external_commit(Client& e, const Group& g, const GroupInfo& info, std::vector<ProposalOrRef> extra,
                           Bytes& authenticator) {
  const GroupContext& ctx = g.context();
  // The joiner has no init secret from the epoch before, so it makes one against the group's
  // external public key. The KEM output travels in the ExternalInit proposal and lets the members
  // arrive at the same secret.
  auto init = *external_init_secret_send(suite(), *g.external_pub());
  PublicTree tree = *PublicTree::from_wire(suite(), g.ratchet_tree());
  Commit commit;
  commit.proposals.push_back({Proposal{ExternalInit{init.kem_output}}});
  for (auto& p : extra) {
    // A proposal by reference has no value to look into; it is put in the commit with no effect on
    // the tree.
    if (const Proposal* v = p.proposal()) {
      if (auto* r = std::get_if<Remove>(&v->content)) {
        // Removals are applied before the joiner's leaf is added, so the path is computed over the
        // same tree that the members will build.
        EXPECT_TRUE(tree.remove_leaf(r->removed));
      }
    }
    commit.proposals.push_back(std::move(p));
  }
  LeafIndex at = tree.add_leaf(e.key_package().leaf_node);
  GroupContext provisional = ctx;
  // The path secrets are encrypted under the coming epoch's context, while the commit itself is
  // framed with the current epoch below.
  provisional.epoch += 1;
  auto created = create_update_path(tree, at, e.signer, provisional);
  EXPECT_TRUE(created) << created.error().text;
  commit.path = created->path;

  FramedContent content;
  content.group_id = ctx.group_id;
  content.epoch = ctx.epoch;
  content.sender = Sender{SenderType::new_member_commit, 0};
  content.content = commit;
  // Signed while the confirmation tag is still unset: the tag depends on the transcript hash,
  // which covers this signature. The tag is filled in once the new epoch's secrets are known.
  auto ac = *sign_framed_content(suite(), e.signer, WireFormat::public_message, content, ctx);
  // The transcript continues from the current epoch's confirmed hash and confirmation tag. With
  // the GroupInfo of another epoch the hash would differ and the members would reject the commit.
  Bytes interim = interim_transcript_hash(suite(), ctx.confirmed_transcript_hash, info.confirmation_tag);
  GroupContext next = provisional;
  next.tree_hash = tree.tree_hash();
  next.confirmed_transcript_hash = *confirmed_transcript_hash(suite(), interim, ac);
  // The external init secret enters here in the place of the previous epoch's init secret. The
  // context must already hold the new tree hash and transcript hash, as the members derive from
  // the same bytes.
  auto joiner = *derive_joiner_secret(suite(), init.secret, created->commit_secret, encode(next));
  auto secrets = *derive_epoch_secrets(suite(), joiner, suite().zero_secret(), encode(next));
  ac.auth.confirmation_tag = confirmation_tag(suite(), secrets.confirmation_key, next.confirmed_transcript_hash);
  authenticator.assign(secrets.epoch_authenticator.view().begin(), secrets.epoch_authenticator.view().end());
  // The empty argument stands where a member's membership key would go; a sender that is not yet a
  // member has none to make a membership tag with.
  return MlsMessage{ProtocolVersion::mls10, *protect_public(suite(), ac, {}, ctx)};
}

TEST(Hardening, ExternalCommitsJoinOrResyncButNeverRemoveOthers) {
  struct Case {
    const char* name;
    // The name becomes the credential, and that is what separates the second case from the third:
    // both commits remove bob's leaf. The returning bob has a new signature key, so he is known by
    // his credential and not by his key.
    const char* joiner;
    bool remove_bob;
    bool by_reference;
    const char* refused;  // nullptr: every member takes it
  };
  const Case cases[] = {
      {"a new member joins", "erin", false, false, nullptr},
      {"bob comes back and drops his old leaf", "bob", true, false, nullptr},
      {"an outsider removes bob", "mallory", true, false, "external commit removes another member"},
      {"a proposal by reference", "erin", false, true, "external commit with a proposal by reference"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client a("alice"), b("bob"), c("carol"), e(k.joiner);
    GroupInfo info = start_three(a, b, c, mixed());
    std::vector<ProposalOrRef> extra;
    if (k.remove_bob) extra.push_back({Proposal{Remove{b.group->own_leaf_index()}}});
    // A reference of random bytes matches no proposal, but the expected error shows that the
    // commit is refused for using a reference at all.
    if (k.by_reference) extra.push_back({base::random_bytes(32)});
    Bytes authenticator;
    MlsMessage commit = external_commit(e, *a.group, info, extra, authenticator);
    // The same commit is put to all three members, since each has to reach the verdict for itself.
    for (Client* member : {&a, &b, &c}) {
      auto p = member->group->process_message(roundtrip(commit));
      if (k.refused) {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().text, k.refused);
        continue;
      }
      ASSERT_TRUE(p) << p.error().text;
      ASSERT_TRUE(member->group->merge_staged_commit(std::move(*p->staged_commit)));
      // The old client named bob loses its leaf when the new one takes over, so it ends up
      // inactive and has no authenticator of the new epoch to compare.
      if (member == &b && k.remove_bob) {
        EXPECT_FALSE(b.group->is_active());
      } else {
        EXPECT_EQ(member->group->epoch_authenticator(), authenticator);
        // Three members plus the joiner make 4; when bob's old leaf is dropped in the same commit,
        // 3 remain.
        EXPECT_EQ(member->group->members().size(), k.remove_bob ? 3u : 4u);
      }
    }
  }
}

// ---- Key package lifetimes

TEST(Hardening, KeyPackageLifetimesAreChecked) {
  // Read once, so that the cases share one reference time.
  const uint64_t t = now();
  struct Case {
    const char* name;
    Lifetime lifetime;
    const char* refused;
  };
  const Case cases[] = {
      {"expired", {t - 7200, t - 3600}, "leaf node has expired"},
      {"not valid yet", {t + 3600, t + 7200}, "leaf node is not valid yet"},
      {"longer than the cap", {t - 60, t + 200 * 86400}, "leaf node lifetime is too long"},
      {"expired within the clock skew", {t - 7200, t - 60}, nullptr},
      {"within everything", {t - 60, t + 86400}, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client a("alice"), d("dave");
    GroupConfig config;
    config.check_key_package_lifetime = true;
    // A package that ended 60 seconds ago is within the skew of 300 and passes, while one that
    // ended 3600 seconds ago, or starts 3600 ahead, does not.
    config.clock_skew = 300;
    // The cap is 100 days, or 8640000 seconds. The case over it spans 200 days and a minute,
    // 17280060 seconds, though it is valid at this moment.
    config.max_key_package_lifetime = 100 * 86400;
    a.create(config);
    // The check must also survive storing, or a reloaded group would take expired packages.
    ASSERT_TRUE(Group::load(a.storage, a.group->group_id())->config().check_key_package_lifetime);
    KeyPackage kp = key_package_with(d, options_for(k.lifetime));
    auto r = a.group->add_members(a.signer, std::span(&kp, 1));
    EXPECT_EQ(r.has_value(), k.refused == nullptr);
    if (k.refused && !r) {
      EXPECT_TRUE(contains(r.error().text, k.refused)) << r.error().text;
    }
  }
}

// ---- Damaged settings and lengths

TEST(Hardening, SettingsOutOfRangeAreRefusedWhenCreatedJoinedOrLoaded) {
  struct Case {
    const char* name;
    std::function<void(GroupConfig&)> set;
  };
  const Case cases[] = {
      {"padding", [](GroupConfig& c) { c.padding = UINT32_MAX; }},
      {"out-of-order tolerance", [](GroupConfig& c) { c.out_of_order_tolerance = UINT32_MAX; }},
      {"forward distance", [](GroupConfig& c) { c.maximum_forward_distance = UINT32_MAX; }},
      {"resumption psks", [](GroupConfig& c) { c.resumption_psks = UINT32_MAX; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One setting is pushed to the top of its type while the others keep their defaults, so a
    // refusal can be put down to that setting.
    GroupConfig config;
    k.set(config);
    Client a("alice"), b("bob");
    CreateGroupOptions o;
    o.config = config;
    o.capabilities = default_capabilities(suite().id());
    o.lifetime = lifetime_from_now(3600, 86400);
    EXPECT_FALSE(Group::create(a.storage, suite(), a.signer, a.credential, o));
    // Creating with the default config succeeds in the same storage, and supplies a good Welcome.
    // The join below then fails because of the joiner's own config.
    a.create();
    KeyPackage kb = b.key_package();
    auto add = a.group->add_members(a.signer, std::span(&kb, 1));
    ASSERT_TRUE(add);
    JoinOptions j;
    j.config = config;
    EXPECT_FALSE(Group::join(b.storage, std::get<Welcome>(add->welcome->body), j));
  }
}

// The storage key of one part of a group's state (0 core, 2 secret tree).
Bytes part_key(const Bytes& gid, uint8_t part) {
  // Repeats the layout under which a group's parts are stored, so it must change together with it.
  // The group id's length comes last, as four bytes with the highest first: an id of 16 bytes ends
  // in 0, 0, 0, 16, and the whole key has 4 + 1 + 16 + 1 + 4 = 26 bytes.
  Bytes k = base::to_bytes("mls/");
  k.push_back(3);
  base::append(k, gid);
  k.push_back(part);
  for (int i = 3; i >= 0; --i) k.push_back(static_cast<uint8_t>(gid.size() >> (8 * i)));
  return k;
}

TEST(Hardening, StoredSettingsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    uint8_t part;
    size_t offset;  // of a u32 in the stored value (after its version byte)
  };
  const Case cases[] = {
      {"padding", 0, 4},
      {"out-of-order tolerance", 0, 8},
      {"forward distance", 0, 12},
      {"secret tree tolerance", 2, 5},
      {"secret tree forward distance", 2, 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client a("alice");
    a.create();
    const Bytes gid = a.group->group_id();
    // The untouched state has to load first, so that the later refusal is due to the changed
    // bytes.
    ASSERT_TRUE(Group::load(a.storage, gid));
    Bytes value = *a.storage.get(part_key(gid, k.part));
    // Four bytes of 0xff read as UINT32_MAX in either byte order. The value keeps its length, so
    // the field is out of range but the encoding around it stays whole.
    for (size_t i = 0; i < 4; ++i) value[k.offset + i] = 0xff;
    a.storage.put(part_key(gid, k.part), value);
    EXPECT_FALSE(Group::load(a.storage, gid));
  }
}

// A readable range of zero pages that costs no memory until written.
struct HugeInput {
  explicit HugeInput(size_t n) : size(n) {
    // The constructor does not report a failed mapping; a test compares data with MAP_FAILED
    // before it uses view(). The destructor skips the unmapping in that case.
    data = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeInput() {
    if (data != MAP_FAILED) munmap(data, size);
  }
  BytesView view() const { return {static_cast<const uint8_t*>(data), size}; }
  size_t size;
  void* data;
};

TEST(Hardening, LengthsTheEncodingsCannotCarryAreRefused) {
  // 2^31 is one more than a signed 32-bit length can hold.
  HugeInput two_gib(size_t{1} << 31);
  ASSERT_NE(two_gib.data, MAP_FAILED);
  const Bytes key(16, 1), nonce(12, 2);
  EXPECT_FALSE(suite().aead_seal(key, nonce, {}, two_gib.view()));
  EXPECT_FALSE(suite().aead_seal(key, nonce, two_gib.view(), {}));
  EXPECT_FALSE(suite().aead_open(key, nonce, {}, two_gib.view()));

  Client a("alice"), b("bob");
  start_pair(a, b);
  // 2^30 is the first length that the MLS variable-size length prefix cannot carry, as it has at
  // most 30 bits for the value. The limit is thus lower than for the AEAD calls above.
  HugeInput one_gib(size_t{1} << 30);
  ASSERT_NE(one_gib.data, MAP_FAILED);
  auto m = a.group->encrypt_application(a.signer, one_gib.view());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "application message too long");
  // The refused message must leave a's sending state fit for use, so that b can read the next one.
  expect_message(a, b, "short ones still go");
}

// ---- Extensions

TEST(Hardening, ExtensionsAppearOnceAndEveryMemberSupportsTheGroups) {
  constexpr uint16_t kGroupExt = 0xff03;
  Client a("alice");
  CreateGroupOptions o;
  o.capabilities = default_capabilities(suite().id());
  // The creator is a member too, so its own leaf has to list the extension before the group
  // context can hold it.
  o.capabilities.extensions.push_back(kGroupExt);
  o.lifetime = lifetime_from_now(3600, 86400);
  o.group_context_extensions = {{kGroupExt, base::to_bytes("on")}};
  auto g = Group::create(a.storage, suite(), a.signer, a.credential, o);
  ASSERT_TRUE(g) << g.error().text;
  a.group.emplace(std::move(*g));

  auto options = [](bool supports, std::vector<Extension> leaf_ext, std::vector<Extension> kp_ext) {
    KeyPackageOptions k = options_for(lifetime_from_now(3600, 86400));
    // Replaces the default list. 0xff04 is listed as well because a leaf may only carry extensions
    // it claims to support; the case with two of them then fails for the repetition alone.
    if (supports) k.capabilities.extensions = {kGroupExt, 0xff04};
    k.leaf_extensions = std::move(leaf_ext);
    k.extensions = std::move(kp_ext);
    return k;
  };
  struct Case {
    const char* name;
    KeyPackageOptions kp;
    const char* refused;
  };
  const Case cases[] = {
      {"key package lacks the group's extension", options(false, {}, {}), "lacks a group context extension"},
      {"two leaf extensions of one type", options(true, {{0xff04, {1}}, {0xff04, {2}}}, {}),
       "leaf node has two extensions of one type"},
      {"two key package extensions of one type", options(true, {}, {{0xff05, {1}}, {0xff05, {2}}}),
       "key package has two extensions of one type"},
      {"supports the group's extension", options(true, {}, {}), nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client d("dave");
    KeyPackage kp = key_package_with(d, k.kp);
    auto r = a.group->add_members(a.signer, std::span(&kp, 1));
    EXPECT_EQ(r.has_value(), k.refused == nullptr);
    if (!r) {
      if (k.refused) {
        EXPECT_TRUE(contains(r.error().text, k.refused)) << r.error().text;
      }
      continue;
    }
    d.join(*r->welcome);
    // A second commit is refused while one is pending. Dropping it also keeps a's group in its
    // first epoch, so every case meets the same group.
    a.group->clear_pending_commit();
  }

  // A joiner checks for itself: a GroupInfo signed by a member, naming an extension the
  // joiner's key package does not support, is refused before the tree is looked at.
  Client e("erin");
  KeyPackage ke = e.key_package();
  GroupInfo info;
  info.group_context = a.group->context();
  info.extensions = {{extension_type::ratchet_tree, a.group->tree().encode()}};
  // The tag is a dummy that fits no epoch. That does no harm here, since the expected refusal
  // comes before the tag is checked.
  info.confirmation_tag = Bytes(32, 0);
  // a created the group and so sits at leaf 0. The signature made below is a real one by that
  // member, which rules out a bad signature as the reason for the refusal.
  info.signer = 0;
  ASSERT_TRUE(sign_group_info(suite(), a.signer, info));
  auto joined = Group::join(e.storage, std::get<Welcome>(hand_made_welcome(ke, info).body), {});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text, "group uses an extension this client does not support");
}

// ---- What a commit changes, and the end of a group for a removed member

TEST(Hardening, StagedCommitsNameEveryChangedLeaf) {
  Client a("alice"), b("bob"), c("carol"), d("dave");
  start_three(a, b, c);
  auto upd = b.group->propose_update(b.signer);
  ASSERT_TRUE(upd);
  // The commit will name b's update by reference, so both the committer and the reader must
  // already hold the proposal.
  ASSERT_TRUE(a.group->process_message(roundtrip(*upd)));
  ASSERT_TRUE(c.group->process_message(roundtrip(*upd)));
  KeyPackage kd = d.key_package();
  // Joins the pending update with an Add given by value. The last argument asks for a path, which
  // renews the committer's own leaf and so adds a third change.
  auto cm = a.group->commit(a.signer, {Proposal{Add{kd}}}, true);
  ASSERT_TRUE(cm) << cm.error().text;
  auto p = c.group->process_message(roundtrip(cm->commit));
  ASSERT_TRUE(p) << p.error().text;
  // Refers into the staged commit, which is looked at without being merged. The order checked
  // below is updates, then adds, then the committer's leaf.
  const auto& changed = p->staged_commit->changed_leaves();
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].change, LeafChange::updated);
  EXPECT_EQ(changed[0].index, b.group->own_leaf_index());
  EXPECT_EQ(changed[0].previous, b.credential);
  EXPECT_EQ(changed[1].change, LeafChange::added);
  EXPECT_EQ(changed[1].leaf.credential, d.credential);
  EXPECT_EQ(changed[2].change, LeafChange::committed);
  EXPECT_EQ(changed[2].index, a.group->own_leaf_index());
  EXPECT_EQ(changed[2].previous, a.credential);
}

TEST(Hardening, AGroupThatRemovedUsLeavesNothingInStorage) {
  Client a("alice"), b("bob"), c("carol");
  start_three(a, b, c);
  // Both the group id and the leaf index are copied out before the removal, while c's group is
  // still active.
  const Bytes gid = c.group->group_id();
  LeafIndex leaf = c.group->own_leaf_index();
  auto rm = a.group->remove_members(a.signer, std::span(&leaf, 1));
  ASSERT_TRUE(rm);
  ASSERT_TRUE(a.group->merge_pending_commit());
  c.apply(roundtrip(rm->commit));
  EXPECT_FALSE(c.group->is_active());
  EXPECT_FALSE(Group::load(c.storage, gid));
  // The stored parts are looked up one by one, as a failed load alone would also result from a
  // group that was deleted in part.
  for (uint8_t part : {0, 1, 2}) EXPECT_FALSE(c.storage.contains(part_key(gid, part))) << int(part);
  EXPECT_FALSE(c.group->encrypt_application(c.signer, base::as_bytes("gone")));
}

}  // namespace

/*
 * Keeps one member's view of an MLS group: it creates or joins the group, frames and opens
 * messages, and carries the state from epoch to epoch. state_ holds the current epoch, proposals_
 * the proposals waiting for a commit, and pending_ our own commit not yet merged. Both directions
 * of a commit copy state_, run validate_and_apply and enter_epoch on the copy, and leave state_ in
 * its epoch until a merge call replaces it. Joining works the same way: a state is staged first,
 * and finish_join stores it. The stored form is split into parts, so the secret tree can be
 * rewritten after a message without the rest.
 */
#include "mls/group.h"

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "group_state.h"
#include "past_epochs.h"
#include "mls/key_package_builder.h"
#include "mls/key_schedule.h"
#include "mls/validation.h"
#include "mls/welcome.h"

namespace mls {

// Our own commit, built and waiting to be merged.
struct Group::PendingCommit {
  // The complete state of the epoch our commit leads to. state_ stays in the old epoch until
  // merge_pending_commit moves this over it, so dropping the struct is enough to abandon the
  // commit.
  EpochState next;
};

namespace {

// These values go into storage keys through part_key, so renumbering one would make groups stored
// earlier unreadable. The parts are separate so that save_secret_tree can rewrite one of them
// without encoding the ratchet tree again.
enum GroupPart : uint8_t { kPartCore = 0, kPartTree = 1, kPartSecretTree = 2, kPartTreeHashes = 3 };
// Below this many leaves a loaded tree hashes itself again quicker than its hashes are
// stored and read.
constexpr uint32_t kLeavesWorthStoredHashes = 64;

// Builds the storage key as id, part byte, then the id length in four bytes. For the id AA BB and
// kPartTree the key is AA BB 01 00 00 00 02.
Bytes part_key(BytesView group_id, GroupPart part) {
  Bytes k(group_id.begin(), group_id.end());
  k.push_back(static_cast<uint8_t>(part));
  // Length last so that no id is a prefix-collision of another id plus a part byte.
  uint32_t n = static_cast<uint32_t>(group_id.size());
  // Most significant byte first. Stored groups are found by this exact layout, so it has to stay
  // as it is.
  for (int i = 3; i >= 0; --i) k.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return k;
}

// Tells which proposals force the commit to carry an UpdatePath. A list of an Add and a PSK needs
// none, while an Add with a Remove does; one such proposal is enough. An empty list also needs a
// path, but validate_and_apply decides that.
bool path_required_type(ProposalType t) {
  return t == ProposalType::update || t == ProposalType::remove || t == ProposalType::external_init ||
         t == ProposalType::group_context_extensions;
}

// The returned pointer is either null or points at storage, so the caller keeps storage alive as
// long as the pointer, or a check struct holding it, is in use. Null stands for an absent
// extension as well as one that does not decode.
const RequiredCapabilities* required_capabilities(const GroupContext& ctx, RequiredCapabilities& storage) {
  const Extension* ext = find_extension(ctx.extensions, extension_type::required_capabilities);
  if (!ext) return nullptr;
  auto rc = decode<RequiredCapabilities>(ext->extension_data);
  if (!rc) return nullptr;
  storage = std::move(*rc);
  return &storage;
}

struct ResolvedProposal {
  Proposal proposal;
  // Who sent the proposal, which need not be who commits it. An Update names no leaf of its own,
  // so this index decides which leaf it replaces.
  Sender sender;
};

// What applying a proposal list did.
struct Applied {
  // Runs parallel to added_packages: added[i] is the leaf given to added_packages[i]. commit pairs
  // them by index when it builds the secrets for each joiner.
  std::vector<LeafIndex> added;
  std::vector<KeyPackage> added_packages;
  std::vector<PreSharedKeyId> psks;
  std::vector<ChangedLeaf> changed;
  std::vector<LeafIndex> removed;
  // Points into the proposal list handed to validate_and_apply, so that list must outlive this
  // struct and must not be modified while the pointer is used.
  const ExternalInit* external_init = nullptr;
  bool path_required = false;
  // Set when a Remove names our own leaf. process_message then skips the decryption of the path
  // and the derivation of the next epoch's secrets.
  bool self_removed = false;
};

// The division drops the part below a second, so 1999 ms counts as 1 s.
uint64_t now_seconds() { return static_cast<uint64_t>(base::system_clock().now_ms() / 1000); }

// Translates the group's settings into the form validate_key_package takes. An absent now means
// the clock is not consulted here, and a max_key_package_lifetime of 0 means no upper limit is
// passed on. rc is stored as a pointer and must outlive the result.
KeyPackageCheck key_package_check(const GroupConfig& config, const RequiredCapabilities* rc) {
  KeyPackageCheck check{ProtocolVersion::mls10, std::nullopt, std::nullopt, 0, rc};
  if (config.check_key_package_lifetime) check.now = now_seconds();
  if (config.max_key_package_lifetime > 0) check.max_lifetime = config.max_key_package_lifetime;
  check.clock_skew = config.clock_skew;
  return check;
}

// Every member of the tree supports the extensions, and what they require of members.
Result<void> members_support(const PublicTree& tree, const std::vector<Extension>& extensions) {
  // Walks the leaves once and stops at the first member that falls short. The extension types in
  // use are compared through supports_extensions, and the lists of a required_capabilities
  // extension one by one. Unlike the helper required_capabilities, this refuses an extension that
  // does not decode, because here it is being newly proposed or applied.
  if (has_duplicate_extensions(extensions)) return fail("group context extensions hold one type twice");
  RequiredCapabilities rc;
  const RequiredCapabilities* required = nullptr;
  if (const Extension* ext = find_extension(extensions, extension_type::required_capabilities)) {
    MLS_ASSIGN(decoded, decode<RequiredCapabilities>(ext->extension_data));
    rc = std::move(decoded);
    required = &rc;
  }
  auto has = [](const std::vector<uint16_t>& list, uint16_t t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    // Blank leaves have no member behind them and so cannot fail the check.
    if (!leaf) continue;
    if (!supports_extensions(*leaf, extensions)) return fail("member lacks a group context extension");
    if (!required) continue;
    for (uint16_t t : required->extension_types) {
      if (!has(leaf->capabilities.extensions, t)) return fail("member lacks a required extension");
    }
    for (uint16_t t : required->proposal_types) {
      if (!has(leaf->capabilities.proposals, t)) return fail("member lacks a required proposal type");
    }
    for (uint16_t t : required->credential_types) {
      if (!has(leaf->capabilities.credentials, t)) return fail("member lacks a required credential type");
    }
  }
  return {};
}

// The checks a proposal gets on its own against the epoch it was sent in; what depends
// on the other proposals of a commit is checked when the commit is built or processed.
Result<void> check_proposal(const EpochState& st, const GroupConfig& config, const Proposal& p,
                            const Sender& sender) {
  // process_message calls this before it caches a received proposal, so that a bad one is refused
  // on arrival instead of breaking a later commit. It reads the epoch state and changes nothing.
  const CipherSuite& suite = *st.suite;
  RequiredCapabilities rc_storage;
  const RequiredCapabilities* rc = required_capabilities(st.context, rc_storage);
  if (sender.sender_type == SenderType::external) {
    auto t = p.proposal_type();
    // An Update replaces the sender's own leaf and an external sender has none. An ExternalInit
    // belongs to the commit of a joiner.
    if (t == ProposalType::update || t == ProposalType::external_init) return fail("proposal type not allowed from an external sender");
  }
  switch (p.proposal_type()) {
    case ProposalType::add: {
      const KeyPackage& kp = std::get<Add>(p.content).key_package;
      if (kp.cipher_suite != suite.id()) return fail("add: key package of another cipher suite");
      MLS_TRY(mls::context(validate_key_package(suite, kp, key_package_check(config, rc)), "add"));
      if (!supports_extensions(kp.leaf_node, st.context.extensions)) {
        return fail("add: key package lacks a group context extension");
      }
      return {};
    }
    case ProposalType::update: {
      if (sender.sender_type != SenderType::member) return fail("update from a non-member");
      const LeafNode& leaf = std::get<Update>(p.content).leaf_node;
      LeafNodeCheck check;
      check.source = LeafNodeSource::update;
      check.group_id = st.context.group_id;
      // The signature of an update leaf covers the group id and the leaf index, so both are passed
      // along. A leaf signed for leaf 3 does not verify for leaf 4.
      check.leaf_index = sender.index;
      check.required = rc;
      MLS_TRY(mls::context(validate_leaf_node(suite, leaf, check), "update"));
      MLS_TRY(mls::context(validate_leaf_in_tree(st.tree, leaf, sender.index), "update"));
      if (!supports_extensions(leaf, st.context.extensions)) return fail("update: leaf lacks a group context extension");
      return {};
    }
    case ProposalType::remove:
      if (!st.tree.leaf(std::get<Remove>(p.content).removed)) return fail("remove of a blank leaf");
      return {};
    case ProposalType::psk: {
      const PreSharedKeyId& id = std::get<PreSharedKey>(p.content).psk;
      if (id.psk_nonce.size() != suite.hash_size()) return fail("psk nonce of the wrong length");
      if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application) {
        return fail("resumption psk for reinit or branch outside those");
      }
      return {};
    }
    case ProposalType::reinit:
      if (std::get<ReInit>(p.content).version < st.context.version) return fail("reinit to an older version");
      return {};
    case ProposalType::external_init:
      // A joiner sends ExternalInit by value within its own commit, so one that arrives as a
      // standalone proposal is refused and never reaches proposals_.
      return fail("external init outside a commit");
    case ProposalType::group_context_extensions:
      // Measured against the members of the current tree. validate_and_apply repeats the check on
      // the changed tree, since the same commit can add, update or remove members.
      return members_support(st.tree, std::get<GroupContextExtensions>(p.content).extensions);
  }
  return fail("unknown proposal type");
}

Result<void> validate_and_apply(const CipherSuite& suite, EpochState& next, const std::vector<ResolvedProposal>& list,
                                std::optional<LeafIndex> committer, bool external, LeafIndex own_leaf,
                                const GroupConfig& config, Applied& out) {
  // Works in two stages. The first loop reads the list as a whole and changes nothing in next; the
  // later loops apply it, one proposal type at a time. An error in the second stage leaves next
  // half changed, so callers pass a copy and throw it away on failure.
  const PublicTree& tree = next.tree;
  // Leaves already named by an Update or a Remove. One shared set makes an Update from leaf 3
  // together with a Remove of leaf 3 fail, just as two Removes of leaf 3 do.
  std::set<LeafIndex> touched;
  std::set<Bytes, BytesLess> psk_ids, add_keys;
  size_t gce = 0, reinit = 0, ext_init = 0;
  // A commit without proposals exists to refresh keys, so it has to bring a path.
  out.path_required = list.empty();
  for (const auto& rp : list) {
    const Proposal& p = rp.proposal;
    ProposalType type = p.proposal_type();
    out.path_required = out.path_required || path_required_type(type);
    switch (type) {
      case ProposalType::add: {
        const KeyPackage& kp = std::get<Add>(p.content).key_package;
        if (kp.cipher_suite != suite.id()) return fail("add: key package of another cipher suite");
        // The signature key identifies a client here: two different key packages with the same
        // signature key count as a double add.
        if (!add_keys.insert(kp.leaf_node.signature_key).second) return fail("add: two adds of one client");
        break;
      }
      case ProposalType::update: {
        if (rp.sender.sender_type != SenderType::member) return fail("update from a non-member");
        // The committer renews its leaf through the path. For an external commit committer is
        // empty, since the joiner has no leaf yet.
        if (committer && rp.sender.index == *committer) return fail("update by the committer");
        if (!tree.leaf(rp.sender.index)) return fail("update for a blank leaf");
        if (!touched.insert(rp.sender.index).second) return fail("two updates or removes of one leaf");
        break;
      }
      case ProposalType::remove: {
        LeafIndex r = std::get<Remove>(p.content).removed;
        if (!tree.leaf(r)) return fail("remove of a blank leaf");
        if (committer && r == *committer) return fail("remove of the committer");
        if (!touched.insert(r).second) return fail("two updates or removes of one leaf");
        break;
      }
      case ProposalType::psk: {
        const PreSharedKeyId& id = std::get<PreSharedKey>(p.content).psk;
        if (id.psk_nonce.size() != suite.hash_size()) return fail("psk nonce of the wrong length");
        if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application) {
          return fail("resumption psk for reinit or branch outside those");
        }
        // The whole encoded id is compared, nonce included, so the same PSK under two different
        // nonces counts as two entries.
        if (!psk_ids.insert(encode(id)).second) return fail("two psk proposals for one psk");
        break;
      }
      case ProposalType::reinit: {
        ++reinit;
        if (std::get<ReInit>(p.content).version < next.context.version) return fail("reinit to an older version");
        break;
      }
      case ProposalType::external_init:
        ++ext_init;
        break;
      case ProposalType::group_context_extensions:
        ++gce;
        break;
    }
  }
  if (gce > 1) return fail("more than one group context extensions proposal");
  // Refuses a ReInit that shares a commit with anything else; two ReInits fail here as well, since
  // the list then holds more than one entry.
  if (reinit > 0 && list.size() > 1) return fail("reinit together with other proposals");
  if (external) {
    if (ext_init != 1) return fail("external commit without exactly one external init");
    size_t removes = 0;
    for (const auto& rp : list) {
      auto t = rp.proposal.proposal_type();
      // What remains for an external commit is one ExternalInit, at most one Remove and any number
      // of PSKs. Whether the Remove names a leaf the joiner may take out is settled earlier by
      // check_external_remove.
      if (t == ProposalType::remove) ++removes;
      else if (t != ProposalType::external_init && t != ProposalType::psk) return fail("external commit with a disallowed proposal");
    }
    if (removes > 1) return fail("external commit with more than one remove");
  } else if (ext_init > 0) {
    return fail("external init in a member commit");
  }

  // Apply in the order GroupContextExtensions, Update, Remove, Add, then the rest.
  bool extensions_changed = false;
  // The extensions go first so that the updated and added leaves below are measured against what
  // the group will require, not against what it required before.
  for (const auto& rp : list) {
    if (auto* g = std::get_if<GroupContextExtensions>(&rp.proposal.content)) {
      if (has_duplicate_extensions(g->extensions)) return fail("group context extensions hold one type twice");
      next.context.extensions = g->extensions;
      extensions_changed = true;
    }
  }
  RequiredCapabilities rc_storage;
  const RequiredCapabilities* rc = required_capabilities(next.context, rc_storage);
  for (const auto& rp : list) {
    if (auto* u = std::get_if<Update>(&rp.proposal.content)) {
      LeafNodeCheck check;
      check.source = LeafNodeSource::update;
      check.group_id = next.context.group_id;
      check.leaf_index = rp.sender.index;
      check.required = rc;
      MLS_TRY(mls::context(validate_leaf_node(suite, u->leaf_node, check), "update"));
      MLS_TRY(mls::context(validate_leaf_in_tree(next.tree, u->leaf_node, rp.sender.index), "update"));
      // The old credential is read before update_leaf overwrites the leaf, so the change record
      // can show both the old and the new identity.
      out.changed.push_back({rp.sender.index, LeafChange::updated, u->leaf_node,
                             next.tree.leaf(rp.sender.index)->credential});
      MLS_TRY(next.tree.update_leaf(rp.sender.index, u->leaf_node));
      if (rp.sender.index == own_leaf) {
        // Another member has committed an Update we proposed. propose_update filed the private key
        // under the leaf's public key, which lets the right one be found even when several of our
        // Updates were outstanding.
        auto it = next.update_keys.find(u->leaf_node.encryption_key);
        if (it == next.update_keys.end()) return fail("update of own leaf with an unknown key");
        MLS_ASSIGN(key, suite.hpke_key(it->second));
        next.keys.set_leaf(own_leaf, std::move(key));
      }
    }
  }
  for (const auto& rp : list) {
    if (auto* r = std::get_if<Remove>(&rp.proposal.content)) {
      // The leaf is removed from the copied tree like any other. The flag tells process_message
      // that the group ends for this member.
      if (r->removed == own_leaf) out.self_removed = true;
      out.removed.push_back(r->removed);
      MLS_TRY(next.tree.remove_leaf(r->removed));
    }
  }
  for (const auto& rp : list) {
    if (auto* a = std::get_if<Add>(&rp.proposal.content)) {
      // Checked again although check_proposal may have seen the package already: proposals sent by
      // value inside a commit did not pass through it, the lifetime may have run out since, and rc
      // may be new.
      MLS_TRY(mls::context(validate_key_package(suite, a->key_package, key_package_check(config, rc)), "add"));
      // Runs against the tree as it stands after the Removes and after the earlier Adds of this
      // list, so two added leaves are also checked against each other.
      MLS_TRY(mls::context(validate_leaf_in_tree(next.tree, a->key_package.leaf_node), "add"));
      if (!supports_extensions(a->key_package.leaf_node, next.context.extensions)) {
        return fail("add: key package lacks a group context extension");
      }
      // Leaf places depend on the order of the Adds. Sender and receiver walk the same order as
      // the commit's proposal list, which gives both the same tree.
      LeafIndex at = next.tree.add_leaf(a->key_package.leaf_node);
      out.added.push_back(at);
      out.added_packages.push_back(a->key_package);
      out.changed.push_back({at, LeafChange::added, a->key_package.leaf_node, std::nullopt});
    }
  }
  for (const auto& rp : list) {
    // The order of the list is kept, because the PSK secret is derived from the PSKs in sequence
    // and has to come out the same for each member.
    if (auto* k = std::get_if<PreSharedKey>(&rp.proposal.content)) out.psks.push_back(k->psk);
    if (auto* e = std::get_if<ExternalInit>(&rp.proposal.content)) out.external_init = e;
  }
  // Every member must support what the group now uses and requires.
  if (extensions_changed) MLS_TRY(members_support(next.tree, next.context.extensions));
  // Brings our private keys into line with the tree after the Updates, Removes and Adds. A path
  // merged later changes the tree again, so process_message prunes a second time.
  next.keys.prune(next.tree);
  return {};
}

// The proposals a commit of `me` covers: every by-value one, and of the pending ones the
// largest set that stays valid with them, preferring Removes over Updates and later
// Updates over earlier ones. What is left out waits for a later epoch or is dropped.
std::vector<size_t> select_pending(const EpochState& st, const StorageProvider& storage,
                                   const std::vector<ResolvedProposal>& pending, const std::vector<Proposal>& by_value,
                                   LeafIndex me) {
  // Seeding the set with our own leaf leaves out a pending Remove of ourselves and an Update for
  // our leaf, both of which validate_and_apply would refuse from us as committer.
  std::set<LeafIndex> touched{me};
  std::set<Bytes, BytesLess> psk_ids, add_keys;
  size_t gce = 0;
  // Records what the by-value proposals already claim. They come from the caller and take
  // precedence, so a pending proposal that collides with one of them is left out.
  auto note = [&](const Proposal& p) {
    if (auto* r = std::get_if<Remove>(&p.content)) touched.insert(r->removed);
    if (auto* a = std::get_if<Add>(&p.content)) add_keys.insert(a->key_package.leaf_node.signature_key);
    if (auto* k = std::get_if<PreSharedKey>(&p.content)) psk_ids.insert(encode(k->psk));
    if (p.proposal_type() == ProposalType::group_context_extensions) ++gce;
  };
  for (const auto& p : by_value) note(p);
  std::vector<size_t> order;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].proposal.proposal_type() == ProposalType::remove) order.push_back(i);
  }
  // Walks backwards so that the newest Update of a sender comes first. With pending = Update of 3,
  // Remove of 3, Update of 5, Update of 5, the order is 1, 3, 2, 0. Index 1 claims leaf 3 and
  // index 3 claims leaf 5, so 2 and 0 are skipped and the result is 1, 3.
  for (size_t i = pending.size(); i-- > 0;) {
    if (pending[i].proposal.proposal_type() == ProposalType::update) order.push_back(i);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    auto t = pending[i].proposal.proposal_type();
    if (t != ProposalType::remove && t != ProposalType::update) order.push_back(i);
  }
  std::vector<size_t> chosen;
  std::optional<size_t> reinit;
  // A continue inside the switch leaves the proposal out; reaching the end of the switch takes it.
  for (size_t i : order) {
    const ResolvedProposal& rp = pending[i];
    const Proposal& p = rp.proposal;
    switch (p.proposal_type()) {
      case ProposalType::remove:
        if (!touched.insert(std::get<Remove>(p.content).removed).second) continue;
        break;
      case ProposalType::update:
        if (!touched.insert(rp.sender.index).second) continue;
        break;
      case ProposalType::add: {
        const LeafNode& leaf = std::get<Add>(p.content).key_package.leaf_node;
        // Compared with the tree of the current epoch, in which the Removes chosen above have not
        // yet been applied.
        if (add_keys.count(leaf.signature_key) || !validate_leaf_in_tree(st.tree, leaf)) continue;
        add_keys.insert(leaf.signature_key);
        break;
      }
      case ProposalType::psk: {
        const PreSharedKeyId& id = std::get<PreSharedKey>(p.content).psk;
        // A PSK this member does not hold would make resolve_psks fail and block the commit, so
        // the proposal is skipped here.
        if (id.psktype == PskType::external && !storage.read_psk(id.psk_id)) continue;
        // Accepts the same resumption PSKs resolve_psks can find: those of this group, from the
        // current epoch or from one still kept in resumption_psks.
        if (id.psktype == PskType::resumption &&
            (id.psk_group_id != st.context.group_id ||
             (id.psk_epoch != st.context.epoch && !st.resumption_psks.count(id.psk_epoch)))) {
          continue;
        }
        if (!psk_ids.insert(encode(id)).second) continue;
        break;
      }
      case ProposalType::group_context_extensions:
        // A by-value proposal of this type has already raised the counter and shuts out the
        // pending ones; otherwise the first pending one is taken.
        if (gce++ > 0) continue;
        break;
      case ProposalType::reinit:
        if (!reinit) reinit = i;
        continue;
      case ProposalType::external_init:
        continue;
    }
    chosen.push_back(i);
  }
  // A ReInit goes alone, and only when nothing else is to be committed.
  if (reinit && chosen.empty() && by_value.empty()) chosen.push_back(*reinit);
  // Returns to the order of arrival after the pass by priority. commit writes the references in
  // this order, which also fixes the order of the Adds.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// An external commit's Remove may only take out the joiner's own earlier leaf: one with
// the credential its new leaf presents.
Result<void> check_external_remove(const PublicTree& tree, const std::vector<ResolvedProposal>& list,
                                   const LeafNode& joiner) {
  // Runs on the tree before the commit is applied, since the leaf and its credential are gone
  // afterwards. An external commit without a Remove passes.
  for (const auto& rp : list) {
    const auto* r = std::get_if<Remove>(&rp.proposal.content);
    if (!r) continue;
    const LeafNode* old = tree.leaf(r->removed);
    if (!old) return fail("external commit removes a blank leaf");
    if (!(old->credential == joiner.credential)) return fail("external commit removes another member");
  }
  return {};
}

// Returns the secrets in the order of ids, which psk_secret_of relies on. One PSK that cannot be
// found fails the whole list, because a secret derived without it would differ from that of the
// other members.
Result<std::vector<SecretBytes>> resolve_psks(const StorageProvider& storage, const EpochState& state,
                                              const std::vector<PreSharedKeyId>& ids) {
  std::vector<SecretBytes> out;
  for (const auto& id : ids) {
    if (id.psktype == PskType::external) {
      auto psk = storage.read_psk(id.psk_id);
      if (!psk) return fail("unknown external psk");
      out.push_back(std::move(*psk));
    } else {
      if (id.psk_group_id != state.context.group_id) return fail("resumption psk of another group");
      // The current epoch's PSK is still in its secrets and enters resumption_psks only when
      // enter_epoch leaves that epoch, hence the separate case.
      if (id.psk_epoch == state.context.epoch) {
        out.push_back(state.secrets.resumption_psk);
      } else if (auto it = state.resumption_psks.find(id.psk_epoch); it != state.resumption_psks.end()) {
        out.push_back(it->second);
      } else {
        return fail("resumption psk of an epoch no longer held");
      }
    }
  }
  return out;
}

// Moves the state to the epoch given by the new context and secrets.
Result<void> enter_epoch(EpochState& next, const EpochState& prev, BytesView joiner, BytesView psk_secret,
                         const GroupConfig& config) {
  // Callers have to complete next.context first, with its epoch, extensions, tree hash and
  // confirmed transcript hash, and next.tree must be final. The secrets are derived from the
  // encoded context and the secret tree is sized by the leaf count, so a later change to either
  // would not match.
  uint32_t keep_resumption = config.resumption_psks;
  RatchetLimits limits{config.out_of_order_tolerance, config.maximum_forward_distance};
  const CipherSuite& suite = *next.suite;
  MLS_ASSIGN(secrets, derive_epoch_secrets(suite, joiner, psk_secret, encode(next.context)));
  if (keep_resumption > 0) {
    // Files the PSK of the epoch being left under that epoch's number. With a limit of 2 and two
    // entries held, leaving epoch 5 makes three, and the loop below drops one from the front.
    next.resumption_psks[prev.context.epoch] = prev.secrets.resumption_psk;
    while (next.resumption_psks.size() > keep_resumption) next.resumption_psks.erase(next.resumption_psks.begin());
  } else {
    next.resumption_psks.clear();
  }
  next.secrets = std::move(secrets);
  // What the secret tree and the Welcome derive from these is all that is kept.
  next.secrets.joiner_secret.wipe();
  next.secrets.welcome_secret.wipe();
  // The secret tree takes over the encryption secret and derives the message keys from it. The
  // limits are handed over here, so the tolerance in force is the one configured when the epoch is
  // entered.
  next.secret_tree = SecretTree(suite, std::move(next.secrets.encryption_secret), next.tree.leaf_count(), limits);
  next.secrets.encryption_secret.wipe();
  return {};
}

Bytes random_group_id() { return base::random_bytes(16); }

// The stored core starts with this byte since the key-package settings were added; the
// older layout starts with the outgoing wire format (0 or 1).
constexpr uint8_t kCoreLayout2 = 0xf2;

Result<SecretBytes> psk_secret_of(const CipherSuite& suite, const std::vector<PreSharedKeyId>& ids,
                                  const std::vector<SecretBytes>& psks) {
  std::vector<PskInput> inputs;
  // Pairs ids and secrets by index, so both must have the same length and order, as resolve_psks
  // returns them.
  for (size_t i = 0; i < ids.size(); ++i) inputs.push_back({ids[i], psks[i]});
  return derive_psk_secret(suite, inputs);
}

}  // namespace

// Applied to options from the caller in create and stage_welcome and to stored values in load, so
// a corrupted record cannot bring in limits the API would refuse.
Result<void> validate_config(const GroupConfig& c) {
  if (c.padding > kMaxPadding) return fail("padding too large");
  if (c.out_of_order_tolerance > kMaxOutOfOrderTolerance) return fail("out-of-order tolerance too large");
  if (c.maximum_forward_distance > kMaxForwardDistance) return fail("maximum forward distance too large");
  if (c.resumption_psks > kMaxResumptionPsks) return fail("too many resumption psks kept");
  if (c.clock_skew > kMaxClockSkew) return fail("clock skew too large");
  if (c.past_epochs > kMaxPastEpochs) return fail("too many past epochs kept");
  if (c.past_epoch_lifetime > kMaxPastEpochLifetime) return fail("past epochs kept too long");
  return {};
}

// ---- Boilerplate of the pimpl types.

StagedCommit::StagedCommit() = default;
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;
// An empty or moved-from StagedCommit reports 0. For a real one this is the epoch it leads to, one
// above the epoch in which it was staged.
uint64_t StagedCommit::epoch() const { return next_ ? next_->context.epoch : 0; }

Group::Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

Group::StagedWelcome::StagedWelcome() = default;
Group::StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
Group::StagedWelcome& Group::StagedWelcome::operator=(StagedWelcome&&) noexcept = default;
Group::StagedWelcome::~StagedWelcome() = default;
const PublicTree& Group::StagedWelcome::tree() const { return state_->tree; }
const GroupContext& Group::StagedWelcome::context() const { return state_->context; }

namespace {
// Blank leaves are skipped, so the position in the result is not the leaf index; each entry
// carries its own. With leaves 0 and 2 occupied, the second entry belongs to leaf 2.
std::vector<GroupMember> list_members(const PublicTree& tree) {
  std::vector<GroupMember> out;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) {
      out.push_back({i, leaf->credential, leaf->signature_key, leaf->encryption_key});
    }
  }
  return out;
}
}  // namespace

std::vector<GroupMember> Group::StagedWelcome::members() const { return list_members(state_->tree); }

// ---- Accessors

const Bytes& Group::group_id() const { return state_->context.group_id; }
uint64_t Group::epoch() const { return state_->context.epoch; }
const CipherSuite& Group::suite() const { return *state_->suite; }
// The reference points into state_, which merge_pending_commit and merge_staged_commit replace.
// The same holds for group_id() and tree(): copy what is needed beyond a merge.
const GroupContext& Group::context() const { return state_->context; }
const PublicTree& Group::tree() const { return state_->tree; }
LeafIndex Group::own_leaf_index() const { return state_->own_leaf(); }
std::vector<GroupMember> Group::members() const { return list_members(state_->tree); }
std::optional<GroupMember> Group::member(LeafIndex leaf) const {
  const LeafNode* l = state_->tree.leaf(leaf);
  if (!l) return std::nullopt;
  return GroupMember{leaf, l->credential, l->signature_key, l->encryption_key};
}
Bytes Group::epoch_authenticator() const {
  BytesView v = state_->secrets.epoch_authenticator;
  return {v.begin(), v.end()};
}
RatchetTree Group::ratchet_tree() const { return state_->tree.to_wire(); }
// Derived from the current epoch's external secret, so the key changes with the epoch and a value
// handed out earlier goes stale at the next merge.
Result<Bytes> Group::external_pub() const {
  if (!active_) return fail("group is inactive");
  MLS_ASSIGN(key, external_key_pair(*state_->suite, state_->secrets.external_secret));
  return key.public_key();
}

// Derived from the exporter secret of the current epoch: members of the same epoch get the same
// value for the same label and context, and after a merge it is a different one.
Result<SecretBytes> Group::export_secret(std::string_view label, BytesView ctx, size_t length) const {
  return mls_exporter(*state_->suite, state_->secrets.exporter_secret, label, ctx, static_cast<uint16_t>(length));
}

// ---- Storage

Result<void> Group::save() {
  if (!active_) return {};  // nothing of a group that removed us is kept
  // The fields follow in a fixed order that load reads back one by one. A change here needs the
  // same change there, and a new leading byte if older records are still to be read.
  auto e = tls::Encoder::secret();
  e.u8(kCoreLayout2);
  e.u8(static_cast<uint8_t>(config_.wire_format.outgoing));
  e.u8(static_cast<uint8_t>(config_.wire_format.incoming));
  e.u32(config_.padding);
  e.u32(config_.out_of_order_tolerance);
  e.u32(config_.maximum_forward_distance);
  e.u8(config_.ratchet_tree_extension ? 1 : 0);
  e.u32(config_.resumption_psks);
  // This is 1 whenever it is written, because of the early return above, but load still reads it
  // at this place.
  e.u8(active_ ? 1 : 0);
  e.u8(config_.check_key_package_lifetime ? 1 : 0);
  e.u32(config_.clock_skew);
  e.u64(config_.max_key_package_lifetime);
  state_->encode_core(e);
  e.u32(static_cast<uint32_t>(proposals_.size()));
  for (const auto& cp : proposals_) {
    e.opaque(cp.ref);
    tls_write(e, cp.proposal);
    tls_write(e, cp.sender);
  }
  e.u8(pending_ ? 1 : 0);
  // The next epoch is stored whole, tree and secrets included, because the separate tree and
  // secret tree parts hold the current epoch.
  if (pending_) {
    base::SecretBytes next = pending_->next.encode_all();
    e.opaque(next);
  }
  write_past_epochs(e);
  const Bytes& gid = group_id();
  storage_->save_group(part_key(gid, kPartCore), e.bytes());
  storage_->save_group(part_key(gid, kPartTree), state_->tree.encoded());
  if (state_->tree.leaf_count() >= kLeavesWorthStoredHashes) {
    storage_->save_group(part_key(gid, kPartTreeHashes), state_->tree.encode_hashes());
  } else {
    // Hashes left from a time when the tree was larger would no longer belong to it, so they are
    // removed. A tree of 64 leaves stores its hashes, one of 32 does not.
    storage_->delete_group(part_key(gid, kPartTreeHashes));
  }
  return save_secret_tree();
}

// The light form of save, for when a message was sent or opened and nothing but the message keys
// moved on. For an inactive group it writes nothing, so a part that merge_staged_commit erased is
// not brought back.
Result<void> Group::save_secret_tree() {
  if (!active_) return {};
  base::SecretBytes st = state_->encode_secret_tree();
  storage_->save_group(part_key(group_id(), kPartSecretTree), st);
  return {};
}

// Static and without a loaded group, so it also clears a group whose record can no longer be read.
// A new part must be added to this list, or it would stay behind.
void Group::erase(StorageProvider& storage, BytesView group_id) {
  for (GroupPart p : {kPartCore, kPartTree, kPartSecretTree, kPartTreeHashes}) storage.delete_group(part_key(group_id, p));
}

// Reads the parts that save wrote and puts a Group together from them. Any error before the end
// discards the half-built group and leaves storage as it was.
Result<Group> Group::load(StorageProvider& storage, BytesView group_id) {
  auto wrap = [](std::optional<Bytes> b) { return b ? std::optional(base::SecretBytes(std::move(*b))) : std::nullopt; };
  auto core = wrap(storage.load_group(part_key(group_id, kPartCore)));
  auto tree = storage.load_group(part_key(group_id, kPartTree));
  auto stree = wrap(storage.load_group(part_key(group_id, kPartSecretTree)));
  // The tree hashes are not in this condition, since they only save work and can be computed
  // again.
  if (!core || !tree || !stree) return fail("no such group in storage");
  Group g;
  g.storage_ = &storage;
  tls::Decoder d(*core);
  // The older layout starts with a wire format of 0 or 1, which cannot be mistaken for 0xf2.
  // Records of that layout keep the defaults of GroupConfig for the three key-package settings.
  bool layout2 = !core->empty() && core->view()[0] == kCoreLayout2;
  if (layout2) MLS_TRY(d.u8());
  MLS_ASSIGN(out_wf, d.u8());
  MLS_ASSIGN(in_wf, d.u8());
  if (out_wf > 1 || in_wf > 2) return fail("stored group: bad wire format policy");
  g.config_.wire_format.outgoing = static_cast<OutgoingWireFormat>(out_wf);
  g.config_.wire_format.incoming = static_cast<IncomingWireFormat>(in_wf);
  MLS_ASSIGN(padding, d.u32());
  if (padding > kMaxPadding) return fail("stored group: padding block too large");
  MLS_ASSIGN(tol, d.u32());
  MLS_ASSIGN(maxf, d.u32());
  MLS_ASSIGN(rte, d.u8());
  MLS_ASSIGN(rpsk, d.u32());
  MLS_ASSIGN(active, d.u8());
  g.config_.padding = padding;
  g.config_.out_of_order_tolerance = tol;
  g.config_.maximum_forward_distance = maxf;
  g.config_.ratchet_tree_extension = rte == 1;
  g.config_.resumption_psks = rpsk;
  g.active_ = active == 1;
  if (rte > 1 || active > 1) return fail("stored group: bad flag");
  if (layout2) {
    MLS_ASSIGN(check_lifetime, d.u8());
    MLS_ASSIGN(skew, d.u32());
    MLS_ASSIGN(max_lifetime, d.u64());
    if (check_lifetime > 1) return fail("stored group: bad flag");
    g.config_.check_key_package_lifetime = check_lifetime == 1;
    g.config_.clock_skew = skew;
    g.config_.max_key_package_lifetime = max_lifetime;
  }
  // The flags and formats were checked one by one above; this covers the numeric limits, after the
  // last setting has been read.
  MLS_TRY(mls::context(validate_config(g.config_), "stored group"));
  MLS_ASSIGN(state, EpochState::decode_core(d));
  MLS_ASSIGN(n_props, d.u32());
  for (uint32_t i = 0; i < n_props; ++i) {
    CachedProposal cp;
    MLS_TRY(tls::read_opaque(d, cp.ref));
    MLS_TRY(tls_read(d, cp.proposal));
    MLS_TRY(tls_read(d, cp.sender));
    g.proposals_.push_back(std::move(cp));
  }
  MLS_ASSIGN(has_pending, d.u8());
  // A pending commit survives a restart, so the caller can still merge or clear it once the
  // delivery of the commit is settled.
  if (has_pending == 1) {
    MLS_ASSIGN(blob, d.opaque_view());
    MLS_ASSIGN(next, EpochState::decode_all(blob));
    g.pending_ = std::make_unique<PendingCommit>(PendingCommit{std::move(next)});
  }
  MLS_TRY(g.read_past_epochs(d, state));
  // Leftover bytes mean the record was not read by the layout it was written in, so it is refused
  // rather than accepted in part.
  MLS_TRY(d.finish("trailing bytes after stored group"));
  // The core was decoded without its tree, which sits in a part of its own and needs the suite
  // just read from the core.
  MLS_ASSIGN(pt, PublicTree::decode(*state.suite, *tree));
  state.tree = std::move(pt);
  // Hashes that do not fit the tree and its context (or none, as stored before) are not
  // taken: the tree then works them out again.
  if (auto hashes = storage.load_group(part_key(group_id, kPartTreeHashes)))
    (void)state.tree.adopt_hashes(*hashes, state.context.tree_hash);
  MLS_TRY(state.decode_secret_tree(*stree));
  g.state_ = std::make_unique<EpochState>(std::move(state));
  return g;
}

// ---- Creation

Result<Group> Group::create(StorageProvider& storage, const CipherSuite& suite, const SignaturePrivateKey& signer,
                            const Credential& credential, const CreateGroupOptions& options) {
  // Builds a group of one: our leaf at index 0, epoch 0 and secrets from a random start. The
  // checks run before any key is generated, and nothing is stored until save at the end.
  MLS_TRY(validate_config(options.config));
  if (has_duplicate_extensions(options.group_context_extensions) || has_duplicate_extensions(options.leaf_extensions)) {
    return fail("extensions hold one type twice");
  }
  Bytes gid = options.group_id ? *options.group_id : random_group_id();
  // The core part stands for the whole group in this check. Without it, save would overwrite an
  // existing group that has the same id.
  if (storage.has_group(part_key(gid, kPartCore))) return fail("a group with this id exists");

  HpkePrivateKey leaf_key = suite.generate_hpke_key();
  MLS_ASSIGN(leaf, make_key_package_leaf(suite, signer, credential, leaf_key.public_key(),
                                         options.capabilities, options.lifetime,
                                         options.leaf_extensions));

  auto st = std::make_unique<EpochState>();
  st->suite = &suite;
  st->tree = PublicTree(suite);
  st->tree.add_leaf(std::move(leaf));
  st->keys = TreePrivateKey(0, std::move(leaf_key));
  st->context.cipher_suite = suite.id();
  st->context.group_id = gid;
  st->context.epoch = 0;
  // Taken after the leaf has been added, since the hash goes into the context from which the epoch
  // secrets are derived.
  st->context.tree_hash = st->tree.tree_hash();
  st->context.extensions = options.group_context_extensions;

  // There is no earlier epoch to supply an init secret, so a random one takes its place. The
  // commit secret and the PSK secret are the suite's zero secret, as no path and no PSK is
  // involved.
  SecretBytes init(base::random_bytes(suite.hash_size()));
  MLS_ASSIGN(joiner, derive_joiner_secret(suite, init, suite.zero_secret(), encode(st->context)));
  EpochState empty;
  empty.suite = &suite;
  MLS_TRY(enter_epoch(*st, empty, joiner, suite.zero_secret(), options.config));
  // Needs the confirmation key that enter_epoch has just derived. The interim hash then covers the
  // tag and becomes the starting point of the transcript for the first commit.
  st->confirmation_tag = confirmation_tag(suite, st->secrets.confirmation_key, st->context.confirmed_transcript_hash);
  st->interim_transcript_hash =
      interim_transcript_hash(suite, st->context.confirmed_transcript_hash, st->confirmation_tag);

  Group g;
  g.storage_ = &storage;
  g.config_ = options.config;
  g.state_ = std::move(st);
  MLS_TRY(g.save());
  return g;
}

// ---- Framing of our own messages

namespace {

// A public message gets a membership tag; a private one is encrypted with a key from the sender's
// ratchet in st.secret_tree. The second case changes st, so the caller has to store the secret
// tree before the message goes out.
Result<MlsMessage> protect(EpochState& st, const GroupConfig& config, const AuthenticatedContent& ac) {
  MlsMessage out;
  if (ac.wire_format == WireFormat::public_message) {
    MLS_ASSIGN(pm, protect_public(*st.suite, ac, st.secrets.membership_key, st.context));
    out.body = std::move(pm);
  } else {
    MLS_ASSIGN(pm, protect_private(*st.suite, ac, st.secret_tree, st.secrets.sender_data_secret, {config.padding}));
    out.body = std::move(pm);
  }
  return out;
}

// Group id, epoch and sender come from the current state, so content framed for a commit still
// belongs to the epoch the commit leaves.
FramedContent own_content(const EpochState& st, BytesView aad) {
  FramedContent c;
  c.group_id = st.context.group_id;
  c.epoch = st.context.epoch;
  c.sender = Sender::member(st.own_leaf());
  c.authenticated_data.assign(aad.begin(), aad.end());
  return c;
}

}  // namespace

// Signs, protects and caches a proposal of our own. It is cached here because process_message
// refuses messages from our own leaf, so the copy echoed by the delivery service does not put it
// there.
Result<MlsMessage> Group::send_proposal(const SignaturePrivateKey& signer, Proposal proposal) {
  if (!active_) return fail("group is inactive");
  // Merging a commit clears proposals_, so a proposal cached while one is waiting would be lost
  // with it.
  if (pending_) return fail("a pending commit must be merged or cleared first");
  FramedContent content = own_content(*state_, {});
  content.content = proposal;
  MLS_ASSIGN(ac, sign_framed_content(*state_->suite, signer, config_.wire_format.outgoing_wire_format(),
                                     std::move(content), state_->context));
  // Computed over the signed content before protection. A receiver computes the same reference in
  // process_message after unprotecting, which is how a later commit can name the proposal.
  Bytes ref = state_->suite->make_proposal_ref(encode(ac));
  MLS_ASSIGN(msg, protect(*state_, config_, ac));
  proposals_.push_back({std::move(ref), std::move(proposal), ac.content.sender});
  MLS_TRY(save());
  return msg;
}

Result<MlsMessage> Group::propose_add(const SignaturePrivateKey& signer, const KeyPackage& key_package) {
  return send_proposal(signer, Proposal{Add{key_package}});
}

Result<MlsMessage> Group::propose_remove(const SignaturePrivateKey& signer, LeafIndex removed) {
  if (!state_->tree.leaf(removed)) return fail("no member at that leaf");
  return send_proposal(signer, Proposal{Remove{removed}});
}

// Keeps credential, capabilities and signature key of the current leaf and exchanges the
// encryption key. The tree is unchanged until another member commits the Update; commit leaves our
// own Updates out.
Result<MlsMessage> Group::propose_update(const SignaturePrivateKey& signer) {
  const LeafNode* current = state_->tree.leaf(own_leaf_index());
  if (!current) return fail("own leaf missing");
  HpkePrivateKey key = state_->suite->generate_hpke_key();
  LeafNode leaf = *current;
  leaf.encryption_key = key.public_key();
  leaf.leaf_node_source = LeafNodeSource::update;
  // The parent hash belongs to leaves that come from a commit path. It must be gone before
  // signing, because the signature covers the leaf's content.
  leaf.parent_hash.clear();
  MLS_TRY(sign_leaf_node(*state_->suite, signer, leaf, group_id(), own_leaf_index()));
  // Without this entry the commit of another member that covers the Update would fail in
  // validate_and_apply with an unknown key.
  state_->update_keys[leaf.encryption_key] = SecretBytes(key.private_bytes());
  return send_proposal(signer, Proposal{Update{std::move(leaf)}});
}

Result<MlsMessage> Group::propose_psk(const SignaturePrivateKey& signer, const PreSharedKeyId& psk) {
  return send_proposal(signer, Proposal{PreSharedKey{psk}});
}

Result<MlsMessage> Group::propose_group_context_extensions(const SignaturePrivateKey& signer,
                                                           std::vector<Extension> extensions) {
  return send_proposal(signer, Proposal{GroupContextExtensions{std::move(extensions)}});
}

// A commit from another member that refers to a cleared proposal can no longer be processed, since
// its reference is looked up in proposals_. The update keys go too, as the Updates they belong to
// are forgotten.
void Group::clear_pending_proposals() {
  proposals_.clear();
  state_->update_keys.clear();
  (void)save();
}

// ---- Commits by this member

namespace {

// The GroupInfo of an epoch, unsigned.
GroupInfo group_info_of(const EpochState& st, const GroupConfig& config, LeafIndex me) {
  // With ratchet_tree_extension off, the tree has to reach a joiner by another way, through
  // JoinOptions::ratchet_tree.
  GroupInfo info;
  info.group_context = st.context;
  if (config.ratchet_tree_extension) info.extensions.push_back({extension_type::ratchet_tree, st.tree.encoded()});
  info.confirmation_tag = st.confirmation_tag;
  info.signer = me;
  return info;
}

}  // namespace

Result<WelcomeDraft> Group::welcome_draft(WelcomeSecrets secrets) const {
  if (!active_) return fail("group is inactive");
  // The secrets commit hands out carry the number of the epoch it leads to. A commit built in
  // epoch 4 gives secrets for 5, which are accepted here once the commit is merged and the group
  // is in 5, and refused again in 6.
  if (secrets.epoch != state_->context.epoch) return fail("welcome secrets of another epoch");
  for (const auto& j : secrets.joiners)
    if (j.key_package.cipher_suite != state_->suite->id()) return fail("welcome secrets of another suite");
  return WelcomeDraft{group_info_of(*state_, config_, state_->own_leaf()), std::move(secrets)};
}

// Builds the next epoch completely without entering it. The caller delivers the commit and then
// calls merge_pending_commit, or clear_pending_commit if another commit won the epoch.
Result<CommitOutput> Group::commit(const SignaturePrivateKey& signer, std::vector<Proposal> by_value,
                                   bool force_path) {
  if (!active_) return fail("group is inactive");
  if (pending_) return fail("a pending commit must be merged or cleared first");
  const CipherSuite& suite = *state_->suite;
  const EpochState& cur = *state_;
  LeafIndex me = cur.own_leaf();

  // Our own Update is never committed by ourselves: a path replaces it.
  std::vector<const CachedProposal*> candidates;
  // Runs parallel to candidates, so an index from select_pending fits both: one gives the
  // reference, the other the proposal itself. The pointers stay valid because proposals_ is not
  // changed in this function.
  std::vector<ResolvedProposal> pending;
  for (const auto& cp : proposals_) {
    if (cp.proposal.proposal_type() == ProposalType::update && cp.sender.sender_type == SenderType::member &&
        cp.sender.index == me) {
      continue;
    }
    candidates.push_back(&cp);
    pending.push_back({cp.proposal, cp.sender});
  }
  std::vector<size_t> chosen = select_pending(cur, *storage_, pending, by_value, me);

  Commit commit;
  std::vector<ResolvedProposal> list;
  // Fills commit.proposals and list in the same order, references first and by-value proposals
  // after them. A receiver rebuilds its list from commit.proposals, so the two orders must not
  // drift apart.
  auto build = [&](bool with_pending) {
    commit.proposals.clear();
    list.clear();
    if (with_pending) {
      for (size_t i : chosen) {
        commit.proposals.push_back({candidates[i]->ref});
        list.push_back(pending[i]);
      }
    }
    for (const auto& p : by_value) {
      list.push_back({p, Sender::member(me)});
      commit.proposals.push_back({p});
    }
  };
  build(true);
  auto next = std::make_unique<EpochState>(cur);  // the one tree copy of this commit
  Applied applied;
  auto applied_ok = validate_and_apply(suite, *next, list, me, false, me, config_, applied);
  if (!applied_ok && !chosen.empty()) {
    // A set that still does not hold together is left out whole: no pending proposal
    // may keep the group from moving on.
    build(false);
    // The failed attempt may have changed the copy already, so both it and the result record start
    // afresh. If by_value is empty too, the list is now empty, which makes path_required true and
    // yields a plain key refresh.
    next = std::make_unique<EpochState>(cur);
    applied = Applied{};
    applied_ok = validate_and_apply(suite, *next, list, me, false, me, config_, applied);
  }
  MLS_TRY(applied_ok);
  next->update_keys.clear();

  // Already carries the new extensions and the new epoch number, but not the final tree hash,
  // which is set once the tree is complete.
  GroupContext provisional = next->context;
  provisional.epoch = cur.context.epoch + 1;
  // Stays as it is for a commit without a path, for example one that holds nothing but Adds when
  // force_path is false. Receivers start from the same value.
  SecretBytes commit_secret = suite.zero_secret();
  std::optional<TreePrivateKey> new_keys;
  if (applied.path_required || force_path) {
    UpdatePathOptions opts;
    // Members added by this very commit cannot take part in the path yet, so nothing is encrypted
    // to them. They get their path secret through the Welcome.
    opts.excluded = applied.added;
    if (parallel_for_) opts.parallel_for = &parallel_for_;
    opts.ephemeral_keys = ephemeral_keys_.get();
    MLS_ASSIGN(created, create_update_path(next->tree, me, signer, provisional, opts));
    commit.path = std::move(created.path);
    commit_secret = std::move(created.commit_secret);
    new_keys = std::move(created.private_key);
  }
  if (new_keys) next->keys = std::move(*new_keys);

  // Looked up in the current epoch's state, not in next, because the receivers also resolve them
  // in the epoch the commit is sent in.
  MLS_ASSIGN(psks, resolve_psks(*storage_, cur, applied.psks));
  MLS_ASSIGN(psk_secret, psk_secret_of(suite, applied.psks, psks));

  FramedContent content = own_content(cur, {});
  content.content = commit;
  // From here on the order is forced. The signature enters the confirmed transcript hash, that
  // hash enters the new context, the context gives the epoch secrets, and these give the
  // confirmation tag. The signature therefore cannot cover the tag, which is attached afterwards.
  MLS_ASSIGN(ac, sign_framed_content(suite, signer, config_.wire_format.outgoing_wire_format(), std::move(content),
                                     cur.context));

  next->context = provisional;
  next->context.tree_hash = next->tree.tree_hash();
  MLS_ASSIGN(confirmed, confirmed_transcript_hash(suite, cur.interim_transcript_hash, ac));
  next->context.confirmed_transcript_hash = std::move(confirmed);
  // Combines the init secret of the epoch being left with the path's commit secret. Someone who
  // holds one of the two but not the other cannot reach the new epoch.
  MLS_ASSIGN(joiner, derive_joiner_secret(suite, cur.secrets.init_secret, commit_secret, encode(next->context)));
  MLS_TRY(enter_epoch(*next, cur, joiner, psk_secret, config_));
  next->confirmation_tag =
      confirmation_tag(suite, next->secrets.confirmation_key, next->context.confirmed_transcript_hash);
  next->interim_transcript_hash = interim_transcript_hash(
      suite, next->context.confirmed_transcript_hash, next->confirmation_tag);
  // Has to happen before protect, which puts the tag into the message.
  ac.auth.confirmation_tag = next->confirmation_tag;

  CommitOutput out;
  // Protected with the keys of the current epoch, as the other members have not yet entered the
  // next one.
  MLS_ASSIGN(msg, protect(*state_, config_, ac));
  out.commit = std::move(msg);

  if (!applied.added.empty()) {
    // The GroupInfo describes next, the epoch the joiners enter, and not the one the commit is
    // framed in.
    WelcomeDraft draft{group_info_of(*next, config_, me), {}};
    draft.secrets.epoch = next->context.epoch;
    draft.secrets.psk_secret = psk_secret;
    for (size_t i = 0; i < applied.added.size(); ++i) {
      WelcomeSecrets::Joiner j{applied.added_packages[i], {}};
      j.secrets.joiner_secret.assign(joiner.view().begin(), joiner.view().end());
      j.secrets.psks = applied.psks;
      if (commit.path) {
        // The lowest node above both leaves is where the joiner's direct path meets ours. With us
        // at leaf 0 and the joiner at leaf 3, the nodes are 0 and 6 and the ancestor is 3. From
        // the secret there the joiner derives the nodes above it.
        NodeIndex anc = tree_math::common_ancestor(tree_math::leaf_to_node(applied.added[i]),
                                                   tree_math::leaf_to_node(me));
        if (auto ps = next->keys.path_secret(anc)) j.secrets.path_secret = Bytes(ps->begin(), ps->end());
      }
      draft.secrets.joiners.push_back(std::move(j));
    }
    // With drafts the GroupInfo goes back unsigned together with the secrets, for a Welcome to be
    // made later. Otherwise it is signed and the Welcome is built on the spot. A commit that adds
    // nobody fills neither.
    if (welcome_drafts_) {
      out.welcome_draft = std::move(draft);
    } else {
      MLS_TRY(sign_group_info(suite, signer, draft.info));
      MLS_ASSIGN(welcome, welcome_of(suite, draft.info, draft.secrets));
      out.welcome = MlsMessage{ProtocolVersion::mls10, std::move(welcome)};
      out.group_info = std::move(draft.info);
    }
  }

  // Set near the end, so an error in the steps before leaves no pending commit behind and commit
  // can be called again.
  pending_ = std::make_unique<PendingCommit>(PendingCommit{std::move(*next)});
  if (pending_saved_) MLS_TRY(save());
  return out;
}

// Commits the Adds by value, together with whatever pending proposals fit them. Two packages with
// one signature key make the whole commit fail.
Result<CommitOutput> Group::add_members(const SignaturePrivateKey& signer, std::span<const KeyPackage> key_packages) {
  if (key_packages.empty()) return fail("no key packages to add");
  std::vector<Proposal> props;
  for (const auto& kp : key_packages) props.push_back(Proposal{Add{kp}});
  return commit(signer, std::move(props));
}

// The leaves are checked first to give a clearer error. A leaf named twice or our own leaf passes
// this loop and is refused by validate_and_apply.
Result<CommitOutput> Group::remove_members(const SignaturePrivateKey& signer, std::span<const LeafIndex> leaves) {
  if (leaves.empty()) return fail("no members to remove");
  std::vector<Proposal> props;
  for (LeafIndex l : leaves) {
    if (!state_->tree.leaf(l)) return fail("no member at leaf " + std::to_string(l));
    props.push_back(Proposal{Remove{l}});
  }
  return commit(signer, std::move(props));
}

Result<void> Group::merge_pending_commit() {
  if (!pending_) return fail("no pending commit");
  // Called while state_ still holds the epoch being left; the next line replaces it.
  keep_left_epoch(pending_->next);
  state_ = std::make_unique<EpochState>(std::move(pending_->next));
  pending_.reset();
  proposals_.clear();
  return save();
}

// state_ never left the old epoch, so nothing has to be undone. Saving takes the pending commit
// out of storage as well.
void Group::clear_pending_commit() {
  if (!pending_) return;
  pending_.reset();
  (void)save();
}

// ---- Incoming messages

namespace {

}  // namespace

// Opens a message, finds the sender's key, verifies the signature and then acts on the content
// type. Application data and proposals are finished here, while a commit comes back staged and
// leaves the group in its epoch until merge_staged_commit.
Result<ProcessedMessage> Group::process_message(const MlsMessage& message) {
  if (!active_) return fail("group is inactive");
  EpochState& st = *state_;
  const CipherSuite& suite = *st.suite;
  if (message.version != ProtocolVersion::mls10) return fail("unsupported protocol version");

  AuthenticatedContent ac;
  bool private_msg = false;
  if (const auto* pm = std::get_if<PublicMessage>(&message.body)) {
    MLS_TRY(config_.wire_format.check_incoming(WireFormat::public_message, pm->content.content_type()));
    MLS_ASSIGN(unprotected, unprotect_public(suite, *pm, st.secrets.membership_key, st.context));
    ac = std::move(unprotected);
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    private_msg = true;
    MLS_TRY(config_.wire_format.check_incoming(WireFormat::private_message, priv->content_type));
    if (priv->group_id != st.context.group_id) return fail("message for another group");
    // Private messages of an earlier epoch can arrive late. They need the keys of that epoch and
    // take a path of their own, past the current secret tree.
    if (priv->epoch < st.context.epoch) return open_past(*priv);
    if (priv->epoch != st.context.epoch) return fail("message for another epoch");
    // Lets the decryption ask whether the leaf named as sender is occupied in the current tree.
    auto in_use = [&](uint32_t leaf) { return st.tree.leaf(leaf) != nullptr; };
    MLS_ASSIGN(dec, unprotect_private(suite, *priv, st.secret_tree, st.secrets.sender_data_secret, in_use));
    ac = std::move(dec.content);
  } else {
    return fail("not a PublicMessage or PrivateMessage");
  }

  // The signer's key.
  const Sender& sender = ac.content.sender;
  Bytes sig_key;
  std::optional<Credential> credential;
  switch (sender.sender_type) {
    case SenderType::member: {
      const LeafNode* leaf = st.tree.leaf(sender.index);
      if (!leaf) return fail("sender is not a member");
      // Our own messages are handled when they are sent: proposals are cached by send_proposal,
      // and commits wait in pending_.
      if (sender.index == st.own_leaf()) return fail("message from own leaf");
      sig_key = leaf->signature_key;
      credential = leaf->credential;
      break;
    }
    case SenderType::external: {
      // Keys of external senders come from the group context, on which the members have agreed,
      // and not from the message.
      const Extension* ext = find_extension(st.context.extensions, extension_type::external_senders);
      if (!ext) return fail("external sender without external_senders");
      MLS_ASSIGN(senders, decode<ExternalSenders>(ext->extension_data));
      if (sender.index >= senders.senders.size()) return fail("unknown external sender");
      if (ac.content.content_type() != ContentType::proposal) return fail("external sender may only propose");
      sig_key = senders.senders[sender.index].signature_key;
      credential = senders.senders[sender.index].credential;
      break;
    }
    case SenderType::new_member_commit: {
      const auto* c = std::get_if<Commit>(&ac.content.content);
      if (!c || !c->path) return fail("new member commit without a path");
      // A joiner is not in the tree, so its key comes from the leaf it brings along. The signature
      // shows that it holds that key; the leaf itself is validated further down, once the
      // proposals are applied.
      sig_key = c->path->leaf_node.signature_key;
      credential = c->path->leaf_node.credential;
      break;
    }
    case SenderType::new_member_proposal: {
      const auto* p = std::get_if<Proposal>(&ac.content.content);
      const Add* add = p ? std::get_if<Add>(&p->content) : nullptr;
      if (!add) return fail("new member proposal that is not an add");
      sig_key = add->key_package.leaf_node.signature_key;
      credential = add->key_package.leaf_node.credential;
      break;
    }
    default:
      return fail("unknown sender type");
  }
  // Encrypting needs the epoch's secret tree, which non-members do not have, so any other sender
  // type in a PrivateMessage is refused.
  if (private_msg && sender.sender_type != SenderType::member) return fail("PrivateMessage from a non-member");
  if (!verify_framed_content(suite, ac, sig_key, st.context)) {
    return fail("message signature does not verify");
  }

  ProcessedMessage out;
  out.content_type = ac.content.content_type();
  out.sender = sender;
  out.sender_credential = credential;
  out.sender_signature_key = std::move(sig_key);
  out.authenticated_data = ac.content.authenticated_data;
  out.epoch = st.context.epoch;

  switch (out.content_type) {
    case ContentType::application:
      out.application_data = std::get<Bytes>(ac.content.content);
      // Decryption moved the ratchet forward. Storing the tree before the plaintext is returned
      // means a reload does not go back to the spent key; if storing fails, the caller gets the
      // error instead of the data.
      MLS_TRY(save_secret_tree());
      return out;
    case ContentType::proposal: {
      const Proposal& p = std::get<Proposal>(ac.content.content);
      auto valid = mls::context(check_proposal(st, config_, p, sender), "proposal refused");
      if (!valid) {
        // Though the proposal is refused, decrypting it used a message key, and that has to be
        // stored. A public message does not touch the secret tree.
        if (private_msg) MLS_TRY(save_secret_tree());
        return std::unexpected(valid.error());
      }
      Bytes ref = suite.make_proposal_ref(encode(ac));
      if (std::any_of(proposals_.begin(), proposals_.end(), [&](const CachedProposal& c) { return c.ref == ref; })) {
        if (private_msg) MLS_TRY(save_secret_tree());
        return fail("proposal already received");
      }
      // Cached with its original sender, which validate_and_apply needs later, whoever commits it.
      proposals_.push_back({std::move(ref), p, sender});
      out.proposal = p;
      MLS_TRY(save());
      return out;
    }
    case ContentType::commit:
      break;
  }

  // ---- A commit: apply it to a copy of the state. Everything that can be checked is
  // checked before anything is acted on, our own removal included.
  const Commit& commit = std::get<Commit>(ac.content.content);
  bool external = sender.sender_type == SenderType::new_member_commit;
  if (!external && sender.sender_type != SenderType::member) return fail("commit from a non-member");
  std::vector<ResolvedProposal> list;
  std::vector<Proposal> plain;
  for (const auto& por : commit.proposals) {
    if (const Proposal* p = por.proposal()) {
      // A by-value proposal has the committer as its sender. An Update sent this way is therefore
      // refused later as an update by the committer.
      list.push_back({*p, sender});
    } else {
      // A joiner cannot know the proposals of the group.
      if (external) return fail("external commit with a proposal by reference");
      const Bytes& ref = *por.reference();
      auto it = std::find_if(proposals_.begin(), proposals_.end(), [&](const CachedProposal& c) { return c.ref == ref; });
      if (it == proposals_.end()) return fail("commit refers to an unknown proposal");
      list.push_back({it->proposal, it->sender});
    }
    plain.push_back(list.back().proposal);
  }

  auto next = std::make_unique<EpochState>(st);  // the one tree copy of this commit
  Applied applied;
  std::optional<LeafIndex> committer;
  if (!external) committer = sender.index;
  // commit.path can be dereferenced here because a new member commit without a path was turned
  // away when its key was looked up.
  if (external) MLS_TRY(check_external_remove(st.tree, list, commit.path->leaf_node));
  MLS_TRY(validate_and_apply(suite, *next, list, committer, external, st.own_leaf(), config_, applied));
  if (applied.path_required && !commit.path) return fail("commit lacks a required path");

  auto staged = std::unique_ptr<StagedCommit>(new StagedCommit());
  staged->proposals_ = plain;

  GroupContext provisional = next->context;
  provisional.epoch = st.context.epoch + 1;
  SecretBytes commit_secret = suite.zero_secret();
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    LeafIndex committer_leaf;
    RequiredCapabilities rc_storage;
    const RequiredCapabilities* rc = required_capabilities(next->context, rc_storage);
    std::optional<Credential> previous;
    if (external) {
      MLS_TRY(mls::context(validate_leaf_in_tree(next->tree, path.leaf_node), "commit path"));
      // Added after the proposals were applied, so a Remove of the joiner's earlier leaf has
      // already taken effect.
      committer_leaf = next->tree.add_leaf(path.leaf_node);
    } else {
      committer_leaf = sender.index;
      MLS_TRY(mls::context(validate_leaf_in_tree(next->tree, path.leaf_node, committer_leaf), "commit path"));
      // Read before the path is merged, since merging replaces the committer's leaf.
      previous = next->tree.leaf(committer_leaf)->credential;
    }
    LeafNodeCheck check;
    check.source = LeafNodeSource::commit;
    check.group_id = next->context.group_id;
    check.leaf_index = committer_leaf;
    check.required = rc;
    MLS_TRY(mls::context(validate_leaf_node(suite, path.leaf_node, check), "commit path"));
    if (!supports_extensions(path.leaf_node, next->context.extensions)) {
      return fail("commit path: leaf lacks a group context extension");
    }
    // Also refuses keys of the path that are already in the tree.
    MLS_TRY(next->tree.merge_update_path(committer_leaf, path, external));
    applied.changed.push_back(
        {committer_leaf, external ? LeafChange::joined : LeafChange::committed, path.leaf_node, std::move(previous)});
    // The path secrets are encrypted under the context of the new epoch, tree hash included, so
    // the hash must be set after the merge and before the decryption.
    provisional.tree_hash = next->tree.tree_hash();
    next->keys.prune(next->tree);
    if (!applied.self_removed) {
      // The leaves added by this commit are passed along because the sender encrypted nothing to
      // them, and both sides have to leave them out alike. A member that has just been removed
      // skips the step, as nothing was encrypted to it.
      MLS_ASSIGN(cs, decap_update_path(next->tree, next->keys, committer_leaf, path, provisional, applied.added));
      commit_secret = std::move(cs);
    }
  }
  staged->changed_ = std::move(applied.changed);

  // An external joiner does not know the init secret of this epoch. Its ExternalInit carries a KEM
  // output from which we derive the same replacement with the group's external key.
  SecretBytes init_secret = st.secrets.init_secret;
  if (applied.external_init) {
    MLS_ASSIGN(ext_key, external_key_pair(suite, st.secrets.external_secret));
    MLS_ASSIGN(init, external_init_secret_receive(suite, ext_key, applied.external_init->kem_output));
    init_secret = std::move(init);
  }
  MLS_ASSIGN(psks, resolve_psks(*storage_, st, applied.psks));
  MLS_ASSIGN(psk_secret, psk_secret_of(suite, applied.psks, psks));

  if (applied.self_removed) {
    // The group ends for us: the next epoch's secrets are not ours to derive, so its
    // confirmation tag is the one thing left unchecked.
    staged->self_removed_ = true;
    // merge_staged_commit demands the epoch after the current one, so the number is set although
    // no secrets are derived. This state tells what changed and is not used to continue the group.
    next->context.epoch = st.context.epoch + 1;
    staged->next_ = std::move(next);
    out.staged_commit = std::move(staged);
    if (private_msg) MLS_TRY(save_secret_tree());
    return out;
  }

  next->context = provisional;
  next->context.tree_hash = next->tree.tree_hash();
  MLS_ASSIGN(confirmed, confirmed_transcript_hash(suite, st.interim_transcript_hash, ac));
  next->context.confirmed_transcript_hash = std::move(confirmed);
  MLS_ASSIGN(joiner, derive_joiner_secret(suite, init_secret, commit_secret, encode(next->context)));
  MLS_TRY(enter_epoch(*next, st, joiner, psk_secret, config_));
  // A match shows that we reached the same secrets and transcript as the committer. On a mismatch
  // next is dropped and the group remains in its current epoch.
  if (!verify_confirmation_tag(suite, next->secrets.confirmation_key, next->context.confirmed_transcript_hash,
                               ac.auth.confirmation_tag)) {
    return fail("confirmation tag does not verify");
  }
  next->confirmation_tag = ac.auth.confirmation_tag;
  next->interim_transcript_hash = interim_transcript_hash(
      suite, next->context.confirmed_transcript_hash, next->confirmation_tag);
  next->update_keys.clear();

  staged->next_ = std::move(next);
  out.staged_commit = std::move(staged);
  if (private_msg) MLS_TRY(save_secret_tree());
  return out;
}

// Enters the epoch process_message prepared, or closes the group if the commit removed us. A
// pending commit of our own is dropped either way, since it was built on the epoch now left.
Result<void> Group::merge_staged_commit(StagedCommit staged) {
  if (!staged.next_) return fail("empty staged commit");
  // Catches a commit staged before another one was merged. Staged in epoch 4 it leads to 5; with
  // the group already in 5, the expected number is 6.
  if (staged.next_->context.group_id != group_id() || staged.next_->context.epoch != epoch() + 1) {
    return fail("staged commit does not follow the current epoch");
  }
  proposals_.clear();
  pending_.reset();
  if (staged.self_removed_) {
    // Nothing from which this member could read the group on is kept, in memory or stored.
    active_ = false;
    erase(*storage_, group_id());
    state_->secrets = EpochSecrets{};
    state_->secret_tree = SecretTree();
    // Overwrites the private keys with an empty key for our leaf. Context and tree stay in state_,
    // so the accessors still work on the inactive group.
    state_->keys = TreePrivateKey(state_->own_leaf(), HpkePrivateKey());
    state_->update_keys.clear();
    state_->resumption_psks.clear();
    past_.reset();
    return {};
  }
  keep_left_epoch(*staged.next_);
  state_ = std::move(staged.next_);
  return save();
}

// ---- Application messages

Result<MlsMessage> Group::encrypt_application(const SignaturePrivateKey& signer, BytesView plaintext,
                                              BytesView authenticated_data) {
  if (!active_) return fail("group is inactive");
  // Proposals may be waiting to remove a member or change keys, so nothing is sent until a commit
  // has dealt with them. A pending commit does not block sending; the message then still goes out
  // in the current epoch.
  if (!proposals_.empty()) return fail("pending proposals must be committed first");
  // Leaves room for the framing around both within one vector.
  if (plaintext.size() > tls::kMaxVectorLength - 4096 ||
      authenticated_data.size() > tls::kMaxVectorLength - 4096 - plaintext.size()) {
    // The limit holds for both lengths together. It is written with subtractions so that the sum
    // cannot overflow, and the second comparison is reached only when the first has shown that
    // plaintext.size() fits.
    return fail("application message too long");
  }
  FramedContent content = own_content(*state_, authenticated_data);
  content.content = Bytes(plaintext.begin(), plaintext.end());
  // Application data goes out as a PrivateMessage whatever the configured outgoing format says,
  // since that setting governs proposals and commits.
  MLS_ASSIGN(ac, sign_framed_content(*state_->suite, signer, WireFormat::private_message, std::move(content),
                                     state_->context));
  MLS_ASSIGN(pm, protect_private(*state_->suite, ac, state_->secret_tree, state_->secrets.sender_data_secret,
                                 {config_.padding}));
  base::secure_zero(std::get<Bytes>(ac.content.content));
  // The message is returned only after the advanced ratchet has been stored. Otherwise a reload
  // could encrypt a second message with the same key.
  MLS_TRY(save_secret_tree());
  return MlsMessage{ProtocolVersion::mls10, std::move(pm)};
}

// ---- Joining

Result<Group::StagedWelcome> Group::stage_welcome(StorageProvider& storage, const Welcome& welcome,
                                                  const JoinOptions& options) {
  // Checks a Welcome from end to end and builds the first state without writing to storage. The
  // caller can look at the members and the context before finish_join makes the join final.
  MLS_TRY(validate_config(options.config));
  MLS_ASSIGN(suite_ptr, cipher_suite(welcome.cipher_suite));
  const CipherSuite& suite = *suite_ptr;
  const EncryptedGroupSecrets* mine = nullptr;
  std::optional<StoredKeyPackage> stored;
  // A Welcome can address many joiners. The first entry whose key package reference is found in
  // storage is ours, and stored keeps the record that belongs to it.
  for (const auto& s : welcome.secrets) {
    stored = storage.read_key_package(s.new_member);
    if (stored) {
      mine = &s;
      break;
    }
  }
  if (!mine) return fail("welcome is not addressed to any key package held here");
  MLS_ASSIGN(kp, decode<KeyPackage>(stored->key_package));
  if (kp.cipher_suite != welcome.cipher_suite) return fail("welcome cipher suite differs from the key package's");
  MLS_ASSIGN(init_key, suite.hpke_key(stored->init_private));
  auto gs = decrypt_group_secrets(suite, init_key, *mine, welcome.encrypted_group_info);
  if (!gs) return std::unexpected(gs.error());
  // The group secrets are wiped however this ends.
  struct Wipe {
    // Refers to the decrypted secrets in gs, which is declared before it. The destructor therefore
    // runs first, on early error returns as well.
    GroupSecrets& g;
    ~Wipe() {
      base::secure_zero(g.joiner_secret);
      if (g.path_secret) base::secure_zero(*g.path_secret);
    }
  } wipe{*gs};

  size_t special = 0;
  for (const auto& id : gs->psks) {
    if (id.psktype == PskType::resumption && id.usage != ResumptionPskUsage::application) ++special;
  }
  if (special > 0) return fail("welcome for reinit or branch is not supported");
  EpochState none;
  none.suite = &suite;
  // none holds no earlier epochs of this group, so what can be supplied here are external PSKs
  // from storage.
  MLS_ASSIGN(psks, resolve_psks(storage, none, gs->psks));
  MLS_ASSIGN(psk_secret, psk_secret_of(suite, gs->psks, psks));
  MLS_ASSIGN(info, decrypt_group_info(suite, welcome.encrypted_group_info, gs->joiner_secret, psk_secret));
  if (info.group_context.cipher_suite != kp.cipher_suite) return fail("group cipher suite differs from the key package's");
  if (info.group_context.version != ProtocolVersion::mls10) return fail("unsupported protocol version");

  PublicTree tree;
  // A tree inside the GroupInfo takes precedence over one given in the options. Both go through
  // the same leaf limit.
  if (const Extension* ext = find_extension(info.extensions, extension_type::ratchet_tree)) {
    MLS_ASSIGN(t, PublicTree::decode(suite, ext->extension_data, options.max_tree_leaves));
    tree = std::move(t);
  } else if (options.ratchet_tree) {
    MLS_ASSIGN(t, PublicTree::from_wire(suite, *options.ratchet_tree, options.max_tree_leaves));
    tree = std::move(t);
  } else {
    return fail("welcome carries no ratchet tree and none was given");
  }
  const LeafNode* signer_leaf = tree.leaf(info.signer);
  // The signer index comes from the decrypted GroupInfo, so it is looked up before its key is
  // used. The tree itself is not yet validated here; validate_tree below ties it to the tree hash
  // in the signed context.
  if (!signer_leaf) return fail("group info signer is not a member");
  if (!verify_group_info_signature(suite, info, signer_leaf->signature_key)) {
    return fail("group info signature does not verify");
  }
  if (storage.has_group(part_key(info.group_context.group_id, kPartCore))) return fail("already in a group with this id");
  if (has_duplicate_extensions(info.group_context.extensions) || has_duplicate_extensions(info.extensions)) {
    return fail("group info extensions hold one type twice");
  }
  if (!supports_extensions(kp.leaf_node, info.group_context.extensions)) {
    return fail("group uses an extension this client does not support");
  }

  RequiredCapabilities rc_storage;
  TreeCheck check;
  check.group_id = info.group_context.group_id;
  check.tree_hash = info.group_context.tree_hash;
  check.now = options.now;
  // The pointer refers to rc_storage, which is declared before check for that reason and must live
  // until validate_tree is done.
  check.required = required_capabilities(info.group_context, rc_storage);
  if (options.parallel_for) check.parallel_for = &options.parallel_for;
  MLS_TRY(mls::context(validate_tree(tree, check), "ratchet tree"));

  // Finds our position by the leaf from our own key package. The Welcome does not state the index.
  auto own = tree.find_leaf(kp.leaf_node);
  if (!own) return fail("own key package leaf is not in the tree");

  auto st = std::make_unique<EpochState>();
  st->suite = &suite;
  st->context = info.group_context;
  MLS_ASSIGN(leaf_key, suite.hpke_key(stored->encryption_private));
  st->keys = TreePrivateKey(*own, std::move(leaf_key));
  if (gs->path_secret) {
    // The same ancestor commit chose for us, worked out from our side. If no path secret was sent,
    // we start with just the leaf's private key.
    NodeIndex anc = tree_math::common_ancestor(tree_math::leaf_to_node(*own), tree_math::leaf_to_node(info.signer));
    MLS_TRY(st->keys.implant(tree, anc, *gs->path_secret));
  }
  // Moved only now, because implant above still needs the tree.
  st->tree = std::move(tree);
  // The joiner secret comes ready-made from the Welcome, so neither an init secret nor a commit
  // secret is needed, and the context is already that of the epoch being entered.
  MLS_TRY(enter_epoch(*st, none, gs->joiner_secret, psk_secret, options.config));
  if (!verify_confirmation_tag(suite, st->secrets.confirmation_key, st->context.confirmed_transcript_hash,
                               info.confirmation_tag)) {
    return fail("group info confirmation tag does not verify");
  }
  st->confirmation_tag = info.confirmation_tag;
  st->interim_transcript_hash =
      interim_transcript_hash(suite, st->context.confirmed_transcript_hash, st->confirmation_tag);

  StagedWelcome staged;
  staged.storage_ = &storage;
  staged.config_ = options.config;
  staged.state_ = std::move(st);
  staged.key_package_ref_ = mine->new_member;
  staged.last_resort_ = stored->last_resort;
  staged.signer_ = info.signer;
  return staged;
}

// Turns a staged welcome into a stored group. The argument is taken by value and its state moved
// out, so one staged welcome yields one group.
Result<Group> Group::finish_join(StagedWelcome staged) {
  Group g;
  g.storage_ = staged.storage_;
  g.config_ = staged.config_;
  g.welcomed_by_ = staged.signer_;
  g.state_ = std::move(staged.state_);
  // Asked again, because a group with this id may have been stored between staging and this call.
  if (g.storage_->has_group(part_key(g.group_id(), kPartCore))) return fail("already in a group with this id");
  // An ordinary key package is meant for one join, so its private keys are deleted. One marked as
  // last resort is kept for further Welcomes.
  if (!staged.last_resort_) g.storage_->delete_key_package(staged.key_package_ref_);
  MLS_TRY(g.save());
  return g;
}

// For callers that do not need to inspect the group before entering it. An error in the first step
// leaves the key package in storage.
Result<Group> Group::join(StorageProvider& storage, const Welcome& welcome, const JoinOptions& options) {
  MLS_ASSIGN(staged, stage_welcome(storage, welcome, options));
  return finish_join(std::move(staged));
}

}  // namespace mls

#include "mls/validation.h"

#include <algorithm>
#include <set>
#include <string>

namespace mls {

namespace {

// Extension and proposal types every client supports without listing them.
bool default_extension(uint16_t type) { return type >= 1 && type <= 5; }
bool default_proposal(uint16_t type) { return type >= 1 && type <= 7; }

bool listed(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string hex16(uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kDigits[(v >> shift) & 0xf]);
  return s;
}

Result<void> check_lifetime(const Lifetime& lifetime, std::optional<uint64_t> now, std::optional<uint64_t> max,
                            uint64_t skew) {
  if (lifetime.not_after < lifetime.not_before) return fail("leaf node lifetime ends before it begins");
  if (max && lifetime.not_after - lifetime.not_before > *max) return fail("leaf node lifetime is too long");
  // Written so that no sum can wrap.
  if (now && *now < lifetime.not_before && lifetime.not_before - *now > skew) return fail("leaf node is not valid yet");
  if (now && *now > lifetime.not_after && *now - lifetime.not_after > skew) return fail("leaf node has expired");
  return {};
}

const char* source_name(LeafNodeSource s) {
  switch (s) {
    case LeafNodeSource::key_package:
      return "key_package";
    case LeafNodeSource::update:
      return "update";
    case LeafNodeSource::commit:
      return "commit";
  }
  return "unknown";
}

}  // namespace

bool has_duplicate_extensions(const std::vector<Extension>& extensions) {
  std::set<uint16_t> seen;
  for (const Extension& e : extensions) {
    if (!seen.insert(e.extension_type).second) return true;
  }
  return false;
}

bool supports_extensions(const LeafNode& leaf, const std::vector<Extension>& extensions) {
  return std::all_of(extensions.begin(), extensions.end(), [&](const Extension& e) {
    return default_extension(e.extension_type) || listed(leaf.capabilities.extensions, e.extension_type);
  });
}

Result<void> validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafNodeCheck& check) {
  if (check.source && leaf.leaf_node_source != *check.source) {
    return fail(std::string("leaf node source is ") + source_name(leaf.leaf_node_source) + ", expected " +
                source_name(*check.source));
  }
  if (!verify_leaf_node_signature(suite, leaf, check.group_id, check.leaf_index)) {
    return fail("leaf node signature is not valid");
  }
  const Capabilities& caps = leaf.capabilities;
  auto credential_type = static_cast<uint16_t>(leaf.credential.credential_type);
  if (!listed(caps.credentials, credential_type)) {
    return fail("leaf node credential type " + hex16(credential_type) + " is not in its capabilities");
  }
  if (has_duplicate_extensions(leaf.extensions)) return fail("leaf node has two extensions of one type");
  for (const Extension& ext : leaf.extensions) {
    if (!default_extension(ext.extension_type) && !listed(caps.extensions, ext.extension_type)) {
      return fail("leaf node extension " + hex16(ext.extension_type) + " is not in its capabilities");
    }
  }
  if (check.required) {
    for (uint16_t t : check.required->extension_types) {
      if (!default_extension(t) && !listed(caps.extensions, t)) {
        return fail("leaf node lacks required extension " + hex16(t));
      }
    }
    for (uint16_t t : check.required->proposal_types) {
      if (!default_proposal(t) && !listed(caps.proposals, t)) {
        return fail("leaf node lacks required proposal " + hex16(t));
      }
    }
    for (uint16_t t : check.required->credential_types) {
      if (!listed(caps.credentials, t)) return fail("leaf node lacks required credential type " + hex16(t));
    }
  }
  if (leaf.leaf_node_source == LeafNodeSource::key_package) {
    MLS_TRY(check_lifetime(leaf.lifetime, check.now, check.max_lifetime, check.clock_skew));
  }
  return {};
}

Result<void> validate_leaf_in_tree(const PublicTree& tree, const LeafNode& leaf, std::optional<LeafIndex> replacing) {
  auto own_type = static_cast<uint16_t>(leaf.credential.credential_type);
  if (replacing) {
    const LeafNode* old = tree.leaf(*replacing);
    if (!old) return fail("replaced leaf " + std::to_string(*replacing) + " is blank");
    if (old->encryption_key == leaf.encryption_key) return fail("leaf node keeps the encryption key it replaces");
  }
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* other = tree.leaf(i);
    if (!other || (replacing && *replacing == i)) continue;
    if (!listed(other->capabilities.credentials, own_type)) {
      return fail("member " + std::to_string(i) + " does not support credential type " + hex16(own_type));
    }
    auto other_type = static_cast<uint16_t>(other->credential.credential_type);
    if (!listed(leaf.capabilities.credentials, other_type)) {
      return fail("leaf node does not support credential type " + hex16(other_type) + " in use");
    }
    if (other->signature_key == leaf.signature_key) {
      return fail("signature key is already used by member " + std::to_string(i));
    }
    if (other->encryption_key == leaf.encryption_key) {
      return fail("encryption key is already used by member " + std::to_string(i));
    }
  }
  return {};
}

Result<void> validate_key_package(const CipherSuite& suite, const KeyPackage& kp, const KeyPackageCheck& check) {
  if (kp.version != check.version) return fail("key package protocol version does not match");
  if (kp.cipher_suite != suite.id()) return fail("key package cipher suite does not match");
  LeafNodeCheck leaf_check;
  leaf_check.source = LeafNodeSource::key_package;
  leaf_check.now = check.now;
  leaf_check.max_lifetime = check.max_lifetime;
  leaf_check.clock_skew = check.clock_skew;
  leaf_check.required = check.required;
  if (has_duplicate_extensions(kp.extensions)) return fail("key package has two extensions of one type");
  MLS_TRY(context(validate_leaf_node(suite, kp.leaf_node, leaf_check), "key package"));
  if (!verify_key_package_signature(suite, kp)) return fail("key package signature is not valid");
  if (kp.init_key == kp.leaf_node.encryption_key) return fail("key package init key equals its encryption key");
  return {};
}

Result<void> validate_tree(const PublicTree& tree, const TreeCheck& check) {
  if (!base::equal_ct(tree.tree_hash(), check.tree_hash)) {
    return fail("tree hash does not match");
  }
  MLS_TRY(tree.verify_unmerged_leaves());
  MLS_TRY(tree.verify_parent_hashes());
  MLS_TRY(tree.verify_unique_keys());

  // Credential types in use, each to be supported by every member.
  std::set<uint16_t> in_use;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* l = tree.leaf(i)) in_use.insert(static_cast<uint16_t>(l->credential.credential_type));
  }
  // Each leaf is checked on its own (one signature each), so the checks may run on
  // several threads; the tree is only read. The first failure in leaf order is reported.
  std::vector<LeafIndex> members;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (tree.leaf(i)) members.push_back(i);
  }
  std::vector<std::optional<Error>> failures(members.size());
  auto check_one = [&](size_t k) {
    LeafIndex i = members[k];
    const LeafNode& l = *tree.leaf(i);
    LeafNodeCheck leaf_check;
    leaf_check.group_id = check.group_id;
    leaf_check.leaf_index = i;
    leaf_check.now = check.now;
    leaf_check.max_lifetime = check.max_lifetime;
    leaf_check.required = check.required;
    auto r = context(validate_leaf_node(tree.suite(), l, leaf_check), "leaf " + std::to_string(i));
    if (!r) {
      failures[k] = r.error();
      return;
    }
    for (uint16_t t : in_use) {
      if (!listed(l.capabilities.credentials, t)) {
        failures[k] = Error{"leaf " + std::to_string(i) + " does not support credential type " + hex16(t) + " in use"};
        return;
      }
    }
  };
  if (check.parallel_for && *check.parallel_for) {
    (*check.parallel_for)(members.size(), check_one);
  } else {
    for (size_t k = 0; k < members.size(); ++k) check_one(k);
  }
  for (auto& f : failures) {
    if (f) return std::unexpected(std::move(*f));
  }
  return {};
}

}  // namespace mls

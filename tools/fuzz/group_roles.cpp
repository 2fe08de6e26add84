// The reader of the roles a group's context carries (any member may commit one): what
// reads writes back byte for byte, its permissions fit, and it is no change of itself.
#include "fuzz_check.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/crypto/member.h"

using mavo::fuzz::check;
namespace core = mavo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  auto roles = core::decode_group_roles(bytes);
  auto in_context = core::roles_in_context({{mavo::crypto::kGroupRolesExtension, bytes}});
  check(in_context.roles == roles && in_context.error.has_value() == !roles.has_value(), "context reads as the data");
  if (!roles) return 0;
  check(core::encode_group_roles(*roles) == bytes, "one encoding");
  check(!roles->perms || core::perms_text_fits(*roles->perms), "the permissions fit");
  (void)roles->permissions();
  check(!core::roles_change_refused(*roles, *roles, roles->owner, {roles->owner}), "the owner may keep it as it is");
  check(core::roles_changes(*roles, *roles).empty(), "no change of itself");
  return 0;
}

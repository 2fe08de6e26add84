#include "mavo/core/net/account_auth.h"

#include "mavo/core/net/relay_auth.h"

namespace mavo::core {

base::Bytes account_delete_signed_bytes(std::string_view account_id, uint64_t ts) {
  base::Bytes out = base::to_bytes(kAccountDeleteLabel);
  put_length_prefixed(out, base::as_bytes(account_id));
  put_u64_be(out, ts);
  return out;
}

base::Bytes device_revoke_signed_bytes(std::string_view account_id, std::string_view fingerprint, uint64_t ts) {
  base::Bytes out = base::to_bytes(kDeviceRevokeLabel);
  put_length_prefixed(out, base::as_bytes(account_id));
  put_length_prefixed(out, base::as_bytes(fingerprint));
  put_u64_be(out, ts);
  return out;
}

}  // namespace mavo::core

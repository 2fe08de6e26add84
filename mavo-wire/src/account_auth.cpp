/*
 * Builds the exact bytes an account signs to delete itself or revoke a device (label,
 * length-prefixed texts, then the time) and derives a device key's fingerprint. Signing is left to
 * the callers.
 */
#include "mavo/wire/account_auth.h"

#include "base/encoding.h"
#include "mavo/crypto/blake3.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::wire {

std::string device_key_fingerprint(base::BytesView device_key) {
  crypto::Blake3 h;
  // Hashing a label ahead of the key keeps this fingerprint apart from a plain BLAKE3 of the same
  // bytes.
  h.update(base::as_bytes("mavo/device-fpr/v1")).update(device_key);
  return base::hex_encode(h.finalize());
}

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

}  // namespace mavo::wire

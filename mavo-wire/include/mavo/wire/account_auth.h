#pragma once
// Byte layouts of the account-key signatures over account deletion and device
// revocation, shared by the client that signs and the relay that checks.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace mavo::wire {

inline constexpr std::string_view kAccountDeleteLabel = "mavo/account-delete/v1";
inline constexpr std::string_view kDeviceRevokeLabel = "mavo/device-revoke/v1";
inline constexpr std::string_view kHeaderAccountTs = "x-account-ts";
inline constexpr std::string_view kHeaderAccountSig = "x-account-sig";

// BLAKE3("mavo/device-fpr/v1" || device key) as 64 lower-case hex digits: names a device.
std::string device_key_fingerprint(base::BytesView device_key);

// "mavo/account-delete/v1" | len account id | ts.
base::Bytes account_delete_signed_bytes(std::string_view account_id, uint64_t ts);
// "mavo/device-revoke/v1" | len account id | len fingerprint | ts.
base::Bytes device_revoke_signed_bytes(std::string_view account_id, std::string_view fingerprint, uint64_t ts);

}  // namespace mavo::wire

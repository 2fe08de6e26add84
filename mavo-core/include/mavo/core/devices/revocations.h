#pragma once
// An account's list of revoked devices as the relay serves it. The relay is not trusted
// with it: each entry carries the account's own signature, and only a list whose every
// entry the account signed counts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace mavo::core {

// The fingerprints that `account_id` revoked, from the relay's answer
// {"entries": [{"device_fpr", "account", "ts", "sig"}, ...]}; nothing when the body is
// not such a list or any entry is not signed by the key that `account_id` names (an
// unsigned "fprs" member is not believed).
std::optional<std::vector<std::string>> verified_revocations(std::string_view account_id, base::BytesView body);

// The key in hex that every revocation of a leaf is filed and looked up under, for any
// spelling of a member id; nothing for a text that names no key.
std::optional<std::string> revocation_owner(std::string_view member_id);

}  // namespace mavo::core

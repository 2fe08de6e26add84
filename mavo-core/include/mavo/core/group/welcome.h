#pragma once
// The invitation posted to "{identity}-welcome": a 4-byte big-endian length, the JSON
// text of WelcomeMeta, then the MLS Welcome.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"

namespace mavo::core {

struct WelcomeMeta {
  std::optional<std::string> banned;
  bool channel = false;
  std::string chat_id;
  std::optional<std::string> ckey;
  std::optional<std::string> mailbox;
  std::optional<std::string> name;
  std::optional<std::string> owner;
  std::optional<std::string> perms;
  std::optional<std::string> roles;
  std::optional<std::string> username;
  bool operator==(const WelcomeMeta&) const = default;
};

class Client;

base::Bytes build_welcome_envelope(const WelcomeMeta& meta, base::BytesView welcome);
CoreResult<std::pair<WelcomeMeta, base::Bytes>> parse_welcome_envelope(base::BytesView bytes);
// A join request ({"id": requester}): the requester's id as written, unchecked; none when
// the blob is not such an object.
std::optional<std::string> read_join_request(base::BytesView blob);

// Invitations taken from the mailbox but not joined yet (a transient failure, or one
// "chat_accept" would not open): the receive loop looks at them again on its next pass.
// The list survives restarts and holds at most kMaxPendingWelcomes.
inline constexpr size_t kMaxPendingWelcomes = 64;
std::vector<base::Bytes> load_pending_welcomes(Client& c);
CoreResult<void> save_pending_welcomes(Client& c, const std::vector<base::Bytes>& list);

}  // namespace mavo::core

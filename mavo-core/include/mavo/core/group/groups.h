#pragma once
// The work of the group and channel commands, on a Client whose lock the caller holds:
// the permission check on this device's copy of the record, then the MLS or event work.
// Refusals and failures come back as the text the front end shows.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

class CoreState;

using GroupResult = std::expected<nlohmann::json, std::string>;

// "mavo/join-request/v1" over the chat id and the requester's id.
inline constexpr std::string_view kJoinRequestLabel = "mavo/join-request/v1";
// How long a signed join request stays good: an admin may be away for days.
inline constexpr int64_t kJoinRequestMaxAgeMs = 7ll * 24 * 3600 * 1000;

// The channel's comment key as 64 hexadecimal digits (kept under "ckey:{chat}", made on
// first use); the comment code may take this over.
CoreResult<std::string> channel_comment_key(Client& c, std::string_view chat_id);

Task<GroupResult> group_create(Client& c, std::string name, std::vector<std::string> members, bool is_channel);
nlohmann::json chat_members(Client& c, std::string_view chat_id);
Task<GroupResult> group_add_member(Client& c, std::string chat_id, std::string member);
Task<GroupResult> group_remove_member(Client& c, std::string chat_id, std::string member);
Task<GroupResult> group_ban_member(Client& c, std::string chat_id, std::string member);
Task<GroupResult> group_unban_member(Client& c, std::string chat_id, std::string member);
GroupResult group_banned(Client& c, std::string_view chat_id);
// Checks that need no account, made before the lock is taken.
std::optional<std::string> invalid_role(std::string_view role);
std::optional<std::string> invalid_perms(std::string_view text);
Task<GroupResult> group_set_role(Client& c, std::string chat_id, std::string member, std::string role);
Task<GroupResult> group_set_perms(Client& c, std::string chat_id, std::string text);
// Name, description and (already re-encoded) avatar data URL.
enum class InfoField { Name, Descr, Avatar };
Task<GroupResult> group_set_info(Client& c, std::string chat_id, InfoField field, std::string value);
Task<GroupResult> group_request_join(Client& c, std::string chat_id);
// The relay and proxy settings of the requests a group command makes itself.
struct GroupNet {
  const RelayState& relay;
  const ProxyState& proxy;
};
// Leaves; an owner first hands the group on (and, with `net`, its public name at the
// relay), and stays when that hand-over cannot be sent.
Task<GroupResult> group_leave(Client& c, std::string chat_id, const GroupNet* net = nullptr);
// Claims the name at the relay for the chat (signed by the owner), publishes the chat's
// profile, then tells the members. False when the name is taken. Holds the lock only
// around the relay requests, never across them.
Task<GroupResult> group_set_username(CoreState& core, const GroupNet& net, std::string chat_id, std::string name);
// The relay's record of who signs for the group moves to `next`; false when refused.
Task<bool> hand_group_over(Client& c, const GroupNet& net, std::string chat_id, std::string next);

// A join request as posted: {"id", "ts", "sig"}; the signature by the account key the id
// names must cover this chat and that id.
base::Bytes make_join_request(std::string_view chat_id, std::string_view id, const crypto::SigningKey& key);
// Whether the chat holds a public username (join requests are answered only then).
CoreResult<bool> has_public_username(Client& c, std::string_view chat_id);
std::optional<std::string> read_signed_join_request(base::BytesView blob, std::string_view chat_id, int64_t now);

}  // namespace mavo::core

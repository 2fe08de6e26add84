#pragma once
// Who may post and change a group or channel: the Perms record, role ranks, slow mode.
// The checks answer their refusal as the text the command hands to the front end.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::core {

class Client;

struct Perms {
  std::optional<bool> send;
  std::optional<bool> add;
  std::optional<bool> pin;
  std::optional<bool> info;
  uint32_t slow = 0;
  bool operator==(const Perms&) const = default;
};

// An object {"send","add","pin","info","slow"} or an array of exactly those five.
std::expected<Perms, std::string> parse_perms(std::string_view json);
// The record a stored text stands for: the default when it is empty or does not read.
Perms perms_or_default(std::string_view json);
// "owner" 3, "admin" 2, "moderator" 1, anything else 0.
int role_rank(std::string_view role);

std::string my_role(Client& client, std::string_view chat_id);
Perms chat_perms(Client& client, std::string_view chat_id);
bool is_channel(Client& client, std::string_view chat_id);
bool has_owner(Client& client, std::string_view chat_id);

using RuleResult = std::expected<void, std::string>;
RuleResult check_may_post(Client& client, std::string_view chat_id);
// The same rules for a post that is to go out later: slow mode is left to the moment it
// goes, and nothing is counted as posted now.
RuleResult check_may_schedule(Client& client, std::string_view chat_id);
RuleResult require_owner_or_admin(Client& client, std::string_view chat_id);
// Adding members: rank 1 or more, or Perms.add true.
bool may_add_members(Client& client, std::string_view chat_id);
// Pinning in a chat with an owner: Perms.pin true or rank 2 or more.
bool may_pin(Client& client, std::string_view chat_id);

// The slow-mode table is process-wide; tests and the benchmark start from a clean one.
void reset_slow_mode_for_tests();

}  // namespace mavo::core

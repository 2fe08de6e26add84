// Posting rules of groups and channels as this account's device applies them: its own
// rank, the chat's Perms, slow mode.
#include "mavo/core/group/perms.h"

#include <map>
#include <mutex>

#include "mavo/core/engine/client.h"

namespace mavo::core {

namespace {

// When each chat last had a post allowed, in milliseconds, kept for the life of the process. The
// transparent comparator lets a string_view be looked up without building a string.
struct SlowTable {
  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> last;
};

SlowTable& slow_table() {
  static SlowTable t;
  return t;
}

}  // namespace

// A failed lookup gives the lowest rank, so an error never grants a right.
std::string my_role(Client& client, std::string_view chat_id) {
  auto r = client.role_of(chat_id, client.identity);
  return r ? *r : std::string("member");
}

Perms chat_perms(Client& client, std::string_view chat_id) {
  auto text = client.store->chat_perms(chat_id);
  return text ? perms_or_default(*text) : Perms{};
}

bool is_channel(Client& client, std::string_view chat_id) {
  auto r = client.store->chat_is_channel(chat_id);
  return r && *r;
}

bool has_owner(Client& client, std::string_view chat_id) {
  auto r = client.store->chat_owner(chat_id);
  return r && r->has_value();
}

namespace {

// The first rule that applies decides: no owner means no rules, a channel asks only for rank, then
// come `send` and slow mode.
RuleResult check_post(Client& client, std::string_view chat_id, bool posting_now) {
  if (!has_owner(client, chat_id)) return {};
  const int rank = role_rank(my_role(client, chat_id));
  if (is_channel(client, chat_id)) {
    if (rank < 2) return std::unexpected(std::string("not allowed: only the channel's admins can post"));
    return {};
  }
  Perms p = chat_perms(client, chat_id);
  const bool below = rank < 2;
  // Only an explicit false closes the group; an unset flag leaves it open.
  if (p.send == false) {
    if (below) return std::unexpected(std::string("not allowed: only admins can post in this group"));
    return {};
  }
  if (p.slow > 0 && below && posting_now) {
    const int64_t now = now_ms();
    // Widened before multiplying, since a large count of seconds times 1000 would not fit in 32
    // bits. With slow = 30 the interval is 30000: a post allowed at 100000 blocks one at 120000,
    // and one at 130000 passes this table's test.
    const int64_t interval = static_cast<int64_t>(p.slow) * 1000;
    // Receivers hold each post to the interval after the sender's last stored one, so the
    // posts of a restarted program or of the account's other devices count here too.
    auto stored = client.posted_within(chat_id, client.identity, now - interval);
    auto& t = slow_table();
    // Held from the lookup to the insert, so two posts at once can't both pass on the same old
    // time.
    std::lock_guard l(t.mu);
    auto it = t.last.find(chat_id);
    int64_t last = it == t.last.end() ? 0 : it->second;
    // A failed look into the stored posts refuses as well.
    if (now - last < interval || !stored || *stored) {
      return std::unexpected(std::string("slow mode: подождите перед следующим сообщением"));
    }
    // The time is noted when the post is allowed, not when it is sent, so a second check for the
    // same post would be refused. A refusal leaves the old time and doesn't lengthen the wait.
    t.last.insert_or_assign(std::string(chat_id), now);
  }
  return {};
}

}  // namespace

RuleResult check_may_post(Client& client, std::string_view chat_id) { return check_post(client, chat_id, true); }

// Leaves slow mode out and notes no time, so scheduling doesn't use up the interval of a post made
// now.
RuleResult check_may_schedule(Client& client, std::string_view chat_id) { return check_post(client, chat_id, false); }

RuleResult require_owner_or_admin(Client& client, std::string_view chat_id) {
  if (role_rank(my_role(client, chat_id)) >= 2) return {};
  if (chat_perms(client, chat_id).info == true) return {};
  return std::unexpected(std::string("not allowed: only the owner or an admin can do this"));
}

// A moderator's rank is enough here, unlike for pinning or changing the group's info.
bool may_add_members(Client& client, std::string_view chat_id) {
  return role_rank(my_role(client, chat_id)) >= 1 || chat_perms(client, chat_id).add == true;
}

bool may_pin(Client& client, std::string_view chat_id) {
  if (!has_owner(client, chat_id)) return true;
  return chat_perms(client, chat_id).pin == true || role_rank(my_role(client, chat_id)) >= 2;
}

// Clears only the times in memory; posts in the store still count.
void reset_slow_mode_for_tests() {
  auto& t = slow_table();
  std::lock_guard l(t.mu);
  t.last.clear();
}

}  // namespace mavo::core

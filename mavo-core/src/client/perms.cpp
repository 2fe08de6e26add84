// Posting rules of groups and channels: Perms, role ranks and slow mode.
#include "mavo/core/client/perms.h"

#include <map>
#include <mutex>

#include "mavo/core/client/client.h"
#include "mavo/core/event/json_reader.h"

namespace mavo::core {

namespace {

// Null means the flag is unset, which is kept apart from false: callers compare with `== true` or
// `== false`, and an unset flag matches neither.
std::expected<std::optional<bool>, std::string> read_flag(const JsonValue& v, std::string_view name) {
  if (v.type == JsonValue::Type::Null) return std::optional<bool>();
  if (v.type == JsonValue::Type::Bool) return std::optional<bool>(v.boolean);
  return std::unexpected("invalid type: " + v.describe() + ", expected a boolean for `" + std::string(name) + "`");
}

// Anything over 32 bits is an error instead of being cut down: 4294967296 would otherwise turn
// into 0.
std::expected<uint32_t, std::string> read_slow(const JsonValue& v) {
  if (v.type == JsonValue::Type::Uint && v.uint <= UINT32_MAX) return static_cast<uint32_t>(v.uint);
  return std::unexpected("invalid value: " + v.describe() + ", expected u32");
}

// Time of the last allowed post by chat id, read and written under `mu`. `std::less<>` lets a
// string_view be looked up without building a string.
struct SlowTable {
  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> last;
};

SlowTable& slow_table() {
  static SlowTable t;
  return t;
}

}  // namespace

// Takes an object, where absent fields keep their defaults and unknown names are skipped, or an
// array of exactly five in the order of `kNames`, such as [null,true,null,null,30].
std::expected<Perms, std::string> parse_perms(std::string_view text) {
  JsonReader reader(text);
  JsonValue v;
  if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  Perms p;
  std::optional<bool>* flags[] = {&p.send, &p.add, &p.pin, &p.info};
  // The first four names must stay in step with `flags`, and "slow" must stay last: the index
  // alone picks the target and the reader.
  static constexpr std::string_view kNames[] = {"send", "add", "pin", "info", "slow"};
  if (v.type == JsonValue::Type::Object) {
    bool seen[5] = {};
    for (const auto& [name, value] : v.members) {
      for (int i = 0; i < 5; ++i) {
        if (name != kNames[i]) continue;
        if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
        seen[i] = true;
        if (i < 4) {
          auto f = read_flag(value, name);
          if (!f) return std::unexpected(f.error());
          *flags[i] = *f;
        } else {
          auto s = read_slow(value);
          if (!s) return std::unexpected(s.error());
          p.slow = *s;
        }
      }
    }
    return p;
  }
  if (v.type == JsonValue::Type::Array) {
    if (v.items.size() != 5) {
      return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected 5 elements");
    }
    for (int i = 0; i < 4; ++i) {
      auto f = read_flag(v.items[i], kNames[i]);
      if (!f) return std::unexpected(f.error());
      *flags[i] = *f;
    }
    auto s = read_slow(v.items[4]);
    if (!s) return std::unexpected(s.error());
    p.slow = *s;
    return p;
  }
  return std::unexpected("invalid type: " + v.describe() + ", expected struct Perms");
}

// Callers compare ranks with >=, so the order matters; an unknown role ranks as a plain member.
int role_rank(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "admin") return 2;
  if (role == "moderator") return 1;
  return 0;
}

// A failed lookup gives the lowest rank, so a store error grants no rights.
std::string my_role(Client& client, std::string_view chat_id) {
  auto r = client.role_of(chat_id, client.identity);
  return r ? *r : std::string("member");
}

// A failed read, an empty entry and text that does not parse all give the default rules.
Perms chat_perms(Client& client, std::string_view chat_id) {
  auto text = client.store->chat_perms(chat_id);
  if (!text || text->empty()) return {};
  auto p = parse_perms(*text);
  return p ? *p : Perms{};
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

// The rules apply in order: a chat without an owner has none, a channel looks at rank alone, a
// group looks at `send` and then slow mode. With `posting_now` false the slow table is neither
// read nor changed.
RuleResult check_post(Client& client, std::string_view chat_id, bool posting_now) {
  if (!has_owner(client, chat_id)) return {};
  const int rank = role_rank(my_role(client, chat_id));
  if (is_channel(client, chat_id)) {
    if (rank < 2) return std::unexpected(std::string("not allowed: only the channel's admins can post"));
    return {};
  }
  Perms p = chat_perms(client, chat_id);
  const bool below = rank < 2;
  if (p.send == false) {
    if (below) return std::unexpected(std::string("not allowed: only admins can post in this group"));
    return {};
  }
  if (p.slow > 0 && below && posting_now) {
    const int64_t now = now_ms();
    auto& t = slow_table();
    // Held from the lookup to the update, so two posts at once cannot both pass on the same old
    // time.
    std::lock_guard l(t.mu);
    auto it = t.last.find(chat_id);
    int64_t last = it == t.last.end() ? 0 : it->second;
    // Widened before the multiplication, as a large `slow` times 1000 overflows 32 bits. With slow
    // = 30, a post 29999 ms after the last is refused and one at 30000 ms passes.
    if (now - last < static_cast<int64_t>(p.slow) * 1000) {
      return std::unexpected(std::string("slow mode: подождите перед следующим сообщением"));
    }
    // Passing the check already starts the next wait, whether or not the send succeeds, so ask
    // once per message. A refused try leaves the time alone and does not lengthen the wait.
    t.last.insert_or_assign(std::string(chat_id), now);
  }
  return {};
}

}  // namespace

RuleResult check_may_post(Client& client, std::string_view chat_id) { return check_post(client, chat_id, true); }

RuleResult check_may_schedule(Client& client, std::string_view chat_id) { return check_post(client, chat_id, false); }

RuleResult require_owner_or_admin(Client& client, std::string_view chat_id) {
  if (role_rank(my_role(client, chat_id)) >= 2) return {};
  if (chat_perms(client, chat_id).info == true) return {};
  return std::unexpected(std::string("not allowed: only the owner or an admin can do this"));
}

// A moderator is enough here, while posting rules, pinning and chat info ask for an admin.
bool may_add_members(Client& client, std::string_view chat_id) {
  return role_rank(my_role(client, chat_id)) >= 1 || chat_perms(client, chat_id).add == true;
}

bool may_pin(Client& client, std::string_view chat_id) {
  if (!has_owner(client, chat_id)) return true;
  return chat_perms(client, chat_id).pin == true || role_rank(my_role(client, chat_id)) >= 2;
}

void reset_slow_mode_for_tests() {
  auto& t = slow_table();
  std::lock_guard l(t.mu);
  t.last.clear();
}

}  // namespace mavo::core

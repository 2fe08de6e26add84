// The Perms record's reader and the ranks of roles: what every rule reads, with no
// account behind it (the group context's decoder uses them too).
#include "mavo/core/group/perms.h"
#include "mavo/core/event/json_reader.h"

namespace mavo::core {

namespace {

// The outer result carries a wrong type, the inner optional an unset flag. Null means unset, which
// is not false: an unset `send` leaves posting open.
std::expected<std::optional<bool>, std::string> read_perms_flag(const JsonValue& v, std::string_view name) {
  if (v.type == JsonValue::Type::Null) return std::optional<bool>();
  if (v.type == JsonValue::Type::Bool) return std::optional<bool>(v.boolean);
  return std::unexpected("invalid type: " + v.describe() + ", expected a boolean for `" + std::string(name) + "`");
}

// Null is refused here, unlike for the flags, and so is 4294967296, one past the largest value.
std::expected<uint32_t, std::string> read_perms_slow(const JsonValue& v) {
  if (v.type == JsonValue::Type::Uint && v.uint <= UINT32_MAX) return static_cast<uint32_t>(v.uint);
  return std::unexpected("invalid value: " + v.describe() + ", expected u32");
}

}  // namespace

// Accepts an object with named fields or an array with the same fields by position.
std::expected<Perms, std::string> parse_perms(std::string_view text) {
  JsonReader reader(text);
  JsonValue v;
  if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  Perms p;
  // The order of the two arrays must match, as one index picks both the name and its target.
  // `slow` comes last because it has another type and no entry among the pointers.
  std::optional<bool>* flags[] = {&p.send, &p.add, &p.pin, &p.info};
  static constexpr std::string_view kNames[] = {"send", "add", "pin", "info", "slow"};
  if (v.type == JsonValue::Type::Object) {
    // A repeated name is an error even with equal values. Unknown names match nothing and are
    // passed over, and fields left out keep their defaults.
    bool seen[5] = {};
    for (const auto& [name, value] : v.members) {
      for (int i = 0; i < 5; ++i) {
        if (name != kNames[i]) continue;
        if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
        seen[i] = true;
        if (i < 4) {
          auto f = read_perms_flag(value, name);
          if (!f) return std::unexpected(f.error());
          *flags[i] = *f;
        } else {
          auto s = read_perms_slow(value);
          if (!s) return std::unexpected(s.error());
          p.slow = *s;
        }
      }
    }
    return p;
  }
  if (v.type == JsonValue::Type::Array) {
    // Without names nothing can be left out, so an unset flag is written as null:
    // [false,null,null,null,10] closes posting and sets slow to 10.
    if (v.items.size() != 5) {
      return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected 5 elements");
    }
    for (int i = 0; i < 4; ++i) {
      auto f = read_perms_flag(v.items[i], kNames[i]);
      if (!f) return std::unexpected(f.error());
      *flags[i] = *f;
    }
    auto s = read_perms_slow(v.items[4]);
    if (!s) return std::unexpected(s.error());
    p.slow = *s;
    return p;
  }
  return std::unexpected("invalid type: " + v.describe() + ", expected struct Perms");
}

// One bad field drops the whole record, not just that field: callers get either every rule as
// written or the defaults.
Perms perms_or_default(std::string_view text) {
  if (text.empty()) return {};
  auto p = parse_perms(text);
  return p ? *p : Perms{};
}

// Callers compare these numbers with thresholds, so their order matters. An unknown role, or one
// in other letter case, ranks as a plain member.
int role_rank(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "admin") return 2;
  if (role == "moderator") return 1;
  return 0;
}

}  // namespace mavo::core

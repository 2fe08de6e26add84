#pragma once
// The invitation posted to "{identity}-welcome": a 4-byte big-endian length, the JSON
// text of WelcomeMeta, then the MLS Welcome.
#include <optional>
#include <string>
#include <utility>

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

base::Bytes build_welcome_envelope(const WelcomeMeta& meta, base::BytesView welcome);
CoreResult<std::pair<WelcomeMeta, base::Bytes>> parse_welcome_envelope(base::BytesView bytes);

}  // namespace mavo::core

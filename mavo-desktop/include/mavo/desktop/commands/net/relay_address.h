#pragma once
// What "set_relay" takes as a relay address.
#include <string_view>

namespace mavo::desktop {

inline constexpr std::string_view kNotRelayAddress =
    "not a relay address: it must start with http:// or https:// and name a server";

// An http or https address with a host, free of blanks and control characters.
bool is_relay_address(std::string_view url);

}  // namespace mavo::desktop

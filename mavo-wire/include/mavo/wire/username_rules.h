#pragma once
// Usernames as the client sends them and the relay judges them, with Unicode's own
// character classes (ICU), shared by both sides.
#include <string>
#include <string_view>

namespace mavo::wire {

// Full Unicode lower-casing (root locale); text that is no valid UTF-8 stays as it is.
std::string lower_username(std::string_view name);
// 5 to 32 characters, each a letter, a digit or "_", already in lower case.
bool valid_username(std::string_view name);
// Removes Unicode white space (ICU's White_Space property) from both ends.
std::string trim_white_space(std::string_view text);

}  // namespace mavo::wire

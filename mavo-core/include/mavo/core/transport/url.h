#pragma once
// Pieces of relay addresses.
#include <string>
#include <string_view>

namespace mavo::core {

// Percent-encodes `text` as one path segment (RFC 3986): only unreserved characters stay,
// and a segment of only dots is encoded too, so it can never step out of its route.
std::string encode_path_segment(std::string_view text);

// Percent-encodes user or password text for the userinfo of an address.
std::string encode_userinfo(std::string_view text);

// Removes Unicode white space from both ends.
std::string trim_unicode(std::string_view text);

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string_view url);

}  // namespace mavo::core

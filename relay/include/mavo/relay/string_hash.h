#pragma once
// A hash for unordered containers keyed by std::string that finds by std::string_view
// too, so a lookup by a name read from a request copies nothing.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mavo::relay {

// Not noexcept on purpose: libstdc++ then keeps each key's hash in its node, as it does
// for std::hash<std::string>, and a lookup compares names only when their hashes match.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace mavo::relay

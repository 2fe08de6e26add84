#pragma once
// UTF-8 well-formedness, shared by every layer that reads outside text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence at the front of `s` (lead byte >= 0x80),
// or 0 when it is malformed: no overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The byte offset of the first malformed sequence, or nothing when `s` is valid UTF-8.
inline std::optional<size_t> utf8_error_at(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// `s` with each malformed byte replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = static_cast<uint8_t>(s[i]) < 0x80 ? 1 : utf8_sequence(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The number of Unicode scalar values in well-formed UTF-8.
inline size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}
inline bool is_utf8(std::string_view s) { return !utf8_error_at(s).has_value(); }

}  // namespace base

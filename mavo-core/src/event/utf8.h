#pragma once
// The core reads UTF-8 through the base layer's checks.
#include "base/utf8.h"

namespace mavo::core {

using base::utf8_error_at;
using base::utf8_lossy;
using base::utf8_sequence;

// Printable ASCII or tab only: what a header value or a signature may hold before it is
// used or shown.
inline bool printable_or_tab(std::string_view s) {
  for (char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// `s` with each malformed sequence replaced by one U+FFFD: a lead byte and the
// continuation bytes that could still have completed it count as one (as in WHATWG's
// decoder), so a character cut off at the end becomes a single replacement.
inline std::string utf8_lossy_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  for (size_t i = 0; i < s.size();) {
    size_t n = b(i) < 0x80 ? 1 : utf8_sequence(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    uint8_t c = b(i);
    size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    size_t j = i + 1;
    for (size_t k = 1; k < want && j < s.size(); ++k, ++j) {
      uint8_t lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b(j) < lo || b(j) > hi) break;
    }
    out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

}  // namespace mavo::core

/*
 * Text helpers for building URLs: percent-encoding of path segments and user info, trimming of
 * Unicode white space, and removal of trailing slashes. The two public encoders share encode and
 * differ in how they treat dots.
 */
#include "mavo/core/transport/url.h"

namespace mavo::core {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text, bool dots_too) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would give a negative
  // index into kHex. A space, 0x20, becomes "%20".
  for (unsigned char c : text) {
    if (unreserved(c) && !(dots_too && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i]; invalid bytes read as U+FFFD, one byte long.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte gives the sequence length; a stray continuation byte gives 0. For E2 80 83, n is
  // 3 and the mask 0x0F leaves 2, then the loop makes 0x80 and 0x2003, an em space.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

}  // namespace

std::string trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  // `end` moves just past each non-space code point, so inner spaces survive: "a b " ends at 3.
  // Text of nothing but spaces leaves start and end equal, and the result is empty.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string encode_path_segment(std::string_view text) {
  // Dots are normally left alone, but a segment such as ".." would read as a step up in the path,
  // so it becomes "%2E%2E"; "a.b" is unchanged.
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  return encode(text, only_dots);
}

std::string encode_userinfo(std::string_view text) { return encode(text, false); }

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace mavo::core

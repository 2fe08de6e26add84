/*
 * Lower-cases, checks and trims UTF-8 text by Unicode rules through ICU. Each function decodes its
 * input first; on malformed UTF-8 the two that return text give it back unchanged, while the
 * username check refuses it.
 */
#include "mavo/wire/username_rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

// ICU's UTF-8 macros cast in the C style.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace mavo::wire {

namespace {

// The code points of `text`, or nothing when it is no valid UTF-8.
bool decode(std::string_view text, std::vector<UChar32>& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
    // malformed. Points read before the failure stay in out.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::string lower_username(std::string_view name) {
  std::vector<UChar32> points;
  if (!decode(name, points)) return std::string(name);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the result the same everywhere; under Turkish rules "I" would become a
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool valid_username(std::string_view name) {
  std::vector<UChar32> points;
  // The limits count code points, not bytes: five two-byte letters are 10 bytes long and still
  // pass.
  if (!decode(name, points) || points.size() < 5 || points.size() > 32) return false;
  for (UChar32 c : points) {
    if (c != '_' && !u_isalpha(c) && !u_isdigit(c)) return false;
  }
  // A name must already be in lower case: "Alice" becomes "alice", differs, and is refused.
  return lower_username(name) == name;
}

std::string trim_white_space(std::string_view text) {
  std::vector<UChar32> points;
  if (!decode(text, points)) return std::string(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, end, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // If the text was all white space, begin has already reached end, this loop is skipped and the
  // result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // U8_PREV steps back over a whole code point, never past begin, so the cut cannot fall inside
    // a character.
    U8_PREV(s, begin, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace mavo::wire

#include "mavo/updater/plan.hpp"

#include <array>
#include <limits>

namespace mavo::updater {
namespace {

// Decodes the code point that starts at `text[i]`. A sequence that is cut short or
// malformed reads as one byte standing for U+FFFD, so that any text, UTF-8 or not, is
// read within its bounds.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  const std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (b0 < 0xC0 || text.size() - i < want) return kReplacement;
  char32_t cp = b0 & (0x7F >> want);
  for (std::size_t k = 1; k < want; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  length = want;
  return cp;
}

bool is_white_space(char32_t cp) {
  static constexpr std::array<char32_t, 9> kSingles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                       0x2029, 0x202F, 0x205F, 0x3000};
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  for (const char32_t single : kSingles) {
    if (single == cp) return true;
  }
  return false;
}

std::size_t start_of_last_code_point(std::string_view text) {
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool take_prefix(std::string_view line, std::string_view prefix, std::string_view& rest) {
  if (!line.starts_with(prefix)) return false;
  rest = line.substr(prefix.size());
  return true;
}

void read_line(std::string_view line, Plan& plan) {
  std::string_view rest;
  if (take_prefix(line, "pid ", rest)) {
    plan.pid = parse_pid(trim_white_space(rest));
  } else if (take_prefix(line, "exe ", rest)) {
    plan.exe = std::string(trim_white_space(rest));
  } else if (take_prefix(line, "mv ", rest)) {
    const auto tab = rest.find('\t');
    if (tab == std::string_view::npos) return;
    plan.moves.push_back(Move{std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1))});
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    std::size_t decoded_length = 0;
    const char32_t cp = decode_at(text, i, decoded_length);
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, length))) {
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t last = start_of_last_code_point(text);
    // Stray continuation bytes after a blank are no blank themselves.
    if (!is_white_space(decode_at(text, last, length)) || last + length != text.size()) break;
    text.remove_suffix(text.size() - last);
  }
  return text;
}

std::uint32_t parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<Plan, PlanError> parse_plan(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(PlanError::InvalidUtf8);
  Plan plan;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};  // the last line keeps a final "\r"
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    read_line(line, plan);
  }
  return plan;
}

}  // namespace mavo::updater

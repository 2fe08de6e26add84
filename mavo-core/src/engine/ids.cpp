// Clocks and the ids of chats, members and messages.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

int64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    std::fputs("system clock before 1970\n", stderr);
    std::abort();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string new_random_id() { return base::hex_encode(base::random_array<16>()); }

std::string new_group_chat_id() { return "grp-" + new_random_id(); }

// The smaller id goes first, so both sides work out the same chat id: b with a and a with b both
// give a__b.
std::string direct_chat_id(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string out;
  out.reserve(a.size() + b.size() + 2);
  out.append(a).append("__").append(b);
  return out;
}

// Returns the first part that differs from own: a__b gives b when own is a. An id without the
// separator, or one made of own alone, gives an empty string.
std::string direct_peer_of(std::string_view chat_id, std::string_view own) {
  if (chat_id.find("__") == std::string_view::npos) return {};
  size_t start = 0;
  while (start <= chat_id.size()) {
    size_t end = chat_id.find("__", start);
    auto part = chat_id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part != own) return std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return {};
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool all_lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_account_id(std::string_view s) {
  // Four letters and 80 characters, in 16 groups of a dash and four upper-case hex digits: 64
  // digits in all, as many as the plain hex spelling has.
  if (s.size() != 84 || s.substr(0, 4) != "MAVO") return false;
  for (size_t i = 4; i < s.size(); ++i) {
    bool dash = (i - 4) % 5 == 0;
    if (dash ? s[i] != '-' : !is_upper_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

bool is_plain_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_member_id(std::string_view id) { return is_account_id(id) || all_lower_hex(id, 64); }

bool same_account(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Only the two spellings of a member id: a credential may carry any identity text
  // beside its account key (upper-case digits, say), and such a text names nobody.
  if (!is_member_id(a) || !is_member_id(b)) return false;
  auto key = wire::identity_public_key(a);
  // A text that yields no key matches nothing, so two such texts are not taken for the same
  // account.
  return key && key == wire::identity_public_key(b);
}

bool is_random_id(std::string_view id) { return all_lower_hex(id, 32); }

bool is_chat_id(std::string_view id) {
  // is_plain_id would accept the underscores, so an id with the separator is judged here alone.
  // The strict order admits only what direct_chat_id builds, and refuses a__a as well as b__a.
  if (auto sep = id.find("__"); sep != std::string_view::npos) {
    auto a = id.substr(0, sep), b = id.substr(sep + 2);
    return is_member_id(a) && is_member_id(b) && a < b;
  }
  return is_plain_id(id);
}

}  // namespace mavo::core

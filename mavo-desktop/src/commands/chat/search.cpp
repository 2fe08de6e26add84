// Full-text search over every chat's stored messages. Each word of the query is quoted,
// so nothing the user types is read as an FTS5 operator; the last word is a prefix.
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length in bytes; a byte that starts no valid sequence
// counts as one character of its own (never white space).
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  if (n == 1) return {b, 1};
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 0x2) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

// Splits at white space and doubles every double quote of each word.
class SearchTerms {
 public:
  explicit SearchTerms(std::string_view query) : q_(query) {}
  std::optional<std::string> next() {
    std::string term;
    while (pos_ < q_.size()) {
      auto [c, n] = decode_at(q_, pos_);
      std::string_view piece = q_.substr(pos_, n);
      pos_ += n;
      if (is_unicode_space(c)) {
        if (!term.empty()) return term;
        continue;
      }
      term += piece == "\"" ? "\"\"" : std::string(piece);
    }
    if (!term.empty()) return term;
    return std::nullopt;
  }

 private:
  std::string_view q_;
  size_t pos_ = 0;
};

int64_t effective_limit(std::optional<uint32_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return std::min<int64_t>(*limit, 200);
}

}  // namespace

std::optional<std::string> search_match_expression(std::string_view query) {
  SearchTerms terms(query);
  std::string expr;
  while (auto t = terms.next()) {
    if (!expr.empty()) expr += ' ';
    expr += '"' + *t + '"';
  }
  if (expr.empty()) return std::nullopt;
  expr += '*';
  return expr;
}

ChatTask<CommandResult> search_messages(core::CoreState& core, std::string query, std::optional<uint32_t> limit) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  auto expr = search_match_expression(query);
  if (!expr) co_return json::array();
  auto hits = guard->store->search_messages(*expr, effective_limit(limit));
  if (!hits) co_return std::unexpected(hits.error().message());
  json out = json::array();
  for (const auto& h : *hits) {
    out.push_back({{"chatId", h.chat_id}, {"msgId", h.msg_id}, {"sender", h.sender}, {"text", h.body}, {"ts", h.ts}});
  }
  co_return out;
}

std::vector<CommandEntry> search_commands() {
  return {
      async_command("search_messages", &search_messages, State<CoreState>{"state"}, Arg<std::string>{"query"},
                    Opt<uint32_t>{"limit"}),
  };
}

}  // namespace mavo::desktop

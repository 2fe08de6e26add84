// Message search: how a query becomes an FTS5 expression, and what the store answers.
#include <set>

#include <nlohmann/json.hpp>

#include "local_fixture.h"

namespace mavo::test {
namespace {

using nlohmann::json;

// Quoting makes FTS5 read operators as text, and a quote inside a word is doubled: a"b becomes
// "a""b"*. The star stands outside the quotes and after the last word only. In the stray-byte row
// the literal is split because a hex escape would otherwise take in the b after it, and the
// explicit lengths count 3 bytes in and 6 out.
TEST(SearchExpression, EveryWordQuotedTheLastAPrefix) {
  const struct {
    std::string query;
    // Empty when the query holds no word at all, which is distinct from an expression that matches
    // nothing.
    std::optional<std::string> expr;
  } cases[] = {
      {"", std::nullopt},
      {" \t\r\n\v\f", std::nullopt},
      {"\u3000\u00a0\u2028", std::nullopt},
      {"abc", "\"abc\"*"},
      {"  hello    world  ", "\"hello\" \"world\"*"},
      {"hello\tworld", "\"hello\" \"world\"*"},
      {"hello\u00a0world", "\"hello\" \"world\"*"},
      {"hello\u3000world\u205f!", "\"hello\" \"world\" \"!\"*"},
      {"\"", "\"\"\"\"*"},
      {"a\"b", "\"a\"\"b\"*"},
      {"OR NOT -x a:b *", "\"OR\" \"NOT\" \"-x\" \"a:b\" \"*\"*"},
      {"Ünïcödé", "\"Ünïcödé\"*"},
      {std::string("a\xff" "b", 3), std::string("\"a\xff" "b\"*", 6)},  // a stray byte is no space
  };
  for (const auto& c : cases) EXPECT_EQ(dk::search_match_expression(c.query), c.expr) << c.query;
}

// Fixture for searches against a real store: find runs the command and keeps only the message ids,
// and expect_found checks a table of queries where the order of hits doesn't matter.
class Search : public ChatCommands {
 protected:
  std::vector<std::string> ids(const CommandResult& r) {
    std::vector<std::string> out;
    if (!r) {
      // A failed command is recorded as a test failure here; the empty list alone would pass
      // wherever no hits are expected.
      ADD_FAILURE() << r.error();
      return out;
    }
    for (const auto& h : *r) out.push_back(h["msgId"]);
    return out;
  }
  std::vector<std::string> find(Account& a, const std::string& q, std::optional<uint32_t> limit = std::nullopt) {
    return ids(call(dk::search_messages(a.core, q, limit)));
  }
  // A query and the messages it finds, in any order.
  struct Query {
    std::string text;
    std::set<std::string> found;
  };
  void expect_found(Account& a, const std::vector<Query>& queries) {
    for (const auto& q : queries) {
      auto got = find(a, q.text);
      // The size is compared before the sets because a set hides duplicates: m1 returned twice
      // would still equal {m1}.
      EXPECT_EQ(got.size(), q.found.size()) << q.text;
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), q.found) << q.text;
    }
  }
};

TEST_F(Search, WordsPrefixesAndOperatorsAsText) {
  auto& a = account(40);
  Client& c = a.c();
  put_text(c, "c1", "m1", "hello world", 100);
  put_text(c, "c1", "m2", "world wide hello", 200);
  put_text(c, "c2", "m3", "say OR NOT then -x and a:b", 300);
  put_text(c, "c2", "m4", "worldly goods", 400);
  auto hits = call(dk::search_messages(a.core, "hello world", std::nullopt));
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  // Together with the five keys checked below, this shows that a hit carries no other field.
  EXPECT_EQ((*hits)[0].size(), 5u);
  for (const auto& h : *hits) {
    EXPECT_TRUE(h.contains("chatId") && h.contains("msgId") && h.contains("sender") && h.contains("text") &&
                h.contains("ts"));
  }
  // FTS5's operators and syntax are plain words here.
  for (const char* q : {"OR", "NOT", "-x", "a:b", "OR NOT", "NEAR", "*", "\"", "a\"b", "(", "^hello"}) {
    auto r = call(dk::search_messages(a.core, q, std::nullopt));
    // The streamed error is evaluated only when the check fails, so it is never read from a result
    // that holds a value.
    EXPECT_TRUE(r || r.error().starts_with("local storage: ")) << q << ": " << r.error();
  }
  // In "wor hello" the first word must match whole, and no message has the word "wor". In "hello
  // wor" the prefix is last, and m2 matches although its words come in the other order.
  expect_found(a, {
      {"wor", {"m1", "m2", "m4"}},  // only the last word is a prefix
      {"wor hello", {}},
      {"hello wor", {"m1", "m2"}},
      {"OR NOT", {"m3"}},
      {"say -x", {"m3"}},
      {" \u3000 ", {}},
  });
}

TEST_F(Search, DiacriticsAndCaseFoldAway) {
  auto& a = account(41);
  put_text(a.c(), "c1", "accent", "Un café à Zürich", 100);
  put_text(a.c(), "c1", "plain", "cafe in zurich", 200);
  std::vector<Query> queries;
  // Folding has to apply to the stored text and to the query alike: each spelling, and the bare
  // prefix, finds both messages.
  for (const char* q : {"cafe", "CAFÉ", "café", "zurich", "ZÜRICH", "caf"}) queries.push_back({q, {"accent", "plain"}});
  expect_found(a, queries);
}

TEST_F(Search, TombstonesAndOldTextsAreNeverFoundSavedNotesAre) {
  auto& a = account(42);
  Client& c = a.c();
  put_text(c, "c1", "deleted", "secret plans", 100);
  put_text(c, "c1", "edited", "original wording", 200);
  put_text(c, "c1", "no-id-notice", "secret notice", 300);
  // A row with an empty message id must not be found either, though its text still holds the word
  // "secret".
  ASSERT_TRUE(c.store->connection().sql_execute("UPDATE messages SET msg_id = '' WHERE msg_id = 'no-id-notice'"));
  ASSERT_TRUE(c.apply_event("c1", "MAVO-PEER", ChatEvent::Delete{"deleted"}, 1));
  // The search index must follow the edit: afterwards "original" finds nothing and "revised" finds
  // this message.
  ASSERT_TRUE(c.store->edit_message("c1", "edited", "revised phrasing"));
  // A tombstone that kept its body (written by an older build) is still never found.
  put_text(c, "c1", "old-tomb", "secret relic", 400);
  // Set directly so that the text stays in place; only the deleted flag can keep this row out of
  // the results.
  ASSERT_TRUE(c.store->connection().sql_execute("UPDATE messages SET deleted = 1 WHERE msg_id = 'old-tomb'"));
  expect_found(a, {{"secret", {}}, {"original", {}}, {"revised", {"edited"}}});

  std::string note = call(dk::saved_send(a.core, "secret garden"))->get<std::string>();
  auto hits = call(dk::search_messages(a.core, "garden", std::nullopt));
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["chatId"], "saved");
  EXPECT_EQ((*hits)[0]["msgId"], note);
  EXPECT_EQ((*hits)[0]["sender"], c.identity);
  // An expired note is tombstoned by the next history read and then no longer found.
  ASSERT_TRUE(c.store->connection().sql_execute("UPDATE messages SET expires_at = 1 WHERE chat_id = 'saved'"));
  ASSERT_TRUE(call(dk::chat_history(a.core, "saved")));
  EXPECT_EQ(find(a, "garden"), std::vector<std::string>{});
}

TEST_F(Search, LimitsAreClampedNewestFirstAmongEquals) {
  auto& a = account(43);
  Client& c = a.c();
  // One transaction for all the rows, and an insert that fails ends the loop and hands its error
  // to the assertion.
  ASSERT_TRUE(c.store->transaction([&]() -> CoreResult<void> {
    for (int i = 0; i < 250; ++i) {
      auto r = c.store->insert_text_message("c1", "m" + std::to_string(i), "MAVO-PEER", "same words", 1000 + i, "");
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  const struct {
    std::optional<uint32_t> limit;
    size_t hits;
  } cases[] = {{std::nullopt, 50}, {0, 1}, {1, 1}, {199, 199}, {200, 200}, {201, 200}, {500, 200}, {UINT32_MAX, 200}};
  // No limit means 50, and a given one is held between 1 and 200: 0 gives 1 and 201 gives 200.
  // With 250 matching rows, the upper bound shows as a clamp and not as a shortage of hits.
  for (const auto& t : cases) {
    EXPECT_EQ(find(a, "same words", t.limit).size(), t.hits) << (t.limit ? std::to_string(*t.limit) : "none");
  }
  // Equal scores: the newest comes first.
  auto top = find(a, "same", 3);
  // Row i has the time 1000 + i, so m249 at 1249 is the newest.
  EXPECT_EQ(top, (std::vector<std::string>{"m249", "m248", "m247"}));
}

}  // namespace
}  // namespace mavo::test

// Messages: the inserts, in-place changes and lookups, one message per id, the history
// query, and the full-text index kept in step with every change.
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "store_fixture.h"

namespace mavo::core {
namespace {

using namespace mavo::core::testing;

using StoreMessages = MemoryStoreTest;

TEST_F(StoreMessages, EachInsertFillsItsOwnColumns) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "t", "alice", "text", 1, "bob,carol").value());
  ASSERT_TRUE(s.insert_reply_message("c", "r", "bob", "reply", 2, R"({"to":"t"})").value());
  ASSERT_TRUE(s.insert_forward_message("c", "f", "bob", "fwd", 3, "").value());
  ASSERT_TRUE(s.insert_poll_message("c", "p", "bob", "poll?", 4, R"({"q":1})").value());
  ASSERT_TRUE(s.insert_file_message("c", "d", "bob", "doc", 5, R"({"n":"a"})").value());
  ASSERT_TRUE(s.insert_media_message("c", "i", "bob", "cap", 6, "data:image/png;base64,AA==",
                                     "alb", true)
                  .value());
  ASSERT_TRUE(s.insert_text_message("c", "", "system", "notice", 7, "").value());
  ASSERT_TRUE(s.insert_text_message("other", "t", "zed", "elsewhere", 1, "").value());

  auto rows = history(s, "c");
  ASSERT_EQ(rows.size(), 7u);
  MessageRow base{.chat_id = "c", .sender = "bob"};
  auto with = [&](auto change) {
    MessageRow m = base;
    change(m);
    return m;
  };
  EXPECT_EQ(rows[0], with([](MessageRow& m) {
              m.msg_id = "t", m.sender = "alice", m.body = "text", m.ts = 1, m.mentions = "bob,carol";
            }));
  EXPECT_EQ(rows[1], with([](MessageRow& m) {
              m.msg_id = "r", m.body = "reply", m.ts = 2, m.reply = R"({"to":"t"})";
            }));
  EXPECT_EQ(rows[2], with([](MessageRow& m) { m.msg_id = "f", m.body = "fwd", m.ts = 3, m.fwd = ""; }));
  EXPECT_EQ(rows[3], with([](MessageRow& m) {
              m.msg_id = "p", m.body = "poll?", m.ts = 4, m.poll = R"({"q":1})";
            }));
  EXPECT_EQ(rows[4], with([](MessageRow& m) {
              m.msg_id = "d", m.body = "doc", m.ts = 5, m.file = R"({"n":"a"})";
            }));
  EXPECT_EQ(rows[5], with([](MessageRow& m) {
              m.msg_id = "i", m.body = "cap", m.ts = 6, m.attachment = "data:image/png;base64,AA==",
              m.album = "alb", m.view_once = true;
            }));
  EXPECT_EQ(rows[6], with([](MessageRow& m) { m.sender = "system", m.body = "notice", m.ts = 7; }));
  EXPECT_TRUE(history(s, "empty-chat").empty());

  EXPECT_EQ(s.message_ts("c", "p").value(), 4);
  EXPECT_EQ(s.message_sender("c", "t").value(), "alice");
  EXPECT_EQ(s.message_sender("c", "nope").value(), std::nullopt);
  EXPECT_EQ(s.message_ts("c", "nope").value(), std::nullopt);
  EXPECT_EQ(s.message_poll("c", "p").value(), R"({"q":1})");
  EXPECT_EQ(s.message_poll("c", "t").value(), "");
  EXPECT_EQ(s.message_reactions("c", "t").value(), "");
  EXPECT_EQ(s.message_reactions("c", "nope").value(), "");
}

TEST_F(StoreMessages, ChangesAndTombstones) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_media_message("c", "m", "bob", "caption words", 1, "data:x", "alb", true));
  ASSERT_TRUE(s.insert_forward_message("c", "f", "bob", "forwarded", 2, "carol"));
  ASSERT_TRUE(s.set_message_reactions("c", "m", R"({"+1":["x"]})"));
  ASSERT_TRUE(s.set_message_poll("c", "m", "{}"));
  ASSERT_TRUE(s.edit_message("c", "m", "edited words"));

  // Updates addressing nothing succeed and change nothing.
  ASSERT_TRUE(s.edit_message("c", "nope", "x"));
  ASSERT_TRUE(s.tombstone_message("c", "nope"));
  ASSERT_TRUE(s.set_message_reactions("c", "nope", "x"));
  ASSERT_TRUE(s.set_message_poll("c", "nope", "x"));

  ASSERT_TRUE(s.tombstone_message("c", "m"));
  ASSERT_TRUE(s.tombstone_message("c", "f"));
  ASSERT_TRUE(s.edit_message("c", "f", "after death"));
  auto rows = history(s, "c");
  ASSERT_EQ(rows.size(), 2u);
  // A tombstone keeps reactions, album, mentions, view-once and the forward's origin.
  EXPECT_TRUE(rows[0].deleted);
  EXPECT_TRUE(rows[0].edited);
  EXPECT_EQ(rows[0].body, "");
  EXPECT_EQ(rows[0].attachment, std::nullopt);
  EXPECT_EQ(rows[0].poll, std::nullopt);
  EXPECT_EQ(rows[0].reactions, R"({"+1":["x"]})");
  EXPECT_EQ(rows[0].album, "alb");
  EXPECT_TRUE(rows[0].view_once);
  EXPECT_EQ(s.message_reactions("c", "m").value(), R"({"+1":["x"]})");
  EXPECT_TRUE(rows[1].deleted && rows[1].edited);
  EXPECT_EQ(rows[1].body, "after death");
  EXPECT_EQ(rows[1].fwd, "carol");
}

// Two senders using one message id: the first stored message keeps the id, so changes and
// the sender lookup cannot reach the other sender's message.
// The note of which own device sent a message: the first stays, and it goes with the
// message's row (a wipe of the chat), not with a tombstone.
TEST_F(StoreMessages, ADevicesNoteStaysFirstAndGoesWithItsMessage) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "m", "alice", "hi", 10, "").value());
  ASSERT_TRUE(s.insert_text_message("c", "n", "alice", "there", 11, "").value());
  EXPECT_EQ(s.message_device("c", "m").value(), std::nullopt);
  ASSERT_TRUE(s.note_message_device("c", "m", "f1"));
  ASSERT_TRUE(s.note_message_device("c", "m", "f2"));
  ASSERT_TRUE(s.note_message_device("c", "n", "f2"));
  EXPECT_EQ(s.message_device("c", "m").value(), "f1");
  EXPECT_EQ(s.message_device("d", "m").value(), std::nullopt);
  ASSERT_TRUE(s.tombstone_message("c", "m"));
  EXPECT_EQ(s.message_device("c", "m").value(), "f1");
  ASSERT_TRUE(s.connection().sql_execute("DELETE FROM messages WHERE chat_id = 'c' AND msg_id = 'n'"));
  EXPECT_EQ(s.message_device("c", "n").value(), std::nullopt);
  EXPECT_EQ(s.message_device("c", "m").value(), "f1");
}

TEST_F(StoreMessages, TheFirstMessageStoredUnderAnIdKeepsIt) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "m", "alice", "original", 10, "").value());
  EXPECT_FALSE(s.insert_text_message("c", "m", "mallory", "impostor", 20, "").value());
  EXPECT_FALSE(s.insert_media_message("c", "m", "mallory", "img", 20, "data:", "", false).value());
  EXPECT_FALSE(s.insert_text_message("c", "m", "alice", "again", 30, "").value());
  // The same id in another chat, and notices without an id, are stored.
  EXPECT_TRUE(s.insert_text_message("d", "m", "mallory", "elsewhere", 20, "").value());
  EXPECT_TRUE(s.insert_text_message("c", "", "system", "n1", 1, "").value());
  EXPECT_TRUE(s.insert_text_message("c", "", "system", "n2", 2, "").value());
  EXPECT_EQ(history(s, "c").size(), 3u);
  EXPECT_EQ(s.message_sender("c", "m").value(), "alice");
  EXPECT_EQ(s.message_ts("c", "m").value(), 10);

  // A file written before this rule may hold two rows under one id: every change and lookup
  // addresses the first.
  ASSERT_TRUE(s.connection().sql_execute(
      "INSERT INTO messages (chat_id, msg_id, sender, body, ts) VALUES ('c', 'm', 'mallory', "
      "'old duplicate', 20)"));
  ASSERT_TRUE(s.edit_message("c", "m", "edited"));
  ASSERT_TRUE(s.set_message_reactions("c", "m", "r"));
  EXPECT_EQ(s.message_sender("c", "m").value(), "alice");
  EXPECT_EQ(s.message_ts("c", "m").value(), 10);
  EXPECT_EQ(s.message_reactions("c", "m").value(), "r");
  ASSERT_TRUE(s.tombstone_message("c", "m"));
  auto rows = history(s, "c");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].sender, "alice");
  EXPECT_TRUE(rows[2].deleted);
  EXPECT_EQ(rows[3].sender, "mallory");
  EXPECT_EQ(rows[3].body, "old duplicate");
  EXPECT_FALSE(rows[3].deleted || rows[3].edited);
  EXPECT_EQ(rows[3].reactions, "");
}

TEST_F(StoreMessages, TheIndexFollowsEditsTombstonesAndReactions) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "a", "alice", "apple banana", 1, ""));
  ASSERT_TRUE(s.insert_text_message("c", "b", "bob", "banana cherry", 2, ""));
  ASSERT_TRUE(s.insert_text_message("c", "", "system", "banana notice", 3, ""));
  ASSERT_TRUE(s.insert_text_message("d", "z", "zed", "Crème brûlée", 4, ""));
  expect_index_consistent(s);
  // Notices are indexed but not found; newest first among equal scores.
  auto hits = search(s, "banana");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].msg_id, "b");
  EXPECT_EQ(hits[1], (SearchHit{"c", "a", "alice", "apple banana", 1}));
  EXPECT_EQ(search(s, "creme brulee").size(), 1u);

  ASSERT_TRUE(s.edit_message("c", "a", "apple durian"));
  expect_index_consistent(s);
  EXPECT_EQ(search(s, "banana").size(), 1u);
  EXPECT_EQ(search(s, "durian").size(), 1u);

  ASSERT_TRUE(s.set_message_reactions("c", "a", R"({"banana":1})"));
  ASSERT_TRUE(s.set_message_reactions("c", "a", ""));
  expect_index_consistent(s);
  EXPECT_EQ(search(s, "durian").size(), 1u);

  ASSERT_TRUE(s.tombstone_message("c", "b"));
  expect_index_consistent(s);
  EXPECT_TRUE(search(s, "cherry").empty());
  // A tombstone leaves no terms of its old body in the index at all.
  EXPECT_EQ(integer(s, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'cherry'"), 0);

  ASSERT_TRUE(s.connection().sql_execute("DELETE FROM messages WHERE chat_id = 'd'"));
  expect_index_consistent(s);
  EXPECT_TRUE(search(s, "creme").empty());
  EXPECT_EQ(search(s, "apple", 0).size(), 0u);
}

// Many matches in a few score classes, times unrelated to the order of storage, and
// hidden rows among the best matches: every limit gives the first rows of the full ranking.
TEST_F(StoreMessages, SearchStopsAtItsLimitYetAgreesWithTheFullRanking) {
  Store& s = *store_;
  std::vector<int64_t> times(300);
  std::iota(times.begin(), times.end(), 1000);
  std::shuffle(times.begin(), times.end(), std::mt19937(5));
  ASSERT_TRUE(s.transaction([&]() -> CoreResult<void> {
    for (int i = 0; i < 300; ++i) {
      std::string body = "tide";
      for (int k = 0; k < i % 3; ++k) body += " pad";
      // Every third body is of the shortest, best-scored kind; a third of those are notices.
      std::string id = i % 9 == 0 ? "" : "m" + std::to_string(i);
      auto r = s.insert_text_message("c" + std::to_string(i % 7), id, "alice", body, times[i], "");
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  // Tombstones written by older builds kept their bodies: another third of the best.
  raw("UPDATE messages SET deleted = 1 WHERE msg_id != '' AND CAST(substr(msg_id, 2) AS INTEGER) % 9 = 3");
  const size_t visible = 300 - 34 - 33;
  for (int64_t limit : {0, 1, 2, 5, 32, 33, 34, 100, 132, 133, 134, 200, 232, 233, 234, 500}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(search(s, "\"tide\"*", limit).size(), std::min<size_t>(static_cast<size_t>(limit), visible));
    search(s, "\"tide\" \"pa\"*", limit);
  }
}

// Bodies of few letters in many lengths: the first letters typed match most messages,
// with many equal scores and times among them. The search leaves out the rows that cannot enter the
// page before reading their lengths, and must still give the full ranking's first rows,
// with bm25's own scores to the bit.
TEST_F(StoreMessages, ShortPrefixesGiveTheFullRankingsFirstPage) {
  Store& s = *store_;
  const std::vector<std::string> words{"a", "ab", "abc", "ba", "bca", "cab", "ca", "b", "acb", "cc"};
  std::mt19937 rng(17);
  ASSERT_TRUE(s.transaction([&]() -> CoreResult<void> {
    for (int i = 0; i < 3000; ++i) {
      std::string body;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k)
        body += (k ? " " : "") + words[rng() % words.size()];
      std::string id = i % 13 == 0 ? "" : "m" + std::to_string(i);
      auto r = s.insert_text_message("c" + std::to_string(i % 5), id, "alice", body, 1000 + (rng() % 400), "");
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }));
  raw("UPDATE messages SET deleted = 1 WHERE id % 17 = 3");
  for (std::string_view expr : {"\"a\"*", "\"b\"*", "\"ab\"*", "\"ca\" \"b\"*", "\"cc\" \"a\"*"}) {
    SCOPED_TRACE(expr);
    for (int64_t limit : {1, 2, 10, 50, 200}) {
      // The full ranking, equal scores and times included: the later stored first.
      const std::array<SqlValue, 2> p{expr, limit};
      auto full = s.connection().query_rows(
          "SELECT m.chat_id, m.msg_id, m.sender, m.body, m.ts FROM messages_fts f JOIN messages m ON m.id = f.rowid "
          "WHERE messages_fts MATCH ?1 AND m.deleted = 0 AND m.msg_id != '' "
          "ORDER BY bm25(messages_fts), m.ts DESC, m.id DESC LIMIT ?2",
          p, read_search_hit);
      auto page = s.search_messages(expr, limit);
      ASSERT_TRUE(full && page);
      ASSERT_EQ(page->size(), static_cast<size_t>(limit));
      EXPECT_EQ(*page, *full) << limit;
    }
    const std::array<SqlValue, 1> m{expr};
    size_t rows = 0;
    ASSERT_TRUE(s.connection().query(
        "SELECT bm25(messages_fts), mavo_rank(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1", m,
        [&](const SqlRow& row) -> CoreResult<bool> {
          const double a = sqlite3_column_double(row.statement(), 0), b = sqlite3_column_double(row.statement(), 1);
          EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
          ++rows;
          return true;
        }));
    EXPECT_GT(rows, 200u);
  }
}

TEST_F(StoreMessages, ASearchTheIndexCannotReadFails) {
  ASSERT_TRUE(store_->insert_text_message("c", "a", "alice", "open text", 1, ""));
  for (std::string_view expr : {"\"open", "open AND", "nosuch : open"}) {
    auto r = store_->search_messages(expr, 10);
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().kind(), CoreError::Storage);
  }
}

TEST_F(StoreMessages, HistoryQueriesFailWhole) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "a", "alice", "one", 1, ""));
  ASSERT_TRUE(s.insert_text_message("c", "b", "alice", "two", 2, ""));
  // Every non-zero flag reads as true.
  ASSERT_TRUE(s.connection().sql_execute("UPDATE messages SET view_once = 7, edited = -1 WHERE msg_id = 'a'"));
  auto rows = history(s, "c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].view_once && rows[0].edited);

  auto no_param = s.query_messages(kHistory);
  ASSERT_FALSE(no_param);
  EXPECT_EQ(no_param.error().detail(), "Wrong number of parameters passed to query. Got 0, needed 1");

  ASSERT_TRUE(s.connection().sql_execute("UPDATE messages SET expires_at = 'soon' WHERE msg_id = 'b'"));
  const std::array<SqlValue, 1> p{std::string_view("c")};
  auto broken = s.query_messages(kHistory, p);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "Invalid column type Text at index: 11, name: expires_at");

  // A NULL where the reader wants text, through a statement of the caller's own.
  auto nulls = s.query_messages(
      "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, NULL AS reactions, fwd, "
      "attachment, reply, NULL, poll, file, album, mentions, view_once FROM messages");
  ASSERT_FALSE(nulls);
  EXPECT_EQ(nulls.error().detail(), "Invalid column type Null at index: 7, name: reactions");
}

TEST_F(StoreMessages, ExpiredMessagesReader) {
  Store& s = *store_;
  ASSERT_TRUE(s.insert_text_message("c", "a", "alice", "one", 1, ""));
  ASSERT_TRUE(s.insert_text_message("c", "b", "alice", "two", 2, ""));
  ASSERT_TRUE(s.connection().sql_execute("UPDATE messages SET expires_at = ts * 100"));
  const std::array<SqlValue, 1> now{int64_t{150}};
  auto due = s.connection().query_rows(
      "SELECT chat_id, msg_id FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?1 "
      "AND deleted = 0 AND msg_id != ''",
      now, read_expired_message);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, (std::vector<ExpiredMessage>{{"c", "a"}}));
}

}  // namespace
}  // namespace mavo::core

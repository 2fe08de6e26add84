// What one chat may make the relay keep of comments, likes and views.
#include <sqlite3.h>

#include "mavo/relay/comments.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

// Sets a chat's count of kept items as if it had made that many.
void fill_to(const std::filesystem::path& db, const std::string& kind, const std::string& chat, size_t n) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  const std::string sql = "INSERT INTO chat_counts (kind, chat, n) VALUES ('" + kind + "', '" + chat + "', " +
                          std::to_string(n) + ") ON CONFLICT(kind, chat) DO UPDATE SET n = excluded.n";
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

TEST_F(RelayTest, AChatThatKeepsTooMuchIsRefusedMoreWhileOthersGoOn) {
  auto put = [&](const std::string& target, const std::string& body) {
    return http_call(http_port(), http::verb::put, target, body, {}).status;
  };
  const std::string token(64, 'b'), other(64, 'c');
  EXPECT_EQ(put("/v1/comments/full/p/r0", "record"), 200);
  EXPECT_EQ(put("/v1/views/full/p", token), 200);
  server.reset();
  const auto db = dir.path / "relay-comments.db";
  fill_to(db, "record", "full", kMaxCommentRecordsPerChat - 1);
  fill_to(db, "view", "full", kMaxTokensPerChat - 1);
  fill_to(db, "like", "full", kMaxTokensPerChat);
  start();

  EXPECT_EQ(put("/v1/comments/full/p/r1", "last"), 200);
  EXPECT_EQ(put("/v1/comments/full/p/r2", "one too many"), 429);
  EXPECT_EQ(put("/v1/comments/full/p/r1", "last"), 200);  // what it holds is still taken again
  EXPECT_EQ(put("/v1/comments/other/p/r2", "fine"), 200);
  EXPECT_EQ(put("/v1/views/full/p", token), 200);  // counted already
  EXPECT_EQ(put("/v1/views/full/q", token), 200);
  EXPECT_EQ(put("/v1/views/full/q", other), 429);
  EXPECT_EQ(put("/v1/commentlikes/full/c", token), 429);
  EXPECT_EQ(put("/v1/commentlikes/other/c", token), 200);
  // An unlike makes room for one.
  fill_to(db, "like", "full", kMaxTokensPerChat - 1);
  EXPECT_EQ(put("/v1/commentlikes/full/c", token), 200);
  EXPECT_EQ(post("/v1/commentunlike/full/c", token).status, 200);
  EXPECT_EQ(put("/v1/commentlikes/full/d", other), 200);
  EXPECT_EQ(put("/v1/commentlikes/full/e", other), 429);
  auto counts = post("/v1/commentlikecounts/full", R"(["c","d"])");
  EXPECT_EQ(counts.body, R"({"c":0,"d":1})");
}

}  // namespace
}  // namespace mavo::relay::test

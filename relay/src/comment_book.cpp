#include <sqlite3.h>

#include "mavo/relay/comments.h"
#include "sqlite_file.h"

namespace mavo::relay {

namespace {

constexpr const char* kCommentSchema = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = NORMAL;
  CREATE TABLE IF NOT EXISTS comment_records (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    chat TEXT NOT NULL,
    post TEXT NOT NULL,
    record TEXT NOT NULL,
    ts INTEGER NOT NULL,
    blob BLOB NOT NULL,
    UNIQUE (chat, post, record));
  CREATE INDEX IF NOT EXISTS comment_records_by_post ON comment_records (chat, post, seq);
  CREATE TABLE IF NOT EXISTS tokens (
    kind TEXT NOT NULL,
    chat TEXT NOT NULL,
    item TEXT NOT NULL,
    token TEXT NOT NULL,
    PRIMARY KEY (kind, chat, item, token)) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS chat_counts (
    kind TEXT NOT NULL,
    chat TEXT NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (kind, chat)) WITHOUT ROWID;
)sql";

// A prepared statement with its text parameters bound, finalised when it goes.
class CommentStatement {
 public:
  CommentStatement(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    int i = 1;
    for (auto p : params)
      if (st_) sqlite3_bind_text(st_, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  }
  ~CommentStatement() { sqlite3_finalize(st_); }
  CommentStatement(const CommentStatement&) = delete;
  CommentStatement& operator=(const CommentStatement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  bool ok() const { return st_ != nullptr; }
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

std::string comment_text_at(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

base::Bytes comment_blob_at(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
  return p ? base::Bytes(p, p + sqlite3_column_bytes(st, i)) : base::Bytes{};
}

}  // namespace

std::expected<std::unique_ptr<CommentBook>, RelayError> CommentBook::open(const std::filesystem::path& file) {
  auto opened = open_sqlite_file(file);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* db = *opened;
  std::unique_ptr<CommentBook> book(new CommentBook(db));
  char* err = nullptr;
  if (sqlite3_exec(db, kCommentSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "unknown error";
    sqlite3_free(err);
    return std::unexpected(RelayError{"cannot set up " + file.string() + ": " + e});
  }
  return book;
}

CommentBook::~CommentBook() { sqlite3_close(db_); }

bool CommentBook::exec(std::string_view sql, std::initializer_list<std::string_view> params) {
  return exec_sql(db_, sql, params);
}

int64_t CommentBook::count(std::string_view sql, std::initializer_list<std::string_view> params) {
  CommentStatement st(db_, sql, params);
  return st.step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : -1;
}

namespace {

// Runs `body` in one transaction; a failure rolls back.
template <typename Book, typename F>
CommentBook::Put comment_transaction(Book& exec, F body) {
  if (!exec("BEGIN IMMEDIATE")) return CommentBook::Put::Failed;
  auto r = body();
  if (r != CommentBook::Put::Stored || !exec("COMMIT")) {
    exec("ROLLBACK");
    return r == CommentBook::Put::Stored ? CommentBook::Put::Failed : r;
  }
  return r;
}

}  // namespace

CommentBook::Put CommentBook::put_comment(std::string_view chat, std::string_view post, std::string_view record,
                                          base::BytesView blob, int64_t ts) {
  {
    CommentStatement st(db_, "SELECT blob FROM comment_records WHERE chat = ?1 AND post = ?2 AND record = ?3",
                 {chat, post, record});
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      base::Bytes held = comment_blob_at(st.get(), 0);
      return base::BytesView(held).size() == blob.size() && std::equal(held.begin(), held.end(), blob.begin())
                 ? Put::Stored
                 : Put::Conflict;
    }
    if (rc != SQLITE_DONE) return Put::Failed;
  }
  auto run = [&](std::string_view sql) { return exec(sql, {}); };
  return comment_transaction(run, [&] {
    const int64_t n = count("SELECT n FROM chat_counts WHERE kind = 'record' AND chat = ?1", {chat});
    if (n >= static_cast<int64_t>(kMaxCommentRecordsPerChat)) return Put::Full;
    CommentStatement ins(db_, "INSERT INTO comment_records (chat, post, record, ts, blob) VALUES (?1, ?2, ?3, ?4, ?5)",
                  {chat, post, record});
    if (!ins.ok()) return Put::Failed;
    sqlite3_bind_int64(ins.get(), 4, ts);
    sqlite3_bind_blob(ins.get(), 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (ins.step() != SQLITE_DONE) return Put::Failed;
    if (!exec("INSERT INTO chat_counts (kind, chat, n) VALUES ('record', ?1, 1) "
              "ON CONFLICT(kind, chat) DO UPDATE SET n = n + 1",
              {chat}))
      return Put::Failed;
    return Put::Stored;
  });
}

std::pair<std::vector<CommentRecord>, int64_t> CommentBook::comment_log(std::string_view chat, std::string_view post,
                                                                       size_t limit) {
  std::vector<CommentRecord> out;
  const std::string lim = std::to_string(limit);
  CommentStatement st(db_,
               "SELECT record, ts, blob FROM (SELECT seq, record, ts, blob FROM comment_records "
               "WHERE chat = ?1 AND post = ?2 ORDER BY seq DESC LIMIT ?3) ORDER BY seq ASC",
               {chat, post, lim});
  while (st.step() == SQLITE_ROW)
    out.push_back(CommentRecord{comment_text_at(st.get(), 0), sqlite3_column_int64(st.get(), 1), comment_blob_at(st.get(), 2)});
  const int64_t total = count("SELECT COUNT(*) FROM comment_records WHERE chat = ?1 AND post = ?2", {chat, post});
  return {std::move(out), total < 0 ? 0 : total};
}

int64_t CommentBook::token_held(std::string_view kind, std::string_view chat, std::string_view item,
                                std::string_view token) {
  return count("SELECT COUNT(*) FROM tokens WHERE kind = ?1 AND chat = ?2 AND item = ?3 AND token = ?4",
               {kind, chat, item, token});
}

CommentBook::Put CommentBook::add_token(std::string_view kind, std::string_view chat, std::string_view item,
                                        std::string_view token) {
  auto run = [&](std::string_view sql) { return exec(sql, {}); };
  return comment_transaction(run, [&] {
    const int64_t have = token_held(kind, chat, item, token);
    if (have < 0) return Put::Failed;
    if (have > 0) return Put::Stored;
    const int64_t n = count("SELECT n FROM chat_counts WHERE kind = ?1 AND chat = ?2", {kind, chat});
    if (n >= static_cast<int64_t>(kMaxTokensPerChat)) return Put::Full;
    if (!exec("INSERT INTO tokens (kind, chat, item, token) VALUES (?1, ?2, ?3, ?4)", {kind, chat, item, token}) ||
        !exec("INSERT INTO chat_counts (kind, chat, n) VALUES (?1, ?2, 1) "
              "ON CONFLICT(kind, chat) DO UPDATE SET n = n + 1",
              {kind, chat}))
      return Put::Failed;
    return Put::Stored;
  });
}

bool CommentBook::remove_token(std::string_view kind, std::string_view chat, std::string_view item,
                               std::string_view token) {
  auto run = [&](std::string_view sql) { return exec(sql, {}); };
  return comment_transaction(run, [&] {
           const int64_t have = token_held(kind, chat, item, token);
           if (have < 0) return Put::Failed;
           if (have == 0) return Put::Stored;
           bool ok = exec("DELETE FROM tokens WHERE kind = ?1 AND chat = ?2 AND item = ?3 AND token = ?4",
                          {kind, chat, item, token}) &&
                     exec("UPDATE chat_counts SET n = n - 1 WHERE kind = ?1 AND chat = ?2", {kind, chat});
           return ok ? Put::Stored : Put::Failed;
         }) == Put::Stored;
}

namespace {

// One prepared count, run once for each item bound as its last parameter.
std::map<std::string, int64_t> count_each(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> fixed,
                                          const std::vector<std::string>& items) {
  std::map<std::string, int64_t> out;
  CommentStatement st(db, sql, fixed);
  const int slot = static_cast<int>(fixed.size()) + 1;
  for (const auto& item : items) {
    int64_t n = 0;
    if (st.ok()) {
      sqlite3_reset(st.get());
      sqlite3_bind_text(st.get(), slot, item.data(), static_cast<int>(item.size()), SQLITE_TRANSIENT);
      if (st.step() == SQLITE_ROW) n = sqlite3_column_int64(st.get(), 0);
    }
    out[item] = n;
  }
  return out;
}

}  // namespace

std::map<std::string, int64_t> CommentBook::token_counts(std::string_view kind, std::string_view chat,
                                                         const std::vector<std::string>& items) {
  return count_each(db_, "SELECT COUNT(*) FROM tokens WHERE kind = ?1 AND chat = ?2 AND item = ?3", {kind, chat}, items);
}

std::map<std::string, int64_t> CommentBook::comment_counts(std::string_view chat, const std::vector<std::string>& posts) {
  return count_each(db_, "SELECT COUNT(*) FROM comment_records WHERE chat = ?1 AND post = ?2", {chat}, posts);
}

}  // namespace mavo::relay

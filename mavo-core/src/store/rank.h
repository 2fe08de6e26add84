#pragma once
// The search's own score, "mavo_rank(messages_fts)": FTS5's bm25 to the bit, except that
// a row which cannot enter the page being gathered answers NULL before its length is read.
struct sqlite3;

namespace mavo::core {

// The score of the worst match kept while a page is gathered on this thread: a row whose
// best possible score is worse answers NULL. Without one every row is scored.
class RankCutoff {
 public:
  RankCutoff();
  ~RankCutoff();
  RankCutoff(const RankCutoff&) = delete;
  RankCutoff& operator=(const RankCutoff&) = delete;
  void set(double worst_kept) { worst_ = worst_kept; }
  double worst() const { return worst_; }

 private:
  double worst_;
  const RankCutoff* outer_;
};

// Registers "mavo_rank" on the connection; false when FTS5 is not there.
bool register_search_rank(sqlite3* db);

}  // namespace mavo::core

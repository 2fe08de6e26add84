#include "store/rank.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mavo::core {
namespace {

thread_local const RankCutoff* active_cutoff = nullptr;

// What every row of one query shares: the mean length and each phrase's IDF, as bm25
// computes them.
struct RankQueryData {
  int phrases = 0;
  double avgdl = 0;
  double* idf = nullptr;
  double* freq = nullptr;
};

int count_phrase_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

int rank_query_data(const Fts5ExtensionApi* api, Fts5Context* fts, RankQueryData** out) {
  auto* p = static_cast<RankQueryData*>(api->xGetAuxdata(fts, 0));
  if (p) {
    *out = p;
    return SQLITE_OK;
  }
  const int n = api->xPhraseCount(fts);
  const auto bytes = static_cast<sqlite3_int64>(sizeof(RankQueryData) + 2 * sizeof(double) * static_cast<size_t>(n));
  p = static_cast<RankQueryData*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(bytes)));
  if (!p) return SQLITE_NOMEM;
  std::memset(static_cast<void*>(p), 0, static_cast<size_t>(bytes));
  p->phrases = n;
  p->idf = reinterpret_cast<double*>(p + 1);
  p->freq = p->idf + n;
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < n; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_phrase_row);
    if (rc == SQLITE_OK) {
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      p->idf[i] = idf <= 0.0 ? 1e-6 : idf;
    }
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, p, sqlite3_free);
  else sqlite3_free(p);
  if (rc == SQLITE_OK) *out = p;
  return rc;
}

// bm25's expression, term by term in its order, so that equal inputs give equal bits.
double bm25_of(const RankQueryData& d, double length) {
  constexpr double k1 = 1.2, b = 0.75;
  double score = 0.0;
  for (int i = 0; i < d.phrases; ++i)
    score += d.idf[i] * ((d.freq[i] * (k1 + 1.0)) / (d.freq[i] + k1 * (1 - b + b * length / d.avgdl)));
  return -1.0 * score;
}

void search_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  RankQueryData* d = nullptr;
  int rc = rank_query_data(api, fts, &d);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  // Every match lies inside the row, so its last token bounds the row's length from
  // below; each term of the score only falls as the length grows, in floating point too.
  // Each phrase's matches are walked in place: bm25 counts the same ones through the
  // instance list, which costs an array per row.
  int least_length = 0;
  for (int phrase = 0; phrase < d->phrases; ++phrase) {
    double freq = 0.0;
    const int size = api->xPhraseSize(fts, phrase);
    Fts5PhraseIter it;
    int column = 0, offset = 0;
    rc = api->xPhraseFirst(fts, phrase, &it, &column, &offset);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) {
      freq += 1.0;
      least_length = std::max(least_length, offset + size);
    }
    d->freq[phrase] = freq;
  }
  if (active_cutoff && bm25_of(*d, static_cast<double>(least_length)) > active_cutoff->worst())
    return sqlite3_result_null(ctx);
  int length = 0;
  rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const double score = bm25_of(*d, static_cast<double>(length));
  // SQLite would store a score that is not a number as NULL, the answer for a row left out;
  // such a score sorts first.
  sqlite3_result_double(ctx, std::isnan(score) ? -std::numeric_limits<double>::infinity() : score);
}

}  // namespace

RankCutoff::RankCutoff() : worst_(std::numeric_limits<double>::infinity()), outer_(active_cutoff) {
  active_cutoff = this;
}
RankCutoff::~RankCutoff() { active_cutoff = outer_; }

bool register_search_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api && api->xCreateFunction(api, "mavo_rank", nullptr, &search_rank, nullptr) == SQLITE_OK;
}

}  // namespace mavo::core

#pragma once
// Channel comments, their likes and the views of channel posts. The relay keeps comment
// records sealed, as it got them, and counts likes and views by opaque tokens: it never
// learns who wrote, liked or viewed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "mavo/relay/error.h"
#include "mavo/relay/routes.h"

struct sqlite3;

namespace mavo::relay {

inline constexpr size_t kMaxCommentBlobBytes = 64 * 1024;
inline constexpr size_t kMaxCommentRecordsPerChat = 200'000;
inline constexpr size_t kMaxTokensPerChat = 1'000'000;  // likes and views, each
inline constexpr size_t kMaxCommentLog = 1000;          // records in one log reply
inline constexpr size_t kMaxCountedItems = 1000;        // ids in one count request

struct CommentRecord {
  std::string id;
  int64_t ts = 0;
  base::Bytes blob;
};

// Kept in a SQLite file of its own, written through like the queue.
class CommentBook {
 public:
  static std::expected<std::unique_ptr<CommentBook>, RelayError> open(const std::filesystem::path& file);
  ~CommentBook();
  CommentBook(const CommentBook&) = delete;
  CommentBook& operator=(const CommentBook&) = delete;

  // Stored: new, or the same bytes again under the same id. Conflict: other bytes under it.
  enum class Put { Stored, Conflict, Full, Failed };
  Put put_comment(std::string_view chat, std::string_view post, std::string_view record, base::BytesView blob,
                  int64_t ts);
  // The newest `limit` records of the post in the order they arrived, and how many it has.
  std::pair<std::vector<CommentRecord>, int64_t> comment_log(std::string_view chat, std::string_view post,
                                                            size_t limit);
  // A token counts once per item; `kind` is "like" (item: comment) or "view" (item: post).
  Put add_token(std::string_view kind, std::string_view chat, std::string_view item, std::string_view token);
  bool remove_token(std::string_view kind, std::string_view chat, std::string_view item, std::string_view token);
  std::map<std::string, int64_t> token_counts(std::string_view kind, std::string_view chat,
                                              const std::vector<std::string>& items);
  std::map<std::string, int64_t> comment_counts(std::string_view chat, const std::vector<std::string>& posts);

 private:
  explicit CommentBook(sqlite3* db) : db_(db) {}
  bool exec(std::string_view sql, std::initializer_list<std::string_view> params);
  int64_t count(std::string_view sql, std::initializer_list<std::string_view> params);
  int64_t token_held(std::string_view kind, std::string_view chat, std::string_view item, std::string_view token);
  sqlite3* db_;
};

void add_comment_routes(Router& router, CommentBook& book, const base::Clock& clock);

}  // namespace mavo::relay

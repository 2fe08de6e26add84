#pragma once
// Account deletion and device revocation: what the relay keeps of them, and their routes.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "mavo/relay/error.h"
#include "mavo/relay/routes.h"

struct sqlite3;

namespace mavo::relay {

// Deleted accounts and revoked device fingerprints, in a SQLite file of their own.
class AccountBook {
 public:
  static std::expected<std::unique_ptr<AccountBook>, RelayError> open(const std::filesystem::path& file);
  ~AccountBook();
  AccountBook(const AccountBook&) = delete;
  AccountBook& operator=(const AccountBook&) = delete;

  bool mark_deleted(std::string_view account_id, int64_t at);
  bool is_deleted(std::string_view account_id);
  // A fingerprint revoked twice keeps its first time.
  bool revoke(std::string_view account_id, std::string_view fingerprint, int64_t at);
  std::vector<std::string> revoked(std::string_view account_id);
  bool is_revoked(std::string_view account_id, std::string_view fingerprint);

 private:
  explicit AccountBook(sqlite3* db) : db_(db) {}
  bool exec(std::string_view sql, std::initializer_list<std::string_view> params);
  sqlite3* db_;
};

// DELETE /v1/accounts/{id}, POST /v1/devices/{id}/revoke, GET /v1/revoked-devices/{id}.
void add_account_routes(Router& router, AccountBook& book, const base::Clock& clock);

}  // namespace mavo::relay

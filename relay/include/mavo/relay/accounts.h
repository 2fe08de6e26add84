#pragma once
// Account deletion and device revocation: what the relay keeps of them, and their routes.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "mavo/relay/error.h"
#include "mavo/relay/routes.h"

struct sqlite3;

namespace mavo::relay {

// Most devices one account may have revoked: the list stays small enough to serve and
// check in one go.
inline constexpr size_t kMaxRevocationsPerAccount = 256;

// A revocation as the account signed it: the fingerprint, the account id in the spelling
// that was signed, the time and the signature (standard Base64), so that every reader can
// check it against the account's key without trusting the relay.
struct Revocation {
  std::string fpr;
  std::string signed_as;
  uint64_t ts = 0;
  std::string sig;
};

enum class Filed { Stored, Full, Failed };

// Deleted accounts and revoked device fingerprints, in a SQLite file of their own. Every
// account is named by its canonical id (`canonical_account`).
class AccountBook {
 public:
  static std::expected<std::unique_ptr<AccountBook>, RelayError> open(const std::filesystem::path& file);
  ~AccountBook();
  AccountBook(const AccountBook&) = delete;
  AccountBook& operator=(const AccountBook&) = delete;

  bool mark_deleted(std::string_view account, int64_t at);
  // Held in memory: it is asked on every request bound to an account.
  bool is_deleted(std::string_view account) const { return deleted_.contains(account); }
  // A fingerprint revoked twice keeps its first entry; Full past the cap.
  Filed revoke(std::string_view account, const Revocation& entry, int64_t at);
  std::vector<Revocation> revoked(std::string_view account);
  bool is_revoked(std::string_view account, std::string_view fingerprint);

 private:
  explicit AccountBook(sqlite3* db) : db_(db) {}
  bool exec(std::string_view sql, std::initializer_list<std::string_view> params);
  std::optional<int64_t> count(std::string_view sql, std::initializer_list<std::string_view> params);
  sqlite3* db_;
  std::set<std::string, std::less<>> deleted_;
};

// DELETE /v1/accounts/{id}, POST /v1/devices/{id}/revoke, GET /v1/revoked-devices/{id}.
// A deletion also drops what the relay keeps for the account (`RelayService::drop_account`),
// and what `forget` drops elsewhere (its name and profile), given the canonical id.
using AccountForget = std::function<bool(std::string_view account)>;
void add_account_routes(Router& router, AccountBook& book, const base::Clock& clock, AccountForget forget = {});

// Whether a fingerprint is one the revocation route files: 64 lower-case hex digits.
bool is_fingerprint(std::string_view fpr);

}  // namespace mavo::relay

// Account deletion and device revocation, each signed by the account key.
#include <utility>

#include <sqlite3.h>

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/net/account_auth.h"
#include "mavo/core/net/relay_auth.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/relay/accounts.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

HttpReply text_reply(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}

std::optional<uint64_t> decimal(std::string_view digits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

std::optional<std::string_view> header(const HttpRequest& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A fresh signature by the key the account id names.
bool signed_by_account(const base::Clock& clock, std::string_view account_id, uint64_t ts,
                       base::BytesView message, base::BytesView sig) {
  if (ts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  const int64_t delta = clock.now_ms() - static_cast<int64_t>(ts);
  if (delta > core::kSignatureSkewMs || delta < -core::kSignatureSkewMs) return false;
  auto key = core::identity_public_key(account_id);
  return key && crypto::verify_ed25519(*key, message, sig).has_value();
}

HttpReply unauthorised() { return text_reply(http::status::unauthorized, "bad or missing signature\n"); }

}  // namespace

std::expected<std::unique_ptr<AccountBook>, RelayError> AccountBook::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected(RelayError{"cannot open " + file.string() + ": " + e});
  }
  std::unique_ptr<AccountBook> book(new AccountBook(db));
  if (!book->exec("CREATE TABLE IF NOT EXISTS deleted_accounts (account TEXT PRIMARY KEY, at INTEGER NOT NULL)", {}) ||
      !book->exec("CREATE TABLE IF NOT EXISTS revoked_devices (account TEXT NOT NULL, fpr TEXT NOT NULL, "
                  "at INTEGER NOT NULL, PRIMARY KEY (account, fpr))",
                  {})) {
    return std::unexpected(RelayError{"cannot set up " + file.string() + ": " + sqlite3_errmsg(db)});
  }
  return book;
}

AccountBook::~AccountBook() { sqlite3_close(db_); }

bool AccountBook::exec(std::string_view sql, std::initializer_list<std::string_view> params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) return false;
  int i = 1;
  for (auto p : params) sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

bool AccountBook::mark_deleted(std::string_view account_id, int64_t at) {
  const std::string when = std::to_string(at);
  return exec("INSERT INTO deleted_accounts (account, at) VALUES (?1, ?2) ON CONFLICT(account) DO NOTHING",
              {account_id, when});
}

bool AccountBook::is_deleted(std::string_view account_id) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, "SELECT 1 FROM deleted_accounts WHERE account = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, account_id.data(), static_cast<int>(account_id.size()), SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

bool AccountBook::revoke(std::string_view account_id, std::string_view fingerprint, int64_t at) {
  const std::string when = std::to_string(at);
  return exec("INSERT INTO revoked_devices (account, fpr, at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(account, fpr) DO NOTHING",
              {account_id, fingerprint, when});
}

std::vector<std::string> AccountBook::revoked(std::string_view account_id) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db_, "SELECT fpr FROM revoked_devices WHERE account = ?1 ORDER BY at, fpr", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, account_id.data(), static_cast<int>(account_id.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return out;
}

bool AccountBook::is_revoked(std::string_view account_id, std::string_view fingerprint) {
  for (const auto& f : revoked(account_id)) {
    if (f == fingerprint) return true;
  }
  return false;
}

void add_account_routes(Router& router, AccountBook& book, const base::Clock& clock) {
  router.add(http::verb::delete_, "/v1/accounts/{}",
             [&book, &clock](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               const std::string& id = call.params[0];
               auto ts = header(call.request, core::kHeaderAccountTs).and_then(decimal);
               auto sig_text = header(call.request, core::kHeaderAccountSig);
               auto sig = sig_text ? base::base64_decode(*sig_text) : std::nullopt;
               if (!ts || !sig ||
                   !signed_by_account(clock, id, *ts, core::account_delete_signed_bytes(id, *ts), *sig)) {
                 co_return unauthorised();
               }
               if (!book.mark_deleted(id, clock.now_ms())) {
                 co_return text_reply(http::status::internal_server_error, "storage failure\n");
               }
               co_return text_reply(http::status::ok, "");
             });

  router.add(http::verb::post, "/v1/devices/{}/revoke",
             [&book, &clock](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               const std::string& id = call.params[0];
               const auto& body = call.request.body();
               auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
               if (!doc.is_object() || !doc.contains("device_fpr") || !doc["device_fpr"].is_string() ||
                   !doc.contains("ts") || !doc["ts"].is_number_unsigned() || !doc.contains("sig") ||
                   !doc["sig"].is_string()) {
                 co_return text_reply(http::status::bad_request, "bad revocation\n");
               }
               const std::string fpr = doc["device_fpr"];
               const uint64_t ts = doc["ts"];
               auto sig = base::base64_decode(doc["sig"].get<std::string>());
               if (!sig || !signed_by_account(clock, id, ts, core::device_revoke_signed_bytes(id, fpr, ts), *sig)) {
                 co_return unauthorised();
               }
               if (!book.revoke(id, fpr, clock.now_ms())) {
                 co_return text_reply(http::status::internal_server_error, "storage failure\n");
               }
               co_return text_reply(http::status::ok, "");
             });

  // The list names only hashes of device keys; it is read unsigned, as every device of
  // the account (a linked one included) must be able to read it.
  router.add(http::verb::get, "/v1/revoked-devices/{}",
             [&book](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               nlohmann::json out = {{"fprs", book.revoked(call.params[0])}};
               co_return text_reply(http::status::ok, out.dump());
             });
}

}  // namespace mavo::relay

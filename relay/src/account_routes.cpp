// Account deletion and device revocation, each signed by the account key.
#include <utility>

#include <sqlite3.h>

#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/relay/accounts.h"
#include "mavo/relay/identity.h"
#include "sqlite_file.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Keeps a SQLite book of deleted accounts and revoked devices, and serves the routes that fill and
// read it. A signed request has its account id made canonical, is answered 410 if that account is
// deleted, and must carry a fresh signature by the key the id names before the book is written.
// Deleted accounts are also held in memory, loaded on open and added to on each deletion, while
// revocations are read from the database each time. The routes hold the book and the clock by
// reference, so both must outlive them.
HttpReply text_reply(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}

// The whole text must be one number: "12x" leaves the end short, "-1" and "" do not parse, and a
// value past 64 bits is out of range. Each gives nullopt.
std::optional<uint64_t> decimal(std::string_view digits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

// The view points into the request, so it is valid only as long as the request is. Field names are
// matched without regard to case.
std::optional<std::string_view> header(const HttpRequest& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A fresh signature by the key the account id names.
bool signed_by_account(const base::Clock& clock, std::string_view account_id, uint64_t ts,
                       base::BytesView message, base::BytesView sig) {
  // A larger value would turn negative in the cast below and spoil the difference, so it is
  // refused first.
  if (ts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  const int64_t delta = clock.now_ms() - static_cast<int64_t>(ts);
  // The window is open to both sides, for clocks that run behind or ahead; a timestamp exactly
  // kSignatureSkewMs away still passes.
  if (delta > wire::kSignatureSkewMs || delta < -wire::kSignatureSkewMs) return false;
  auto key = wire::identity_public_key(account_id);
  return key && crypto::verify_ed25519(*key, message, sig).has_value();
}

// An id that is no account, a stale timestamp and a wrong signature all get this same reply, so it
// does not tell which of them it was.
HttpReply unauthorised() { return text_reply(http::status::unauthorized, "bad or missing signature\n"); }

}  // namespace

// Accepts 64 lowercase hex digits, the text of 32 bytes. Uppercase is refused, so a fingerprint
// has one spelling and the key (account, fpr) cannot hold the same device twice.
bool is_fingerprint(std::string_view fpr) {
  return fpr.size() == 64 && std::all_of(fpr.begin(), fpr.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<std::unique_ptr<AccountBook>, RelayError> AccountBook::open(const std::filesystem::path& file) {
  auto opened = open_sqlite_file(file);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* db = *opened;
  // The book owns the handle from here on, so an early return below closes it through the
  // destructor.
  std::unique_ptr<AccountBook> book(new AccountBook(db));
  if (!book->exec("CREATE TABLE IF NOT EXISTS deleted_accounts (account TEXT PRIMARY KEY, at INTEGER NOT NULL)", {}) ||
      !book->exec("CREATE TABLE IF NOT EXISTS revoked_devices (account TEXT NOT NULL, fpr TEXT NOT NULL, "
                  "at INTEGER NOT NULL, PRIMARY KEY (account, fpr))",
                  {})) {
    // The message is read while the database is still open: the return value is built before the
    // book is destroyed.
    return std::unexpected(RelayError{"cannot set up " + file.string() + ": " + sqlite3_errmsg(db)});
  }
  // The signed form of each entry; a file from before has the columns already or gets them.
  for (const char* column : {"signed_as TEXT NOT NULL DEFAULT ''", "ts INTEGER NOT NULL DEFAULT 0",
                             "sig TEXT NOT NULL DEFAULT ''"}) {
    // The result is ignored, because adding a column that is already there fails, and that is the
    // usual case. The defaults are required: SQLite adds a NOT NULL column only with a default
    // that is not null.
    book->exec(std::string("ALTER TABLE revoked_devices ADD COLUMN ") + column, {});
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT account FROM deleted_accounts", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    book->deleted_.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_finalize(st);
  return book;
}

// sqlite3_close refuses while a statement is still open, so a method that prepares one must
// finalize it before it returns.
AccountBook::~AccountBook() { sqlite3_close(db_); }

bool AccountBook::exec(std::string_view sql, std::initializer_list<std::string_view> params) {
  return exec_sql(db_, sql, params);
}

// Gives nullopt when the statement cannot be prepared or stepped, which callers must keep apart
// from a count of zero: revoke reports a failure and is_revoked says yes.
std::optional<int64_t> AccountBook::count(std::string_view sql, std::initializer_list<std::string_view> params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  int i = 1;
  // SQLite numbers parameters from 1. The length is passed because a string_view need not end in a
  // zero byte, and SQLITE_TRANSIENT makes SQLite take its own copy.
  for (auto p : params) sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  std::optional<int64_t> out;
  if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

bool AccountBook::mark_deleted(std::string_view account, int64_t at) {
  const std::string when = std::to_string(at);
  // A second deletion of the same account succeeds and leaves the first time in place.
  if (!exec("INSERT INTO deleted_accounts (account, at) VALUES (?1, ?2) ON CONFLICT(account) DO NOTHING",
            {account, when})) {
    return false;
  }
  // Its revocations have nobody left to protect.
  exec("DELETE FROM revoked_devices WHERE account = ?1", {account});
  // Added only once the row is in the database, so a failed insert does not leave an account
  // deleted in memory that would be live again after a restart.
  deleted_.emplace(account);
  return true;
}

Filed AccountBook::revoke(std::string_view account, const Revocation& entry, int64_t at) {
  auto known = count("SELECT count(*) FROM revoked_devices WHERE account = ?1 AND fpr = ?2", {account, entry.fpr});
  auto all = count("SELECT count(*) FROM revoked_devices WHERE account = ?1", {account});
  if (!known || !all) return Filed::Failed;
  // Checked before the limit, so repeating a revocation succeeds even when the account's list is
  // full. The entry filed first stays, with its own timestamp and signature.
  if (*known > 0) return Filed::Stored;
  if (static_cast<size_t>(*all) >= kMaxRevocationsPerAccount) return Filed::Full;
  // Parameters are passed as text; the INTEGER columns turn the digits back into numbers. The
  // route has already refused a ts beyond the signed 64-bit range, so it fits the column.
  const std::string when = std::to_string(at), ts = std::to_string(entry.ts);
  bool ok = exec("INSERT INTO revoked_devices (account, fpr, at, signed_as, ts, sig) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                 "ON CONFLICT(account, fpr) DO NOTHING",
                 {account, entry.fpr, when, entry.signed_as, ts, entry.sig});
  return ok ? Filed::Stored : Filed::Failed;
}

std::vector<Revocation> AccountBook::revoked(std::string_view account) {
  std::vector<Revocation> out;
  sqlite3_stmt* st = nullptr;
  // The fingerprint breaks ties between entries filed in the same millisecond, so the order is the
  // same on each read.
  sqlite3_prepare_v2(db_, "SELECT fpr, signed_as, ts, sig FROM revoked_devices WHERE account = ?1 ORDER BY at, fpr",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
  auto text = [st](int i) {
    // A NULL column comes back as a null pointer, from which a std::string must not be built; it
    // is read as empty.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back({text(0), text(1), static_cast<uint64_t>(sqlite3_column_int64(st, 2)), text(3)});
  }
  sqlite3_finalize(st);
  return out;
}

bool AccountBook::is_revoked(std::string_view account, std::string_view fingerprint) {
  auto n = count("SELECT count(*) FROM revoked_devices WHERE account = ?1 AND fpr = ?2", {account, fingerprint});
  // A lookup that fails counts as revoked: the check fails closed.
  return !n || *n > 0;
}

namespace {

HttpReply gone() { return text_reply(http::status::gone, "account deleted\n"); }

}  // namespace

void add_account_routes(Router& router, AccountBook& book, const base::Clock& clock, AccountForget forget) {
  router.add(http::verb::delete_, "/v1/accounts/{}",
             [&book, &clock, forget = std::move(forget)](RelayService& service,
                                                         RouteCall& call) -> asio::awaitable<HttpReply> {
               const std::string& id = call.params[0];
               auto account = canonical_account(id);
               if (!account) co_return unauthorised();
               // Also what a replay of the deletion meets.
               if (book.is_deleted(*account)) co_return gone();
               auto ts = header(call.request, wire::kHeaderAccountTs).and_then(decimal);
               auto sig_text = header(call.request, wire::kHeaderAccountSig);
               auto sig = sig_text ? base::base64_decode(*sig_text) : std::nullopt;
               // The signature covers the id as the path spells it, while the book is keyed by the
               // canonical form; passing the canonical one here would refuse a client that signed
               // another spelling.
               if (!ts || !sig ||
                   !signed_by_account(clock, id, *ts, wire::account_delete_signed_bytes(id, *ts), *sig)) {
                 co_return unauthorised();
               }
               // Marked before any data is dropped, so there is no moment when the data is gone
               // but the account still counts as live.
               if (!book.mark_deleted(*account, clock.now_ms())) {
                 co_return text_reply(http::status::internal_server_error, "storage failure\n");
               }
               // The key can be dereferenced, as the signature check has just found it from the
               // same id. An empty forget is skipped, and a set one runs only if drop_account
               // succeeded.
               if (!service.drop_account(*wire::identity_public_key(id)) || (forget && !forget(*account))) {
                 co_return text_reply(http::status::internal_server_error, "storage failure\n");
               }
               co_return text_reply(http::status::ok, "");
             });

  router.add(http::verb::post, "/v1/devices/{}/revoke",
             [&book, &clock](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               const std::string& id = call.params[0];
               auto account = canonical_account(id);
               if (!account) co_return unauthorised();
               if (book.is_deleted(*account)) co_return gone();
               const auto& body = call.request.body();
               // With exceptions off, malformed JSON gives a discarded value, which is no object
               // and so is answered 400 below.
               auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
               // Only an unsigned integer passes as ts: -5 and 1.5 are refused here and not
               // converted into some other number.
               if (!doc.is_object() || !doc.contains("device_fpr") || !doc["device_fpr"].is_string() ||
                   !doc.contains("ts") || !doc["ts"].is_number_unsigned() || !doc.contains("sig") ||
                   !doc["sig"].is_string()) {
                 co_return text_reply(http::status::bad_request, "bad revocation\n");
               }
               const std::string fpr = doc["device_fpr"];
               if (!is_fingerprint(fpr)) co_return text_reply(http::status::bad_request, "bad fingerprint\n");
               const uint64_t ts = doc["ts"];
               const std::string sig_text = doc["sig"];
               auto sig = base::base64_decode(sig_text);
               if (!sig || !signed_by_account(clock, id, ts, wire::device_revoke_signed_bytes(id, fpr, ts), *sig)) {
                 co_return unauthorised();
               }
               // Files the id as it was signed, since a reader needs that very spelling to check
               // the signature. The signature is encoded anew from its decoded bytes, so it does
               // not depend on how the client wrote it.
               switch (book.revoke(*account, Revocation{fpr, id, ts, base::base64_encode(*sig)}, clock.now_ms())) {
                 case Filed::Stored: co_return text_reply(http::status::ok, "");
                 case Filed::Full: co_return text_reply(http::status::too_many_requests, "too many revocations\n");
                 case Filed::Failed: break;
               }
               co_return text_reply(http::status::internal_server_error, "storage failure\n");
             });

  // Read unsigned, as every device of the account (a linked one included) and every
  // contact must be able to read it; each entry carries the account's own signature, so
  // a reader believes only what the account signed. "fprs" lists the same fingerprints.
  router.add(http::verb::get, "/v1/revoked-devices/{}",
             [&book](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               // Nothing is signed here, so a bad id is a plain 400 and not the 401 of the routes
               // above.
               auto account = canonical_account(call.params[0]);
               if (!account) co_return text_reply(http::status::bad_request, "bad account id\n");
               if (book.is_deleted(*account)) co_return gone();
               nlohmann::json fprs = nlohmann::json::array(), entries = nlohmann::json::array();
               for (auto& r : book.revoked(*account)) {
                 fprs.push_back(r.fpr);
                 if (r.sig.empty()) continue;  // filed before entries were kept signed
                 entries.push_back({{"device_fpr", r.fpr}, {"account", r.signed_as}, {"ts", r.ts}, {"sig", r.sig}});
               }
               nlohmann::json out = {{"fprs", std::move(fprs)}, {"entries", std::move(entries)}};
               co_return text_reply(http::status::ok, out.dump());
             });
}

}  // namespace mavo::relay

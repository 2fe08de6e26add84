// The relay's small SQLite books (accounts, services, comments) open their files and run
// plain statements the same way.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mavo/relay/error.h"

namespace mavo::relay {

// The open handle (the caller closes it), or why the file could not be opened.
inline std::expected<sqlite3*, RelayError> open_sqlite_file(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected(RelayError{"cannot open " + file.string() + ": " + e});
  }
  return db;
}

// One statement with text parameters: true when it ran to its end or gave a row.
inline bool exec_sql(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) return false;
  int i = 1;
  for (auto p : params) sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

}  // namespace mavo::relay

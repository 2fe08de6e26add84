#pragma once
// Readers of a result row's first column, for the engine's own one-value queries.
#include "mavo/core/store/sql.h"

namespace mavo::core {

inline CoreResult<int64_t> first_i64(const SqlRow& row) { return row_get_i64(row, 0); }
inline CoreResult<std::optional<std::string>> first_opt_string(const SqlRow& row) {
  return row_get_opt_string(row, 0);
}

}  // namespace mavo::core

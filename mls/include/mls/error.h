#pragma once
// The library's one error type: a text that says what failed.
#include <expected>
#include <string>
#include <utility>

namespace mls {

struct Error {
  std::string text;
  // The message is one the group has moved past (a generation already used, an earlier
  // epoch): met again, it is a repeat, not a fault of its sender.
  bool stale = false;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail_stale(std::string text) { return std::unexpected(Error{std::move(text), true}); }

// Prefixes the text of a failed result so that callers see where it came from.
template <typename T>
Result<T> context(Result<T> r, std::string_view where) {
  if (!r) r.error().text = std::string(where) + ": " + r.error().text;
  return r;
}

}  // namespace mls

// Returns the error of a failed expression from the enclosing function.
#define MLS_TRY(expr)                                               \
  do {                                                              \
    if (auto _mls_r = (expr); !_mls_r) return std::unexpected(std::move(_mls_r.error())); \
  } while (false)

// Binds the value of a successful expression, or returns its error.
#define MLS_ASSIGN(var, expr)                                            \
  auto var##_mls_r = (expr);                                             \
  if (!var##_mls_r) return std::unexpected(std::move(var##_mls_r.error())); \
  auto var = std::move(*var##_mls_r)

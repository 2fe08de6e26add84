#pragma once
// A strict, streaming JSON reader. Unlike a DOM parser it keeps duplicate object members
// and the exact sort of every number, and it reads objects and arrays one member or element
// at a time, so a caller can act on a member before the rest of the input is even looked at.
// Nesting is bounded, so no input makes it recurse without limit.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo::core {

struct JsonMember;

// One decoded JSON value. Object members stay in input order, duplicates included.
struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  uint64_t uint = 0;   // Uint: no sign, fraction or exponent, within 64 bits
  int64_t sint = 0;    // Int: a minus sign, below zero, within 64 bits
  double real = 0;     // Float: every other number
  std::string string;  // String: unescaped UTF-8
  std::vector<JsonValue> items;
  // A vector of a type still incomplete here, which the standard allows for vector
  // (unlike std::pair, which clang refuses).
  std::vector<JsonMember> members;

  // How an error message names this value: "integer `5`", "string \"x\"", "map", ...
  std::string describe() const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

using JsonResult = std::expected<void, std::string>;

class JsonReader {
 public:
  // Containers nested this deep fail with "recursion limit exceeded".
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next character, or 0 at the end of the input.
  char peek();
  // The error for the end of input where a value was expected.
  static std::string eof_value_error() { return "EOF while parsing a value"; }

  // Reads the whole next value into `out`.
  JsonResult read_value(JsonValue& out);

  // Object access: after begin_object succeeds, next_member yields each member's name and
  // leaves the reader on its value, which the caller must read; it sets `done` at the close.
  JsonResult begin_object();
  JsonResult next_member(std::string& name, bool& done);
  // Array access: after begin_array, next_element sets `done` at the close, or leaves the
  // reader on the next element, which the caller must read.
  JsonResult begin_array();
  JsonResult next_element(bool& done);
  // After an array's last expected element: the close must follow. A comma and a close give
  // "trailing comma", anything else "trailing characters".
  JsonResult end_array_exactly();

  // Only white space may remain.
  JsonResult finish();

  size_t position() const { return pos_; }

 private:
  JsonResult enter();
  void leave();
  // Moves past the separator before the open container's next entry, or past its close.
  JsonResult advance(char close, std::string_view eof_text, std::string_view sep_text, bool& done);
  JsonResult read_string(std::string& out);
  JsonResult read_number(JsonValue& out);
  JsonResult read_literal(std::string_view word, JsonValue& out, JsonValue::Type type, bool b);
  JsonResult read_hex4(uint32_t& out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  // Per open container: whether a member or element has been read yet.
  std::vector<bool> started_;
};

}  // namespace mavo::core

#include "mavo/core/event/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "event/utf8.h"

namespace mavo::core {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string format_real(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string JsonValue::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Uint: return "integer `" + std::to_string(uint) + "`";
    case Type::Int: return "integer `" + std::to_string(sint) + "`";
    case Type::Float: return "floating point `" + format_real(real) + "`";
    case Type::String: {
      std::string out = "string \"";
      for (char c : string) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

char JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

JsonResult JsonReader::enter() {
  if (--depth_left_ == 0) return fail("recursion limit exceeded");
  ++pos_;
  started_.push_back(false);
  return {};
}

JsonResult JsonReader::begin_object() {
  if (peek() != '{') return fail("expected `{`");
  return enter();
}

JsonResult JsonReader::begin_array() {
  if (peek() != '[') return fail("expected `[`");
  return enter();
}

void JsonReader::leave() {
  ++pos_;
  started_.pop_back();
  ++depth_left_;
}

JsonResult JsonReader::advance(char close, std::string_view eof_text, std::string_view sep_text,
                               bool& done) {
  done = false;
  char c = peek();
  if (pos_ >= text_.size()) return fail(std::string(eof_text));
  if (c == close) {
    leave();
    done = true;
    return {};
  }
  if (started_.back()) {
    if (c != ',') return fail(std::string(sep_text));
    ++pos_;
    c = peek();
    if (pos_ >= text_.size()) return fail(std::string(eof_text));
    if (c == close) return fail("trailing comma");
  }
  started_.back() = true;
  return {};
}

JsonResult JsonReader::next_member(std::string& name, bool& done) {
  constexpr std::string_view kEof = "EOF while parsing an object";
  if (auto r = advance('}', kEof, "expected `,` or `}`", done); !r || done) return r;
  if (text_[pos_] != '"') return fail("key must be a string");
  if (auto r = read_string(name); !r) return r;
  if (peek() != ':') return fail(pos_ >= text_.size() ? std::string(kEof) : "expected `:`");
  ++pos_;
  return {};
}

JsonResult JsonReader::next_element(bool& done) {
  return advance(']', "EOF while parsing a list", "expected `,` or `]`", done);
}

JsonResult JsonReader::end_array_exactly() {
  char c = peek();
  if (pos_ >= text_.size()) return fail("EOF while parsing a list");
  if (c == ']') {
    leave();
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail("trailing comma");
  }
  return fail("trailing characters");
}

JsonResult JsonReader::finish() {
  peek();
  if (pos_ < text_.size()) return fail("trailing characters");
  return {};
}

JsonResult JsonReader::read_value(JsonValue& out) {
  out = JsonValue{};
  char c = peek();
  if (pos_ >= text_.size()) return fail(eof_value_error());
  switch (c) {
    case '{': {
      out.type = JsonValue::Type::Object;
      if (auto r = enter(); !r) return r;
      for (;;) {
        std::string name;
        bool done = false;
        if (auto r = next_member(name, done); !r) return r;
        if (done) return {};
        out.members.push_back(JsonMember{std::move(name), JsonValue{}});
        if (auto r = read_value(out.members.back().value); !r) return r;
      }
    }
    case '[': {
      out.type = JsonValue::Type::Array;
      if (auto r = enter(); !r) return r;
      for (;;) {
        bool done = false;
        if (auto r = next_element(done); !r) return r;
        if (done) return {};
        out.items.emplace_back();
        if (auto r = read_value(out.items.back()); !r) return r;
      }
    }
    case '"':
      out.type = JsonValue::Type::String;
      return read_string(out.string);
    case 't': return read_literal("true", out, JsonValue::Type::Bool, true);
    case 'f': return read_literal("false", out, JsonValue::Type::Bool, false);
    case 'n': return read_literal("null", out, JsonValue::Type::Null, false);
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail("expected value");
  }
}

JsonResult JsonReader::read_literal(std::string_view word, JsonValue& out, JsonValue::Type type,
                                    bool b) {
  for (char w : word) {
    if (pos_ >= text_.size()) return fail(eof_value_error());
    if (text_[pos_] != w) return fail("expected ident");
    ++pos_;
  }
  out.type = type;
  out.boolean = b;
  return {};
}

JsonResult JsonReader::read_hex4(uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char c = text_[pos_++];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return fail("invalid escape");
    out = out * 16 + d;
  }
  return {};
}

JsonResult JsonReader::read_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    // A run of plain characters is copied at once: a long text (a picture in Base64) is
    // then allocated once at its size instead of grown by doubling.
    size_t end = pos_;
    while (end < text_.size()) {
      auto p = static_cast<uint8_t>(text_[end]);
      if (p == '"' || p == '\\' || p < 0x20 || p >= 0x80) break;
      ++end;
    }
    if (end > pos_) {
      out.append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    auto c = static_cast<uint8_t>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      size_t n = utf8_sequence(text_.substr(pos_));
      if (n == 0) return fail("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (auto r = read_hex4(cp); !r) return r;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail("unexpected end of hex escape");
          pos_ += 2;
          uint32_t low;
          if (auto r = read_hex4(low); !r) return r;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail("invalid escape");
    }
  }
}

JsonResult JsonReader::read_number(JsonValue& out) {
  size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  size_t int_start = pos_;
  if (pos_ >= text_.size()) return fail(eof_value_error());
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail("invalid number");
  }
  std::string_view int_digits = text_.substr(int_start, pos_ - int_start);
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  size_t exp_pos = std::string_view::npos;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    exp_pos = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  std::string_view all = text_.substr(start, pos_ - start);

  if (!is_float) {
    uint64_t mag = 0;
    auto r = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), mag);
    bool fits = r.ec == std::errc{};
    if (fits && !negative) {
      out.type = JsonValue::Type::Uint;
      out.uint = mag;
      return {};
    }
    if (fits && negative && mag != 0 && mag <= (uint64_t{1} << 63)) {
      out.type = JsonValue::Type::Int;
      out.sint = mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
      return {};
    }
  }
  // Every other number is a floating value: minus zero and integers beyond 64 bits too.
  out.type = JsonValue::Type::Float;
  double v = 0;
  auto r = std::from_chars(all.data(), all.data() + all.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal exponent of the value.
    long exp10 = 0;
    if (exp_pos != std::string_view::npos) {
      std::string_view e = text_.substr(exp_pos, pos_ - exp_pos);
      bool eneg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      // Huge exponents decide the matter by their sign alone. The bound leaves room for
      // the digit counts added below, which no text held in memory can make overflow.
      constexpr long kExpBound = std::numeric_limits<long>::max() / 4;
      long ev = 0;
      auto er = std::from_chars(e.data(), e.data() + e.size(), ev);
      if (er.ec != std::errc{} || ev > kExpBound) ev = kExpBound;
      exp10 = eneg ? -ev : ev;
    }
    if (int_digits != "0") {
      exp10 += static_cast<long>(int_digits.size()) - 1;
    } else {
      size_t frac = int_start + 2;  // first digit after "0."
      size_t zeros = 0;
      while (frac + zeros < text_.size() && text_[frac + zeros] == '0') ++zeros;
      exp10 -= static_cast<long>(zeros) + 1;
    }
    if (exp10 >= 0) return fail("number out of range");
    v = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return fail("invalid number");
  }
  out.real = v;
  return {};
}

}  // namespace mavo::core
